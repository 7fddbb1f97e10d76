// The bridge protocol's rules that need no connection: the endpoint, the commands, the
// classification of failures and the poll's body.

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <cctype>
#include <cmath>
#include <map>
#include <system_error>

#include "stand/remote/remote_core.h"
#include "stand/util/json_read.h"
#include "stand/util/logging.h"
#include "stand/version.h"

namespace stand::remote {
namespace {

constexpr std::string_view MUST_USE_HTTPS = "support endpoint must use HTTPS";
constexpr std::string_view INVALID_ENDPOINT = "invalid support endpoint";
constexpr const char* BRIDGE_VARIABLE = "STAND_BRIDGE_URL";

// The actions by the names commands give them.
const std::map<std::string_view, Action, std::less<>> ACTIONS = {
    {text(Action::STOP), Action::STOP},
    {text(Action::START), Action::START},
    {text(Action::SET_CURRENT), Action::SET_CURRENT},
    {text(Action::SET_CUTOFF), Action::SET_CUTOFF},
    {text(Action::SET_EXPECTED), Action::SET_EXPECTED},
};
constexpr int MAX_POSITION = 24;  // the most positions a stand has

#ifdef _WIN32
constexpr bool WINDOWS = true;
#else
constexpr bool WINDOWS = false;
#endif

std::string lowercase(std::string_view text) {
  std::string lower(text);
  // The lambda takes unsigned char because std::tolower is undefined for a negative char, which a
  // byte of UTF-8 text can be.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

// Builds the code from the status, so 503 gives "HTTP-503", and picks the words and the closing
// flag by case. The flag is true for the temporary statuses and for 403, false for the rest; a
// status without a case, such as 404, takes the default.
ConnectionFailure http_status_failure(long status) {
  const std::string code = fmt::format("HTTP-{}", status);
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: return {code, "Сервер тимчасово недоступний", true};
    case 403: return {code, "Захист сайту не пропустив програму; потрібна новіша версія", true};
    case 407: return {code, "Проксі вимагає авторизацію", false};
    case 401:
    case 410: return {code, "Сеанс завершено; запустіть міст повторно", false};
    default: return {code, "Сервер відхилив підключення", false};
  }
}

// A status failure is passed on to http_status_failure. CONNECTION and OTHER leave the switch and
// share the NETWORK result below it, as would a kind without a case.
ConnectionFailure http_failure(const net::HttpError& failure) {
  using net::FailureKind;
  switch (failure.kind()) {
    case FailureKind::HTTP_STATUS: return http_status_failure(failure.status());
    case FailureKind::TLS_CERTIFICATE: return {"TLS-CERT", "Не вдалося перевірити сертифікат HTTPS", false};
    case FailureKind::TLS: return {"TLS", "Помилка захищеного з’єднання HTTPS", false};
    case FailureKind::TIMEOUT: return {"TIMEOUT", "Сервер не відповів вчасно", true};
    case FailureKind::NAME_RESOLUTION: return {"DNS", "Не вдалося знайти адресу сервера", true};
    case FailureKind::REPLY_TOO_LARGE: return {"RESPONSE", "Сервер повернув неочікувану відповідь", false};
    case FailureKind::CONNECTION:
    case FailureKind::OTHER: break;
  }
  return {"NETWORK", "Не вдалося з’єднатися із сервером", true};
}

// Walks arrays and objects recursively; for an object the iteration yields the member values.
// Integers, strings, booleans and null end at the last return, since a JSON float alone can hold
// NaN or infinity.
bool contains_non_finite(const Json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured()) return std::any_of(value.begin(), value.end(), contains_non_finite);
  return false;
}

// A JSON integer, neither a fraction nor an exponent form, naming one of the stand's positions.
bool is_position(const Json& value) {
  if (!value.is_number_integer()) return false;
  // The parser stores non-negative integers as unsigned, so a received position usually comes
  // here. The comparison is made in 64 bits, before validate_command narrows to int: 4294967297 is
  // refused here, while as a 32-bit int it would become 1. The signed path below serves negative
  // numbers and Json built from an int, as json_of does.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= MAX_POSITION;
  const auto number = value.get<std::int64_t>();
  return number >= 1 && number <= MAX_POSITION;
}

std::string base64(const support::Png& bytes) {
  // Every three bytes, or part of three, become four characters: 4 bytes need 4 * ((4 + 2) / 3) =
  // 8, so 9 with the terminator. The size must fit an int for the call below; poll_body checks it
  // against BRIDGE_IMAGE_MAX first.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // + the terminator EVP_EncodeBlock writes
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  // The returned count leaves out the terminator, so the resize cuts it off; an empty input ends
  // as an empty text.
  text.resize(static_cast<std::size_t>(written));
  return text;
}

}  // namespace

const std::string_view BRIDGE_URL = STAND_BRIDGE_URL;

std::string user_agent() { return "Orvalda/" + version(); }

