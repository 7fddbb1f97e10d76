/*
 * Turns a service-account key file into OAuth access tokens. ServiceAccountKey::load checks the
 * whole file once and stores the result in a Material that copies of the key share, so later steps
 * can rely on its fields. AccessToken::get hands out the cached token until its renewal time, then
 * has exchange sign a new assertion, post it to token_uri and read the reply. Problems found here
 * surface as CredentialError, whose transient flag tells a caller whether trying again may help.
 */
#include "stand/upload/google_auth.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

#include "stand/util/json_read.h"

namespace stand {
namespace {

using Json = nlohmann::json;

// Holds colons, so exchange percent-encodes it before putting it into the form body.
constexpr const char* JWT_BEARER_GRANT = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr const char* TOKEN_REFUSED =
    "служба входу Google не прийняла ключ із файла доступу {}: перевірте, що ключ не видалено, а годинник "
    "компʼютера показує точний час";
constexpr const char* TOKEN_REPLY_UNREADABLE = "служба входу Google дала незрозумілу відповідь";

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;

std::string base64url(std::string_view bytes) {
  // Four characters for each started group of three bytes: 32 bytes give 4 * 11 = 44, plus one for
  // the terminator. Empty input needs the terminator alone and ends as an empty string.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // + the terminator EVP_EncodeBlock writes
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // EVP_EncodeBlock does not count its terminator in the returned length, so this cuts it off. JWT
  // parts carry no padding either: the 44 characters of a 32-byte input end in one '=' and shrink
  // to 43.
  text.resize(static_cast<std::size_t>(length));
  while (!text.empty() && text.back() == '=') text.pop_back();
  // The URL-safe alphabet lets exchange place the finished assertion in the form body without
  // percent-encoding.
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// A key under a pass phrase is no service-account key; never let OpenSSL ask for one on a console.
int no_pass_phrase(char*, int, int, void*) { return 0; }

// Gives null both for text that is not a PEM private key and for a key of another algorithm; load
// turns either into one message about the private_key field. The BIO reads the caller's string in
// place, so it must not outlive pem.
PrivateKey read_rsa_key(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  PrivateKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr) : nullptr);
  ERR_clear_error();  // what OpenSSL noted about the key stays here
  // The assertion header promises RS256. An elliptic-curve key would also sign without an error,
  // but its signature would not match that header.
  if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) key.reset();
  return key;
}

std::string sign_rs256(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::string signature;
  // The first EVP_DigestSign gets no buffer and only reports the largest signature size, for
  // example 256 bytes for a 2048-bit key. The chain stops at the first failure, so a null context
  // is never used.
  bool signed_ok = context && EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                   EVP_DigestSign(context.get(), nullptr, &length, bytes, data.size()) == 1;
  if (signed_ok) {
    signature.resize(length);
    signed_ok = EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes,
                               data.size()) == 1;
  }
  // Done before the throw, so that neither outcome leaves entries in the thread's OpenSSL error
  // queue for an unrelated later call to find.
  ERR_clear_error();
  if (!signed_ok) throw CredentialError("ключ із файла доступу не підписав запит до служби входу Google");
  // The second call stores the length it really wrote, which may be below the size first reported.
  signature.resize(length);
  return signature;
}

std::string scope_text() {
  std::string text;
  // OAuth wants the scopes in one string with single spaces between them, so the first gets no
  // separator.
  for (const auto scope : SCOPES) text += (text.empty() ? "" : " ") + std::string(scope);
  return text;
}

// The sign-in service turned the key itself down: a deleted key, or a clock far off.
bool key_refused(const net::HttpError& error) {
  // Statuses 400 to 499 count, so 401 is a refusal while 503 is not. exchange also negates this
  // answer to set the transient flag.
  return error.kind() == net::FailureKind::HTTP_STATUS && error.status() >= 400 && error.status() < 500;
}

// The fixed text for a failed exchange: how it failed, never what the peer said.
std::string exchange_failure(const net::HttpError& error, const std::filesystem::path& file) {
  using net::FailureKind;
  // Must come before the switch: a 4xx is an HTTP_STATUS too and would otherwise get the plain
  // status text, which is meant for the rest, such as 503.
  if (key_refused(error)) return fmt::format(fmt::runtime(TOKEN_REFUSED), key_file_text(file));
  switch (error.kind()) {
    case FailureKind::HTTP_STATUS: return fmt::format("служба входу Google не видала доступ (HTTP {})", error.status());
    case FailureKind::TIMEOUT: return "служба входу Google не відповіла вчасно";
    case FailureKind::NAME_RESOLUTION: return "не знайдено адресу служби входу Google";
    case FailureKind::TLS_CERTIFICATE: return "сертифікат служби входу Google не прийнято";
    case FailureKind::TLS: return "не вдалося захищене зʼєднання зі службою входу Google";
    case FailureKind::CONNECTION: return "немає зʼєднання зі службою входу Google";
    case FailureKind::REPLY_TOO_LARGE:
    case FailureKind::OTHER: break;
  }
  return TOKEN_REPLY_UNREADABLE;
}

}  // namespace

// Filled by load and from then on reached through a pointer to const, so copies of a key share one
// EVP_PKEY, freed with the last of them. Defining it here keeps the OpenSSL types out of the
// header.
struct ServiceAccountKey::Material {
  std::filesystem::path file;
  std::string client_email;
  std::string private_key_id;
  std::string token_uri;
  PrivateKey key;
};

std::string key_file_text(const std::filesystem::path& file) {
  // u8string yields char8_t in C++20, which does not convert to std::string, hence the copy by
  // iterators.
  const auto text = file.u8string();
  return {text.begin(), text.end()};
}

