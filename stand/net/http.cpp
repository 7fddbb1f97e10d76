#include "stand/net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>

namespace stand::net {
namespace {

void initialise_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl did not initialise");
  });
}

// The parts of a URL that libcurl reads out of it, so that the address we check is the address
// libcurl will connect to.
class ParsedUrl {
 public:
  explicit ParsedUrl(std::string_view url) : _url(curl_url()) {
    if (!_url || curl_url_set(_url, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
      curl_url_cleanup(_url);
      throw std::invalid_argument(fmt::format("неправильна адреса: {}", url));
    }
  }
  ~ParsedUrl() { curl_url_cleanup(_url); }
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;

  std::string part(CURLUPart which) const {
    char* text = nullptr;
    if (curl_url_get(_url, which, &text, 0) != CURLUE_OK) return {};
    std::string result(text);
    curl_free(text);
    return result;
  }

 private:
  CURLU* _url;
};

// libcurl hands IPv4 hosts over as four decimal parts, whatever form the URL wrote them in.
bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  int first = -1;
  for (std::size_t start = 0; start <= host.size(); ++parts) {
    const std::size_t end = std::min(host.find('.', start), host.size());
    int value = -1;
    const auto [stop, error] = std::from_chars(host.data() + start, host.data() + end, value);
    if (error != std::errc() || stop != host.data() + end || value < 0 || value > 255) return false;
    if (parts == 0) first = value;
    start = end + 1;
  }
  return parts == 4 && first == 127;
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "[::1]" || is_ipv4_loopback(host);
}

std::string host_of(const std::string& url) {
  try {
    return ParsedUrl(url).part(CURLUPART_HOST);
  } catch (const std::invalid_argument&) {
    return url;
  }
}

using Clock = std::chrono::steady_clock;

// The longest libcurl is left alone while no read time-out is near; it wakes itself for its own
// time-outs.
constexpr std::chrono::milliseconds LONGEST_WAIT{1000};

// What one transfer collects from libcurl's callbacks.
struct Transfer {
  std::size_t limit;
  std::string body;
  bool too_large = false;
  // The read time-out's clock: set once the connection is made, and again by every byte that
  // arrives or leaves. Unset while connecting, which the connect time-out bounds.
  std::optional<Clock::time_point> last_byte_at;
  curl_off_t moved = 0;  // bytes of the bodies so far, both ways

  void note_byte() { last_byte_at = Clock::now(); }
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  transfer.note_byte();
  const std::size_t bytes = size * count;
  if (transfer.body.size() + bytes > transfer.limit) {
    transfer.too_large = true;
    return 0;  // anything but `bytes` ends the transfer
  }
  transfer.body.append(data, bytes);
  return bytes;
}

std::size_t note_header(char*, std::size_t size, std::size_t count, void* context) {
  static_cast<Transfer*>(context)->note_byte();
  return size * count;
}

int note_connected(void* context, char*, char*, int, int) {
  static_cast<Transfer*>(context)->note_byte();
  return CURL_PREREQFUNC_OK;
}

// Bytes counted as they cross the wire: a body still compressed reaches `collect` later, and a
// request body leaves through no callback of ours.
int note_progress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto& transfer = *static_cast<Transfer*>(context);
  if (downloaded + uploaded != transfer.moved) {
    transfer.moved = downloaded + uploaded;
    transfer.note_byte();
  }
  return 0;
}

// The result libcurl gave the finished transfer.
CURLcode finished_result(CURLM* multi) {
  int queued = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi, &queued))
    if (message->msg == CURLMSG_DONE) return message->data.result;
  return CURLE_FAILED_INIT;  // a transfer that ended without a result
}

// Runs the transfer to its end, or gives it up with CURLE_OPERATION_TIMEDOUT once nothing has
// moved for `read`. The client keeps that clock itself: libcurl's low-speed check averages the
// speed over several seconds, so a peer that stalls after sending steadily was given seconds more.
CURLcode perform(CURLM* multi, CURL* curl, const Transfer& transfer, std::chrono::milliseconds read) {
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_FAILED_INIT;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (running == 0) {
      result = finished_result(multi);
      break;
    }
    auto wait = LONGEST_WAIT;
    if (transfer.last_byte_at) {
      const auto left = *transfer.last_byte_at + read - Clock::now();
      if (left <= Clock::duration::zero()) {
        result = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) break;
  }
  curl_multi_remove_handle(multi, curl);  // a transfer given up on closes its connection
  return result;
}

