// The service-account key file, the signed assertion, and the token exchange against a local
// token endpoint.

#include "stand/upload/google_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "fakes/fake_google.h"
#include "fakes/test_pki.h"
#include "helpers/temp_dir.h"

namespace stand {
namespace {

using namespace std::chrono_literals;
using testing::FakeGoogle;
using ::testing::HasSubstr;
using ::testing::Not;

template <typename Call>
std::string credential_failure(Call&& call) {
  try {
    call();
  } catch (const CredentialError& error) {
    return error.what();
  }
  ADD_FAILURE() << "no CredentialError";
  return "";
}

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point steady_now{};
  AuthClock clock() {
    return {.wall = [] { return std::chrono::system_clock::now(); }, .steady = [this] { return steady_now; }};
  }
};

class GoogleAuthTest : public ::testing::Test {
 protected:
  void write_key(const nlohmann::ordered_json& document) { std::ofstream(key_file) << document.dump(2); }
  std::string key_text() const { return key_file.string(); }

  testing::TempDir dir;
  FakeGoogle google;
  std::filesystem::path key_file = dir / "key.json";
};

TEST_F(GoogleAuthTest, KeyFileAsGoogleIssuesItIsRead) {
  google.write_key_file(key_file);
  const ServiceAccountKey key = ServiceAccountKey::load(key_file);
  EXPECT_EQ(key.client_email(), FakeGoogle::CLIENT_EMAIL);
  EXPECT_EQ(key.private_key_id(), FakeGoogle::PRIVATE_KEY_ID);
  EXPECT_EQ(key.token_uri(), google.token_uri());
}

TEST_F(GoogleAuthTest, KeyFileThatIsNoServiceAccountKeyIsRefusedNamingFileAndMember) {
  const auto without = [&](const char* member) {
    auto document = google.key_document();
    document.erase(member);
    return document;
  };
  const auto with = [&](const char* member, nlohmann::ordered_json value) {
    auto document = google.key_document();
    document[member] = std::move(value);
    return document;
  };
  const std::string file = key_text();
  const std::pair<nlohmann::ordered_json, std::string> rows[] = {
      {with("type", "authorized_user"), "файл доступу " + file +
                                            " — не ключ сервісного облікового запису Google (поле \"type\" має бути "
                                            "\"service_account\")"},
      {without("type"), "у файлі доступу " + file + " немає поля \"type\""},
      {without("client_email"), "у файлі доступу " + file + " немає поля \"client_email\""},
      {without("private_key_id"), "у файлі доступу " + file + " немає поля \"private_key_id\""},
      {without("private_key"), "у файлі доступу " + file + " немає поля \"private_key\""},
      {without("token_uri"), "у файлі доступу " + file + " немає поля \"token_uri\""},
      {with("client_email", 42), "у файлі доступу " + file + " немає поля \"client_email\""},
      {with("private_key", "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n"),
       "у файлі доступу " + file + " поле \"private_key\" не містить ключа RSA у форматі PEM"},
      {with("token_uri", "http://oauth2.googleapis.com/token"),
       "у файлі доступу " + file + " поле \"token_uri\" не є адресою https"},
  };
  for (const auto& [document, text] : rows) {
    SCOPED_TRACE(text);
    write_key(document);
    EXPECT_EQ(credential_failure([&] { ServiceAccountKey::load(key_file); }), text);
  }
}

TEST_F(GoogleAuthTest, MissingOrUnreadableKeyFileIsNamed) {
  EXPECT_EQ(credential_failure([&] { ServiceAccountKey::load(key_file); }), "немає файла доступу " + key_text());
  for (const char* content : {"{\"type\": \"service_account\"", "[1, 2]", ""}) {
    std::ofstream(key_file) << content;
    EXPECT_EQ(credential_failure([&] { ServiceAccountKey::load(key_file); }), "не читається " + key_text()) << content;
  }
}

TEST_F(GoogleAuthTest, AssertionIsSignedRs256ForBothScopesAndLivesOneHour) {
  google.write_key_file(key_file);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1714561389));
  const std::string jwt = ServiceAccountKey::load(key_file).assertion(now);

  const auto first = jwt.find('.');
  const auto second = jwt.find('.', first + 1);
  const auto header = nlohmann::json::parse(testing::base64url_decode(jwt.substr(0, first)));
  const auto claims = nlohmann::json::parse(testing::base64url_decode(jwt.substr(first + 1, second - first - 1)));
  EXPECT_EQ(header, (nlohmann::json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", FakeGoogle::PRIVATE_KEY_ID}}));
  EXPECT_EQ(claims, (nlohmann::json{{"iss", FakeGoogle::CLIENT_EMAIL},
                                    {"scope",
                                     "https://www.googleapis.com/auth/spreadsheets "
                                     "https://www.googleapis.com/auth/drive.file"},
                                    {"aud", google.token_uri()},
                                    {"iat", 1714561389},
                                    {"exp", 1714561389 + 3600}}));

  const std::string signature = testing::base64url_decode(jwt.substr(second + 1));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const auto key = testing::service_account_key();
  ASSERT_EQ(EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(jwt.data()), second),
            1);
}

TEST_F(GoogleAuthTest, TokenIsCachedAndRenewedShortlyBeforeItExpires) {
  google.write_key_file(key_file);
  net::HttpClient http;
  ManualClock clock;
  AccessToken token(ServiceAccountKey::load(key_file), http, clock.clock());

  const std::string first = token.get();
  EXPECT_EQ(google.counts().token, 1);
  EXPECT_EQ(google.last_claims()["aud"], google.token_uri());

  // Google's tokens live 3599 s; the cache renews five minutes before that
  clock.steady_now += 3599s - AccessToken::RENEW_BEFORE - 1s;
  EXPECT_EQ(token.get(), first);
  EXPECT_EQ(google.counts().token, 1);

  clock.steady_now += 1s;
  const std::string second = token.get();
  EXPECT_NE(second, first);
  EXPECT_EQ(google.counts().token, 2);

  token.forget();
  EXPECT_NE(token.get(), second);
  EXPECT_EQ(google.counts().token, 3);
}

TEST_F(GoogleAuthTest, FailedExchangeGivesAFixedTextWithoutWhatThePeerSaid) {
  google.write_key_file(key_file);
  net::HttpClient http;
  const std::pair<int, std::string> rows[] = {
      {400, "служба входу Google не прийняла ключ із файла доступу " + key_text() +
                ": перевірте, що ключ не видалено, а годинник компʼютера показує точний час"},
      {500, "служба входу Google не видала доступ (HTTP 500)"},
  };
  for (const auto& [status, text] : rows) {
    SCOPED_TRACE(status);
    AccessToken token(ServiceAccountKey::load(key_file), http);
    google.refuse_next_token(status);
    const std::string failure = credential_failure([&] { token.get(); });
    EXPECT_EQ(failure, text);
    EXPECT_THAT(failure, Not(HasSubstr("refused by the test")));
  }
}

TEST_F(GoogleAuthTest, UnreachableTokenEndpointIsNamedWithoutDetail) {
  auto document = google.key_document();
  document["token_uri"] = "http://127.0.0.1:1/token";  // nothing listens on port 1
  write_key(document);
  net::HttpClient http;
  AccessToken token(ServiceAccountKey::load(key_file), http);
  EXPECT_EQ(credential_failure([&] { token.get(); }), "немає зʼєднання зі службою входу Google");
}

}  // namespace
}  // namespace stand
