// The rules of the bridge protocol that need no connection: the endpoint, the commands and the
// classification of failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <system_error>

#include "helpers/log_capture.h"
#include "helpers/scoped_variable.h"
#include "helpers/temp_dir.h"
#include "stand/remote/remote.h"
#include "stand/remote/remote_core.h"

namespace stand::remote {
namespace {

using ::testing::HasSubstr;

std::string refusal_of(const std::string& endpoint, bool allow_local, const std::string& mode = "hardware",
                       const std::shared_ptr<SupportRecorder>& recorder = nullptr) {
  try {
    RemoteClient client(recorder, {.endpoint = endpoint, .allow_local = allow_local, .mode = mode});
    return "";
  } catch (const std::invalid_argument& refusal) {
    return refusal.what();
  }
}

TEST(RemoteEndpoint, OnlyAnHttpsOriginOrALocalPeerWhenAllowed) {
  const std::string https = "support endpoint must use HTTPS";
  const std::string invalid = "invalid support endpoint";
  struct Row {
    const char* endpoint;
    bool allow_local;
    std::string refusal;
  };
  const Row rows[] = {
      {"https://bridge.example", false, ""},
      {"https://bridge.example:8443/", false, ""},
      {"HTTPS://Bridge.Example", false, ""},
      {"https://bridge.example/?token=1", false, https},
      {"https://bridge.example#here", false, https},
      {"https://engineer@bridge.example", false, https},
      {"https://engineer:secret@bridge.example", false, https},
      {"http://bridge.example", false, https},
      {"http://bridge.example", true, https},
      {"http://127.0.0.1:8080", false, https},
      {"http://127.0.0.1:8080", true, ""},
      {"http://localhost:8080/", true, ""},
      {"http://10.0.0.5:8080", true, https},
      {"http://127.0.0.2:8080", true, https},
      {"ftp://bridge.example", false, https},
      {"bridge.example", false, https},
      {"https://bridge.example/api", false, invalid},
      {"https://bridge.example//", false, invalid},
      {"https://", false, invalid},
      {"https://:443", false, invalid},
      {"https://bridge.example:port", false, invalid},
  };
  for (const auto& row : rows)
    EXPECT_EQ(refusal_of(row.endpoint, row.allow_local), row.refusal) << row.endpoint << " local " << row.allow_local;
}

TEST(RemoteEndpoint, ModeIsHardwareOrSimulation) {
  EXPECT_EQ(refusal_of("https://bridge.example", false, "simulation"), "");
  EXPECT_EQ(refusal_of("https://bridge.example", false, "demo"), "unknown support mode");
  EXPECT_EQ(RemoteOptions().mode, "hardware");  // live loads unless start-up says otherwise
}

TEST(RemoteEndpoint, BuiltInBridgeIsAnHttpsOrigin) {
  EXPECT_TRUE(BRIDGE_URL.starts_with("https://")) << BRIDGE_URL;
  EXPECT_EQ(refusal_of(std::string(BRIDGE_URL), false), "");
}

TEST(RemoteEndpoint, TheEnvironmentMayNameALocalBridgeForTrials) {
  struct Row {
    const char* value;
    std::string endpoint;
    bool allow_local;
    std::size_t log_lines;
  };
  const Row rows[] = {
      {"", std::string(BRIDGE_URL), false, 0},
      {"https://bridge.test.example/", "https://bridge.test.example", true, 1},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", true, 1},
      {"http://localhost:8080/", "http://localhost:8080", true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    const ::stand::testing::ScopedVariable bridge("STAND_BRIDGE_URL", row.value);
    const ::stand::testing::LogCapture log;
    const RemoteOptions options = remote_options_from_environment("simulation");
    EXPECT_EQ(options.endpoint, row.endpoint);
    EXPECT_EQ(options.allow_local, row.allow_local);
    EXPECT_EQ(options.mode, "simulation");
    EXPECT_EQ(log.messages().size(), row.log_lines);
    if (row.log_lines > 0) {
      EXPECT_THAT(log.messages().at(0), HasSubstr("STAND_BRIDGE_URL: "));
      EXPECT_THAT(log.messages().at(0), HasSubstr(row.endpoint));
    }
  }
}

TEST(RemoteEndpoint, AnUnsafeOrMalformedBridgeInTheEnvironmentIsRefusedNamingTheVariable) {
  for (const char* value : {"http://bridge.test.example", "http://127.0.0.2:8080", "http://[::1]:8080",
                            "https://bridge.test.example/api", "https://bridge.test.example/?x=1", "bridge"}) {
    SCOPED_TRACE(value);
    const ::stand::testing::ScopedVariable bridge("STAND_BRIDGE_URL", value);
    try {
      remote_options_from_environment("hardware");
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& refusal) {
      EXPECT_THAT(refusal.what(), ::testing::StartsWith("STAND_BRIDGE_URL: "));
      EXPECT_THAT(refusal.what(), HasSubstr(value));
    }
  }
}

TEST(RemoteCommand, ValidCommandsAreTypedAndComeBackUnchanged) {
  const Json rows[] = {
      {{"action", "stop"}, {"position", 1}},
      {{"action", "start"}, {"position", 24}},
      {{"action", "current"}, {"position", 2}, {"value", 0.1}},
      {{"action", "current"}, {"position", 3}, {"value", 20}},
      {{"action", "cutoff"}, {"position", 1}, {"value", 0.5}},
      {{"action", "cutoff"}, {"position", 1}, {"value", 60.0}},
      {{"action", "expected"}, {"position", 1}, {"value", 0.05}},
      {{"action", "expected"}, {"position", 1}, {"value", 100}},
  };
  for (const Json& command : rows) EXPECT_EQ(json_of(validate_command(command)), command) << command.dump();
  EXPECT_EQ(validate_command(rows[0]), (RemoteCommand{.action = Action::STOP, .position = 1}));
  EXPECT_EQ(validate_command(rows[4]), (RemoteCommand{.action = Action::SET_CUTOFF, .position = 1, .value = 0.5}));
}

TEST(RemoteCommand, InvalidCommandsAreRefusedWithTheirReason) {
  const std::pair<const char*, const char*> rows[] = {
      {R"([1])", "invalid command"},
      {R"("stop")", "invalid command"},
      {R"({"action": "stop", "position": 1, "reason": "x"})", "invalid command"},
      {R"({"position": 1})", "unsupported action"},
      {R"({"action": "reboot", "position": 1})", "unsupported action"},
      {R"({"action": 1, "position": 1})", "unsupported action"},
      {R"({"action": "stop"})", "invalid position"},
      {R"({"action": "stop", "position": 0})", "invalid position"},
      {R"({"action": "stop", "position": 25})", "invalid position"},
      {R"({"action": "stop", "position": -1})", "invalid position"},
      {R"({"action": "stop", "position": 1.0})", "invalid position"},
      {R"({"action": "stop", "position": 1e0})", "invalid position"},
      {R"({"action": "stop", "position": "1"})", "invalid position"},
      {R"({"action": "stop", "position": true})", "invalid position"},
      {R"({"action": "stop", "position": 18446744073709551615})", "invalid position"},
      {R"({"action": "stop", "position": 1, "value": 2})", "unexpected value"},
      {R"({"action": "start", "position": 1, "value": null})", "unexpected value"},
      {R"({"action": "current", "position": 1})", "invalid value"},
      {R"({"action": "current", "position": 1, "value": "2"})", "invalid value"},
      {R"({"action": "current", "position": 1, "value": true})", "invalid value"},
      {R"({"action": "current", "position": 1, "value": 25})", "value out of range"},
      {R"({"action": "current", "position": 1, "value": 0.09})", "value out of range"},
      {R"({"action": "cutoff", "position": 1, "value": 60.01})", "value out of range"},
      {R"({"action": "expected", "position": 1, "value": 0.04})", "value out of range"},
  };
  for (const auto& [text, reason] : rows) {
    try {
      validate_command(Json::parse(text));
      ADD_FAILURE() << text << " was accepted";
    } catch (const std::invalid_argument& refusal) {
      EXPECT_STREQ(refusal.what(), reason) << text;
    }
  }
  Json not_finite = {{"action", "current"}, {"position", 1}, {"value", std::nan("")}};
  EXPECT_THROW(validate_command(not_finite), std::invalid_argument);
}

TEST(RemoteCommand, TtlIsANumberOrATextHoldingOneAsJsonWritesIt) {
  struct Row {
    Reply ttl;
    std::optional<double> seconds;
  };
  const Row rows[] = {
      {8, 8.0},
      {2.5, 2.5},
      {-1, -1.0},  // read; the range check skips it
      {"8", 8.0},
      {"8.0", 8.0},
      {"1e1", 10.0},
      {" 8", 8.0},
      {"8 \n", 8.0},
      {"-0.5", -0.5},
      {"+8", std::nullopt},
      {"08", std::nullopt},
      {".5", std::nullopt},
      {"8.", std::nullopt},
      {"0x8", std::nullopt},
      {"8 s", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"1e999", std::nullopt},
      {"[8]", std::nullopt},
      {"\"8\"", std::nullopt},
      {"true", std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {Reply::array({8}), std::nullopt},
      {Reply::object({{"seconds", 8}}), std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(command_ttl(row.ttl), row.seconds) << row.ttl.dump();
}

net::HttpError http_error(net::FailureKind kind, long status = 0, int os_error = 0,
                          std::optional<long> certificate = std::nullopt) {
  return net::HttpError(
      "сервер bridge.example відповів",
      {.kind = kind, .status = status, .body = "Bearer secret", .os_error = os_error, .certificate_code = certificate});
}

TEST(RemoteFailure, EveryFailureHasItsCodeMessageAndRetry) {
  using net::FailureKind;
  const std::string busy = "Сервер тимчасово недоступний";
  const std::string rejected = "Сервер відхилив підключення";
  const std::string ended = "Сеанс завершено; запустіть міст повторно";
  const std::string response = "Сервер повернув неочікувану відповідь";
  const std::string client = "Помилка моста; передайте звіт діагностики підтримці";
  const std::string network = "Не вдалося з’єднатися із сервером";
  const auto parse_failure = [] {
    try {
      const Json never = Json::parse("{\"acked\": ");
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  struct Row {
    std::exception_ptr failure;
    std::string code;
    std::string message;
    bool retry;
  };
  const auto status = [](long value) { return std::make_exception_ptr(http_error(FailureKind::HTTP_STATUS, value)); };
  const Row rows[] = {
      {status(408), "HTTP-408", busy, true},
      {status(429), "HTTP-429", busy, true},
      {status(500), "HTTP-500", busy, true},
      {status(502), "HTTP-502", busy, true},
      {status(503), "HTTP-503", busy, true},
      {status(504), "HTTP-504", busy, true},
      {status(403), "HTTP-403", "Захист сайту не пропустив програму; потрібна новіша версія", true},
      {status(407), "HTTP-407", "Проксі вимагає авторизацію", false},
      {status(401), "HTTP-401", ended, false},
      {status(410), "HTTP-410", ended, false},
      {status(302), "HTTP-302", rejected, false},
      {status(404), "HTTP-404", rejected, false},
      {status(501), "HTTP-501", rejected, false},
      {std::make_exception_ptr(http_error(FailureKind::TLS_CERTIFICATE)), "TLS-CERT",
       "Не вдалося перевірити сертифікат HTTPS", false},
      {std::make_exception_ptr(http_error(FailureKind::TLS)), "TLS", "Помилка захищеного з’єднання HTTPS", false},
      {std::make_exception_ptr(http_error(FailureKind::TIMEOUT)), "TIMEOUT", "Сервер не відповів вчасно", true},
      {std::make_exception_ptr(http_error(FailureKind::NAME_RESOLUTION)), "DNS", "Не вдалося знайти адресу сервера",
       true},
      {std::make_exception_ptr(http_error(FailureKind::CONNECTION)), "NETWORK", network, true},
      {std::make_exception_ptr(http_error(FailureKind::OTHER)), "NETWORK", network, true},
      {std::make_exception_ptr(std::system_error(ECONNRESET, std::generic_category())), "NETWORK", network, true},
      {std::make_exception_ptr(http_error(FailureKind::REPLY_TOO_LARGE)), "RESPONSE", response, false},
      {std::make_exception_ptr(InvalidResponse("invalid support response")), "RESPONSE", response, false},
      {parse_failure(), "RESPONSE", response, false},
      {std::make_exception_ptr(std::invalid_argument("invalid position")), "CLIENT", client, false},
      {std::make_exception_ptr(std::runtime_error("anything")), "CLIENT", client, false},
  };
  for (const auto& row : rows) {
    try {
      std::rethrow_exception(row.failure);
    } catch (const std::exception& failure) {
      const ConnectionFailure classified = connection_failure(failure);
      EXPECT_EQ(classified.code, row.code) << failure.what();
      EXPECT_EQ(classified.message, row.message) << row.code;
      EXPECT_EQ(classified.retry, row.retry) << row.code;
    }
  }
}

TEST(RemoteFailure, NumbersAreTakenWhereTheFailureCarriesThem) {
  using net::FailureKind;
  EXPECT_EQ(failure_numbers(http_error(FailureKind::CONNECTION, 0, ECONNREFUSED)), Json({{"errno", ECONNREFUSED}}));
  EXPECT_EQ(failure_numbers(http_error(FailureKind::TLS_CERTIFICATE, 0, 0, X509_V_ERR_HOSTNAME_MISMATCH)),
            Json({{"verify_code", X509_V_ERR_HOSTNAME_MISMATCH}}));
  EXPECT_EQ(failure_numbers(http_error(FailureKind::HTTP_STATUS, 503)), Json::object());
  EXPECT_EQ(failure_numbers(std::system_error(EPIPE, std::generic_category())), Json({{"errno", EPIPE}}));
  EXPECT_EQ(failure_numbers(std::runtime_error("x")), Json::object());
}

}  // namespace
}  // namespace stand::remote