Json read_key_document(const std::filesystem::path& file) {
  std::error_code error;
  // With the error_code overload a failed lookup does not throw but answers false, so it is
  // reported as a missing file.
  if (!std::filesystem::exists(file, error))
    throw CredentialError(fmt::format("немає файла доступу {}", key_file_text(file)));
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A file that did not open takes the same discarded value as a failed parse, so one check covers
  // both. Valid JSON that is not an object, such as a list, is refused there as well, because load
  // looks members up by name.
  Json document = in ? json_read::parse(text.str(), nullptr, false) : Json(Json::value_t::discarded);
  if (document.is_discarded() || !document.is_object())
    throw CredentialError(fmt::format("не читається {}", key_file_text(file)));
  return document;
}

ServiceAccountKey ServiceAccountKey::load(const std::filesystem::path& file) {
  const Json document = read_key_document(file);
  // Absent, non-string and empty members are treated alike. The is_string test has to precede
  // get_ref, which throws a JSON error of its own on another type.
  const auto member = [&](const char* name) {
    const auto found = document.find(name);
    if (found == document.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
      throw CredentialError(fmt::format("у файлі доступу {} немає поля \"{}\"", key_file_text(file), name));
    return found->get<std::string>();
  };
  // Checked first, so that a JSON file of another kind is named as such instead of being blamed
  // for a missing client_email.
  if (member("type") != "service_account")
    throw CredentialError(fmt::format(
        "файл доступу {} — не ключ сервісного облікового запису Google (поле \"type\" має бути \"service_account\")",
        key_file_text(file)));
  auto material = std::make_shared<Material>();
  material->file = file;
  material->client_email = member("client_email");
  material->private_key_id = member("private_key_id");
  material->token_uri = member("token_uri");
  material->key = read_rsa_key(member("private_key"));
  if (!material->key)
    throw CredentialError(
        fmt::format("у файлі доступу {} поле \"private_key\" не містить ключа RSA у форматі PEM", key_file_text(file)));
  // Checking the address at load time means exchange can post to it as it stands. The message
  // names the field but leaves out its value.
  try {
    net::require_secure_url(material->token_uri);
  } catch (const std::invalid_argument&) {
    throw CredentialError(fmt::format("у файлі доступу {} поле \"token_uri\" не є адресою https", key_file_text(file)));
  }
  return ServiceAccountKey(std::move(material));
}

const std::filesystem::path& ServiceAccountKey::file() const { return _material->file; }
const std::string& ServiceAccountKey::client_email() const { return _material->client_email; }
const std::string& ServiceAccountKey::private_key_id() const { return _material->private_key_id; }
const std::string& ServiceAccountKey::token_uri() const { return _material->token_uri; }

std::string ServiceAccountKey::assertion(std::chrono::system_clock::time_point now) const {
  // JWT times are whole seconds: a clock at 1700000000.9 gives iat 1700000000 and exp 1700003600.
  const auto issued = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const Json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", _material->private_key_id}};
  const Json claims = {{"iss", _material->client_email},
                       {"scope", scope_text()},
                       {"aud", _material->token_uri},
                       {"iat", issued},
                       {"exp", issued + ASSERTION_LIFETIME.count()}};
  // The signature covers exactly these encoded bytes, so the text is built once and then both
  // signed and sent.
  const std::string signed_part = base64url(header.dump()) + "." + base64url(claims.dump());
  return signed_part + "." + base64url(sign_rs256(_material->key.get(), signed_part));
}

// The HTTP client is kept by reference and must outlive this object.
AccessToken::AccessToken(ServiceAccountKey key, net::HttpClient& http, AuthClock clock)
    : _key(std::move(key)), _http(http), _clock(std::move(clock)) {}

std::string AccessToken::get() {
  // If exchange throws, the assignment does not happen and the next call tries again.
  if (!_token || _clock.steady() >= _token->renew_at) _token = exchange();
  return _token->token;
}

AccessToken::Cached AccessToken::exchange() {
  // Read before the request goes out, so that the time spent waiting for the reply counts against
  // the token's life.
  const auto asked_at = _clock.steady();
  const net::Request request{
      .method = net::Method::POST,
      .url = _key.token_uri(),
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = fmt::format("grant_type={}&assertion={}", net::percent_encode(JWT_BEARER_GRANT),
                          _key.assertion(_clock.wall())),
  };
  net::Response response;
  try {
    response = _http.send(request);
  } catch (const net::HttpError& error) {
    throw CredentialError(exchange_failure(error, _key.file()), !key_refused(error));
  }
  const Json reply = json_read::parse(response.body, nullptr, false);
  // The order matters: each test makes the next one legal, since indexing a const JSON object by a
  // missing key is undefined. expires_in may be absent, but a quoted "3600" makes the reply
  // unusable.
  const bool usable = reply.is_object() && reply.contains("access_token") && reply["access_token"].is_string() &&
                      !reply["access_token"].get_ref<const std::string&>().empty() &&
                      (!reply.contains("expires_in") || reply["expires_in"].is_number_integer());
  if (!usable) throw CredentialError(TOKEN_REPLY_UNREADABLE, true);
  const std::chrono::seconds lifetime{reply.value("expires_in", ServiceAccountKey::ASSERTION_LIFETIME.count())};
  // With expires_in 3600 the token is renewed 3300 seconds after asked_at. A life of 300 seconds
  // or less puts renew_at no later than asked_at, so the token serves this call and the next get
  // exchanges again.
  return Cached{.token = reply["access_token"].get<std::string>(), .renew_at = asked_at + lifetime - RENEW_BEFORE};
}

}  // namespace stand