// What the TLS context of a connection needs beyond libcurl's own settings.
struct TlsSetup {
  std::string extra_ca_file;  // empty: the system's authorities only
  std::string host;           // as the URL names it, an IPv6 address without its brackets
};

// Called by libcurl with the TLS context of each new connection, after the system's authorities
// are in its store. OpenSSL is given the host name as well: libcurl checks it too, but a
// mismatch found by OpenSSL keeps its verification code.
CURLcode prepare_tls(CURL*, void* ssl_context, void* setup_pointer) {
  auto* context = static_cast<SSL_CTX*>(ssl_context);
  const auto& setup = *static_cast<const TlsSetup*>(setup_pointer);
  if (!setup.extra_ca_file.empty() &&
      X509_STORE_load_file(SSL_CTX_get_cert_store(context), setup.extra_ca_file.c_str()) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  X509_VERIFY_PARAM* expected = SSL_CTX_get0_param(context);
  const bool named = X509_VERIFY_PARAM_set1_ip_asc(expected, setup.host.c_str()) == 1 ||
                     X509_VERIFY_PARAM_set1_host(expected, setup.host.c_str(), 0) == 1;
  ERR_clear_error();  // a host that is no IP address leaves a note
  return named ? CURLE_OK : CURLE_SSL_CONNECT_ERROR;
}

FailureKind kind_of(CURLcode code, const Transfer& transfer) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return FailureKind::TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return FailureKind::NAME_RESOLUTION;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return FailureKind::TLS_CERTIFICATE;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return FailureKind::TLS;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return FailureKind::CONNECTION;
    case CURLE_FILESIZE_EXCEEDED: return FailureKind::REPLY_TOO_LARGE;
    case CURLE_WRITE_ERROR: return transfer.too_large ? FailureKind::REPLY_TOO_LARGE : FailureKind::OTHER;
    default: return FailureKind::OTHER;
  }
}

std::string failure_text(FailureKind kind, const std::string& host, const HttpError::Details& details,
                         std::size_t limit, CURLcode code) {
  switch (kind) {
    case FailureKind::TIMEOUT: return fmt::format("сервер {} не відповів вчасно", host);
    case FailureKind::NAME_RESOLUTION: return fmt::format("не знайдено адресу {}", host);
    case FailureKind::TLS_CERTIFICATE:
      return details.certificate_code ? fmt::format("сертифікат сервера {} не прийнято: {}", host,
                                                    X509_verify_cert_error_string(*details.certificate_code))
                                      : fmt::format("сертифікат сервера {} не прийнято", host);
    case FailureKind::TLS: return fmt::format("не вдалося встановити захищене зʼєднання з {}", host);
    case FailureKind::CONNECTION:
      return details.os_error != 0
                 ? fmt::format("немає зʼєднання з {}: {}", host, std::system_category().message(details.os_error))
                 : fmt::format("немає зʼєднання з {}", host);
    case FailureKind::REPLY_TOO_LARGE: return fmt::format("відповідь сервера {} більша за {} байт", host, limit);
    case FailureKind::HTTP_STATUS: return fmt::format("сервер {} відповів HTTP {}", host, details.status);
    case FailureKind::OTHER: break;
  }
  return fmt::format("помилка мережі з {}: {}", host, curl_easy_strerror(code));
}

HttpError transport_failure(CURL* curl, CURLcode code, const Transfer& transfer, const std::string& url) {
  HttpError::Details details{.kind = kind_of(code, transfer)};
  long os_error = 0;
  if (curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK) details.os_error = static_cast<int>(os_error);
  long verify_result = 0;
  if (details.kind == FailureKind::TLS_CERTIFICATE &&
      curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify_result) == CURLE_OK && verify_result != X509_V_OK)
    details.certificate_code = verify_result;
  const std::string text = failure_text(details.kind, host_of(url), details, transfer.limit, code);
  return HttpError(text, std::move(details));
}