// The first matching type decides, so an HttpError is classified by its kind before the general
// system_error test is reached. Unreadable replies share one RESPONSE result, and an exception of
// any other type becomes CLIENT.
ConnectionFailure connection_failure(const std::exception& failure) {
  if (const auto* http = dynamic_cast<const net::HttpError*>(&failure)) return http_failure(*http);
  if (dynamic_cast<const std::system_error*>(&failure)) return {"NETWORK", "Не вдалося з’єднатися із сервером", true};
  if (dynamic_cast<const InvalidResponse*>(&failure) || dynamic_cast<const Json::parse_error*>(&failure))
    return {"RESPONSE", "Сервер повернув неочікувану відповідь", false};
  return {"CLIENT", "Помилка моста; передайте звіт діагностики підтримці", false};
}

Json failure_numbers(const std::exception& failure) {
  Json numbers = Json::object();
  if (const auto* http = dynamic_cast<const net::HttpError*>(&failure)) {
    if (http->os_error() != 0) numbers["errno"] = http->os_error();
    // A certificate code is recorded whenever it is present, even if zero, whereas an OS error of
    // zero is left out.
    if (http->certificate_code()) numbers["verify_code"] = *http->certificate_code();
  } else if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
    // The system category holds Windows' own error codes there, errno values elsewhere.
    const bool windows = WINDOWS && system->code().category() == std::system_category();
    // The key tells the reader which numbering the value belongs to. A code of another category,
    // such as the generic one, goes under "errno" on Windows too.
    numbers[windows ? "winerror" : "errno"] = system->code().value();
  }
  return numbers;
}

// typeid on a reference to a polymorphic class gives the thrown object's own type, not
// std::exception. Cutting after the last "::" turns "stand::net::HttpError" into "HttpError".
std::string failure_type(const std::exception& failure) {
  const std::string name = boost::core::demangle(typeid(failure).name());
  const auto last = name.rfind("::");
  return last == std::string::npos ? name : name.substr(last + 2);
}

// Checks the shape first, then action, position and value, and throws std::invalid_argument at the
// first fault. Types are tested before values are read, so a wrongly typed member gives one of
// these messages instead of a JSON type error. An unknown member refuses the whole command.
RemoteCommand validate_command(const Json& command) {
  if (!command.is_object() || std::any_of(command.items().begin(), command.items().end(), [](const auto& member) {
        return member.key() != "action" && member.key() != "position" && member.key() != "value";
      }))
    throw std::invalid_argument("invalid command");
  const auto action = command.find("action");
  if (action == command.end() || !action->is_string() || !ACTIONS.contains(action->get_ref<const std::string&>()))
    throw std::invalid_argument("unsupported action");
  const auto position = command.find("position");
  if (position == command.end() || !is_position(*position)) throw std::invalid_argument("invalid position");
  RemoteCommand valid{.action = ACTIONS.find(action->get_ref<const std::string&>())->second,
                      .position = position->get<int>()};
  const SetpointLimits* limits = limits_of(valid.action);
  const auto value = command.find("value");
  // Null limits mark an action that takes no value; one sent anyway is refused, not ignored.
  if (!limits) {
    if (value != command.end()) throw std::invalid_argument("unexpected value");
    return valid;
  }
  if (value == command.end() || !value->is_number() || !std::isfinite(value->get<double>()))
    throw std::invalid_argument("invalid value");
  if (!limits->admits(value->get<double>())) throw std::invalid_argument("value out of range");
  valid.value = value->get<double>();
  return valid;
}

// Leaves "value" out when there is none, because validate_command refuses even a null one for an
// action without limits. A command that function returned can therefore pass through it again.
Json json_of(const RemoteCommand& command) {
  Json object = {{"action", text(command.action)}, {"position", command.position}};
  if (command.value) object["value"] = *command.value;
  return object;
}

// Asking comes before the runtime's refusal: on a real stand an unconfirmed command gets ASK even
// if the runtime would refuse it, and the refusal shows once operator_confirmed is true.
// Simulation and ALWAYS_ALLOWED skip the question but not the refusal.
DeskDecision desk_rule(const StandRuntime& runtime, const RemoteCommand& command, bool operator_confirmed) {
  if (!runtime.simulated() && command.action != ALWAYS_ALLOWED && !operator_confirmed)
    return {Verdict::ASK, OPERATOR_CONFIRMS};
  if (const auto refusal = runtime.refusal(command.action, command.position)) return {Verdict::REFUSE, *refusal};
  return {Verdict::PASS, {}};
}

