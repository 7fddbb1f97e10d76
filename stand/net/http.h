#pragma once

// The program's one HTTPS client, over libcurl. Every request is bounded as a whole: a connect
// time-out, a read time-out (the reply may stall no longer), an overall deadline and a cap on the
// reply's size; no signal is used, no redirect is followed, no trace is ever written. The peer's
// certificate and host name are always verified, against the system's authorities and, when one
// is given, an extra CA file. Proxies come from the system's settings (on Linux the variables
// http_proxy, https_proxy and no_proxy). A reply whose status is not 2xx is a failure too, so a
// caller never takes a 302, 401 or 503 for a success.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stand::net {

struct Timeouts {
  std::chrono::milliseconds connect{3000};
  // The longest the connection may stay silent once made: no byte received or sent. Measured by
  // the client from the last byte, to the millisecond.
  std::chrono::milliseconds read{10000};
  std::chrono::milliseconds total{60000};
};

struct HttpOptions {
  Timeouts timeouts;
  std::size_t max_reply_bytes = 4 << 20;
  // Trusted besides the system's authorities, for a peer with a certificate of its own (tests).
  std::optional<std::filesystem::path> extra_ca_file;
};

enum class Method { GET, POST, PUT };

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  Method method = Method::GET;
  std::string url;
  Headers headers;   // "Content-Type" among them when there is a body
  std::string body;  // sent for POST and PUT
};

struct Response {
  long status = 0;
  std::string body;
};

// What went wrong with a request, as far as it is known.
enum class FailureKind {
  HTTP_STATUS,      // the server answered, with a status other than 2xx
  TIMEOUT,          // connect time-out, stalled reply or overall deadline
  NAME_RESOLUTION,  // the host (or the proxy) name was not found
  TLS_CERTIFICATE,  // the peer's certificate or host name was not accepted
  TLS,              // any other failure of the secure channel
  CONNECTION,       // refused, reset or closed connection
  REPLY_TOO_LARGE,  // the reply passed `max_reply_bytes`
  OTHER,
};

class HttpError : public std::runtime_error {
 public:
  struct Details {
    FailureKind kind = FailureKind::OTHER;
    long status = 0;                       // STATUS: the HTTP status
    std::string body;                      // STATUS: the reply, within the size bound
    int os_error = 0;                      // errno of the failed system call, 0 when unknown
    std::optional<long> certificate_code;  // TLS_CERTIFICATE: OpenSSL's X509_V_ERR_* code
  };

  HttpError(const std::string& text, Details details) : std::runtime_error(text), _details(std::move(details)) {}

  FailureKind kind() const { return _details.kind; }
  long status() const { return _details.status; }
  const std::string& body() const { return _details.body; }
  int os_error() const { return _details.os_error; }
  std::optional<long> certificate_code() const { return _details.certificate_code; }

 private:
  Details _details;
};

// https, or plain http to this computer only (127.0.0.0/8, ::1, localhost): anything else is
// refused with std::invalid_argument naming the address, before a byte is sent.
void require_secure_url(std::string_view url);

// For trials against a local peer: the address in the environment variable `name`, when it is set
// and not empty, checked as `require_secure_url` checks it. std::invalid_argument whose text
// begins with the variable's name for any other value, so that the operator knows what to fix.
std::optional<std::string> secure_url_from_environment(const char* name);

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string percent_encode(std::string_view text);

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The reply of a 2xx status; HttpError otherwise; std::invalid_argument for a refused address.
  // Requests of one client take turns, reusing its connection.
  Response send(const Request& request);

  const HttpOptions& options() const { return _options; }

 private:
  class Handle;

  const HttpOptions _options;
  std::mutex _lock;                 // guards _handle: one request at a time
  std::unique_ptr<Handle> _handle;  // libcurl's, kept so that the connection is reused
};

}  // namespace stand::net