// A curl_slist that frees itself.
class HeaderList {
 public:
  explicit HeaderList(const Headers& headers) {
    for (const auto& [name, value] : headers) append(name + ": " + value);
    append("Expect:");  // no 100-continue round trip before a body
  }
  ~HeaderList() { curl_slist_free_all(_list); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  curl_slist* get() const { return _list; }

 private:
  void append(const std::string& line) {
    curl_slist* longer = curl_slist_append(_list, line.c_str());
    if (!longer) throw std::bad_alloc();
    _list = longer;
  }
  curl_slist* _list = nullptr;
};

}  // namespace

// libcurl's handles of one client: the transfer's, and the one that runs it and keeps its
// connection for the next request.
class HttpClient::Handle {
 public:
  Handle() : _curl(curl_easy_init()), _multi(curl_multi_init()) {
    if (!_curl || !_multi) {
      curl_multi_cleanup(_multi);
      curl_easy_cleanup(_curl);
      throw std::runtime_error("libcurl gave no handle");
    }
  }
  ~Handle() {
    curl_multi_cleanup(_multi);
    curl_easy_cleanup(_curl);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURL* get() const { return _curl; }
  CURLM* multi() const { return _multi; }

 private:
  CURL* _curl;
  CURLM* _multi;
};

void require_secure_url(std::string_view url) {
  const ParsedUrl parsed(url);
  const std::string scheme = parsed.part(CURLUPART_SCHEME);
  if (scheme == "https") return;
  if (scheme == "http" && is_loopback_host(parsed.part(CURLUPART_HOST))) return;
  throw std::invalid_argument(
      fmt::format("адреса {} не захищена: потрібен https (звичайний http — лише до цього компʼютера)", url));
}

std::optional<std::string> secure_url_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  try {
    require_secure_url(value);
  } catch (const std::invalid_argument& refusal) {
    throw std::invalid_argument(fmt::format("{}: {}", name, refusal.what()));
  }
  return std::string(value);
}

std::string percent_encode(std::string_view text) {
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    encoded += unreserved ? std::string(1, c) : fmt::format("%{:02X}", byte);
  }
  return encoded;
}

HttpClient::HttpClient(HttpOptions options) : _options(std::move(options)) {
  initialise_curl_once();
  _handle = std::make_unique<Handle>();
}

HttpClient::~HttpClient() = default;

Response HttpClient::send(const Request& request) {
  require_secure_url(request.url);
  std::lock_guard lock(_lock);
  CURL* curl = _handle->get();
  curl_easy_reset(curl);  // keeps the open connection, forgets every option of the last request

  Transfer transfer{.limit = _options.max_reply_bytes};
  const HeaderList headers(request.headers);
  TlsSetup tls{.extra_ca_file = _options.extra_ca_file ? _options.extra_ca_file->string() : std::string(),
               .host = ParsedUrl(request.url).part(CURLUPART_HOST)};
  if (tls.host.starts_with('[') && tls.host.ends_with(']')) tls.host = tls.host.substr(1, tls.host.size() - 2);
  const Timeouts& timeouts = _options.timeouts;

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: we run on worker threads
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, prepare_tls);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &tls);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // whatever this libcurl can decode
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(_options.max_reply_bytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, note_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, note_connected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, note_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (request.method != Method::GET) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method == Method::PUT) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  }

  const CURLcode code = perform(_handle->multi(), curl, transfer, timeouts.read);
  if (code != CURLE_OK) throw transport_failure(curl, code, transfer, request.url);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    HttpError::Details details{.kind = FailureKind::HTTP_STATUS, .status = status, .body = std::move(transfer.body)};
    const std::string text =
        failure_text(FailureKind::HTTP_STATUS, host_of(request.url), details, transfer.limit, code);
    throw HttpError(text, std::move(details));
  }
  return Response{.status = status, .body = std::move(transfer.body)};
}

}  // namespace stand::net