std::string checked_endpoint(std::string_view endpoint, bool allow_local) {
  const auto separator = endpoint.find("://");
  const std::string scheme = separator == std::string_view::npos ? "" : lowercase(endpoint.substr(0, separator));
  const std::string_view rest = separator == std::string_view::npos ? endpoint : endpoint.substr(separator + 3);
  const auto path_at = std::min(rest.find('/'), rest.size());
  const std::string_view authority = rest.substr(0, path_at);
  const std::string_view path = rest.substr(path_at);
  const bool bracketed = authority.starts_with('[');
  // An IPv6 host holds colons, so it ends at its bracket: "[::1]:8443" splits into "[::1]" and
  // ":8443". With no closing bracket, npos + 1 wraps to 0, the host comes out empty and is refused
  // below.
  const auto host_end = bracketed ? authority.find(']') + 1 : std::min(authority.find(':'), authority.size());
  const std::string host = lowercase(authority.substr(0, std::min(host_end, authority.size())));
  const std::string_view port = authority.substr(std::min(host_end, authority.size()));

  const bool local = allow_local && scheme == "http" && (host == "127.0.0.1" || host == "localhost");
  const bool extra_parts =
      rest.find_first_of("?#") != std::string_view::npos || authority.find('@') != std::string_view::npos;
  if ((scheme != "https" && !local) || extra_parts) throw std::invalid_argument(std::string(MUST_USE_HTTPS));
  // The port still carries its colon, so six characters mean at most five digits. A lone ":" is
  // refused, and so is text straight after a bracket, as in "[::1]8443".
  const bool port_valid = port.empty() || (port.size() > 1 && port.size() <= 6 && port[0] == ':' &&
                                           std::all_of(port.begin() + 1, port.end(), ::isdigit));
  if (host.empty() || host == "[]" || !port_valid || (!path.empty() && path != "/"))
    throw std::invalid_argument(std::string(INVALID_ENDPOINT));
  return fmt::format("{}://{}", scheme, authority);
}

// Without the variable the options keep their defaults apart from the mode. A value that
// checked_endpoint refuses is reported again with the variable's name and the value, so startup
// does not quietly fall back to the default endpoint.
RemoteOptions remote_options_from_environment(std::string mode) {
  RemoteOptions options{.mode = std::move(mode)};
  const auto bridge = net::secure_url_from_environment(BRIDGE_VARIABLE);
  if (!bridge) return options;
  try {
    options.endpoint = checked_endpoint(*bridge, true);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(fmt::format(
        "{}: {} не є адресою мосту: потрібні лише схема, хост і порт, як https://міст.приклад:8443 (звичайний "
        "http — лише до 127.0.0.1 або localhost)",
        BRIDGE_VARIABLE, *bridge));
  }
  options.allow_local = true;
  logging::get("remote")->warn("{}: віддалена допомога звертається до {}", BRIDGE_VARIABLE, options.endpoint);
  return options;
}

// Takes a number or a string holding one: 30 and "30" both give 30.0, while "soon" and null give
// nothing. Sign and range are not judged here.
std::optional<double> command_ttl(const Reply& ttl) {
  if (ttl.is_number()) return ttl.get<double>();
  if (!ttl.is_string()) return std::nullopt;
  const Reply number = json_read::parse(ttl.get_ref<const std::string&>(), nullptr, false);
  if (!number.is_number()) return std::nullopt;  // a discarded text is no number either
  return number.get<double>();
}

// The JSON writer would turn NaN or infinity into null without an error, hence the check first.
// Invalid UTF-8 is replaced instead of making dump throw.
std::string request_text(const Json& body) {
  if (contains_non_finite(body)) throw std::invalid_argument("non-finite number in diagnostic report");
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Shrinks the body towards max_body by giving up the image first, then events from the front of
// the array. Session, state and results are not cut, so the body can still exceed the limit once
// both are gone.
Json poll_body(const std::string& session, RemoteSnapshot snapshot, Json results, std::size_t max_body) {
  Json body = Json::object();
  body["session"] = session;
  body["state"] = std::move(snapshot.state);
  body["events"] = std::move(snapshot.events);
  // An oversized image is sent as an absent one is, with an empty text, so the member is present
  // in either case.
  body["image"] = snapshot.image && snapshot.image->size() <= support::BRIDGE_IMAGE_MAX ? base64(*snapshot.image) : "";
  body["results"] = std::move(results);

  std::size_t size = request_text(body).size();
  if (size <= max_body) return body;
  // Base64 holds no character that JSON escapes, so its length is exactly what the body loses.
  size -= body["image"].get_ref<const std::string&>().size();
  body["image"] = "";
  Json& events = body["events"];
  std::size_t first_kept = 0;
  // Subtracts sizes instead of writing the whole body again for every event. With 1000 bytes, a
  // limit of 900 and events of 60, 70 and 80 bytes, the size falls to 939, then 868, and the third
  // event stays. The last event has no comma after it.
  for (; size > max_body && first_kept < events.size(); ++first_kept)
    size -= request_text(events[first_kept]).size() + (first_kept + 1 < events.size() ? 1 : 0);  // and its comma
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(first_kept));
  return body;
}

}  // namespace stand::remote
