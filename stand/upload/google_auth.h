#pragma once

// The Google service-account flow: the key file as Google issues it, a JWT signed RS256 with its
// private key, and the exchange of that JWT at the key's token_uri for an access token, cached
// and renewed shortly before it expires. Neither the private key nor a token ever leaves this
// unit in a text: failures carry fixed texts naming at most the key file and one of its members.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "stand/net/http.h"

namespace stand {

// Sheets read and write, and Drive only for files the application opened or created.
inline constexpr std::array<std::string_view, 2> SCOPES = {"https://www.googleapis.com/auth/spreadsheets",
                                                           "https://www.googleapis.com/auth/drive.file"};

// A key file that cannot be used, or a token exchange that failed. The text is always one of
// this unit's own, never what the file or Google's reply said. Only a failure to reach the sign-in
// service, or one of its own faults, may pass by itself; the others wait for a person to mend the
// key file or the computer's clock.
class CredentialError : public std::runtime_error {
 public:
  explicit CredentialError(const std::string& text, bool transient = false)
      : std::runtime_error(text), _transient(transient) {}
  bool transient() const { return _transient; }

 private:
  bool _transient;
};

// The key file's path as texts name it (UTF-8).
std::string key_file_text(const std::filesystem::path& file);

// The key file as a JSON document: CredentialError "немає файла доступу {path}" when it is
// missing, "не читається {path}" when it cannot be read or is not JSON.
nlohmann::json read_key_document(const std::filesystem::path& file);

class ServiceAccountKey {
 public:
  // Refuses, naming the file and the member, a file whose "type" is not "service_account" or
  // that lacks client_email, private_key_id, private_key or token_uri, a private key that is
  // not an RSA key in PEM, and a token_uri that is not https (plain http only to this computer).
  static ServiceAccountKey load(const std::filesystem::path& file);

  const std::filesystem::path& file() const;
  const std::string& client_email() const;
  const std::string& private_key_id() const;
  const std::string& token_uri() const;

  // The JWT that asks token_uri for a token with SCOPES: header {alg RS256, typ JWT, kid},
  // claims {iss, scope, aud, iat = now, exp = now + ASSERTION_LIFETIME}.
  std::string assertion(std::chrono::system_clock::time_point now) const;

  static constexpr std::chrono::seconds ASSERTION_LIFETIME{3600};  // the most Google accepts

 private:
  struct Material;
  explicit ServiceAccountKey(std::shared_ptr<const Material> material) : _material(std::move(material)) {}
  std::shared_ptr<const Material> _material;
};

// The clocks of the token cache: the wall clock stamps assertions, the monotonic one times
// the token's life.
struct AuthClock {
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
  std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
};

// The access token of one service account, exchanged on first use and again shortly before
// it expires.
class AccessToken {
 public:
  static constexpr std::chrono::seconds RENEW_BEFORE{300};

  AccessToken(ServiceAccountKey key, net::HttpClient& http, AuthClock clock = {});

  // The cached token while more than RENEW_BEFORE of its life is left, otherwise a fresh one.
  // CredentialError when the exchange fails.
  std::string get();
  // Drops the cached token, after the API refused it.
  void forget() { _token.reset(); }

  const ServiceAccountKey& key() const { return _key; }

 private:
  struct Cached {
    std::string token;
    std::chrono::steady_clock::time_point renew_at;
  };
  Cached exchange();

  ServiceAccountKey _key;
  net::HttpClient& _http;
  AuthClock _clock;
  std::optional<Cached> _token;
};

}  // namespace stand
