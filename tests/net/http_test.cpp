// The HTTPS client against real local servers: what a reply carries, and how each kind of
// failure is told apart.

#include "stand/net/http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/local_server.h"
#include "fakes/test_pki.h"
#include "helpers/temp_dir.h"

namespace stand::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A TCP socket on 127.0.0.1 that is bound and, when asked, listens, but never accepts: the
// system completes connections into its backlog, and nothing ever answers them.
class SilentSocket {
 public:
  // Port 0 lets the system pick a free port, and getsockname() reads back which. Without listen()
  // the bound port turns connections away, yet no other program can take it while the socket
  // lives.
  explicit SilentSocket(bool listening) : _fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (listening && ::listen(_fd, 8) != 0) || ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no local socket");
    _port = ntohs(address.sin_port);
  }
  ~SilentSocket() { ::close(_fd); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(_port) + "/"; }

 private:
  int _fd;
  int _port = 0;
};

// Turns an expected failure into a value to check. Exceptions of other types pass through, and a
// request that succeeds raises an error of its own, so a test cannot go on without a failure in
// hand.
HttpError failure_of(HttpClient& client, const Request& request) {
  try {
    client.send(request);
  } catch (const HttpError& error) {
    return error;
  }
  throw std::runtime_error("the request did not fail");
}

class HttpClientTest : public ::testing::Test {
 protected:
  testing::LocalServer local;
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReturnsTheReply) {
  local.server().Get("/echo", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content("GET " + request.get_header_value("X-Stand"), "text/plain");
  });
  const auto echo_body = [](const httplib::Request& request, httplib::Response& response) {
    response.status = 201;
    response.set_content(request.method + " " + request.get_header_value("Content-Type") + " " + request.body,
                         "text/plain");
  };
  local.server().Post("/echo", echo_body);
  local.server().Put("/echo", echo_body);
  local.start();
  HttpClient client;

  struct Row {
    Method method;
    long status;
    std::string reply;
  };
  // The 201 rows show that a 2xx status other than 200 is returned as a reply, not thrown.
  const Row rows[] = {{Method::GET, 200, "GET 7"},
                      {Method::POST, 201, "POST application/json {\"a\":1}"},
                      {Method::PUT, 201, "PUT application/json {\"a\":1}"}};
  for (const auto& [method, status, reply] : rows) {
    SCOPED_TRACE(reply);
    const Response response = client.send({.method = method,
                                           .url = local.origin() + "/echo",
                                           .headers = {{"X-Stand", "7"}, {"Content-Type", "application/json"}},
                                           .body = method == Method::GET ? "" : "{\"a\":1}"});
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.body, reply);
  }
}

TEST_F(HttpClientTest, StatusOutside2xxIsAFailureAndRedirectsAreNotFollowed) {
  // Counted in the server's thread and read in the test's, hence atomic.
  std::atomic<int> target_hits = 0;
  local.server().Get(
      "/moved", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/target", 302); });
  local.server().Get("/target", [&](const httplib::Request&, httplib::Response& response) {
    ++target_hits;
    response.set_content("followed", "text/plain");
  });
  for (const int status : {401, 404, 503}) {
    // Each handler takes its status by value, as it runs long after the loop variable is gone.
    local.server().Get("/status/" + std::to_string(status), [status](const httplib::Request&, httplib::Response& r) {
      r.status = status;
      r.set_content("{\"error\":" + std::to_string(status) + "}", "application/json");
    });
  }
  local.start();
  HttpClient client;

  // A redirect that was followed would end in 200 and one hit on /target; here the 302 itself is
  // the failure.
  const HttpError moved = failure_of(client, {.url = local.origin() + "/moved"});
  EXPECT_EQ(moved.kind(), FailureKind::HTTP_STATUS);
  EXPECT_EQ(moved.status(), 302);
  EXPECT_EQ(target_hits, 0);

  for (const int status : {401, 404, 503}) {
    SCOPED_TRACE(status);
    const HttpError error = failure_of(client, {.url = local.origin() + "/status/" + std::to_string(status)});
    EXPECT_EQ(error.kind(), FailureKind::HTTP_STATUS);
    EXPECT_EQ(error.status(), status);
    EXPECT_EQ(error.body(), "{\"error\":" + std::to_string(status) + "}");
    EXPECT_THAT(error.what(), HasSubstr("HTTP " + std::to_string(status)));
  }
}

TEST_F(HttpClientTest, ServerThatNeverAnswersEndsAtTheOverallDeadline) {
  const SilentSocket silent(true);
  // The connection succeeds in the listen backlog and the read time-out of 30 s is far off, so
  // only the 300 ms total can end the request. The 5 s bound below leaves room for a slow machine
  // and still rules the read time-out out.
  HttpClient client({.timeouts = {.connect = 1s, .read = 30s, .total = 300ms}});
  const auto started = std::chrono::steady_clock::now();
  const HttpError error = failure_of(client, {.url = silent.url()});
  EXPECT_EQ(error.kind(), FailureKind::TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// Holds a handler up until released, or until its own deadline however many requests it holds,
// so that no test can hang on it.
class Stall {
 public:
  explicit Stall(std::chrono::milliseconds longest) : _longest(longest) {}

  void hold() {
    std::unique_lock guard(_lock);
    // The predicate makes a release that came before the wait count, and keeps a spurious wake-up
    // from ending it. As _released never goes back to false, one release lets through every
    // handler held now or later.
    _released_changed.wait_for(guard, _longest, [&] { return _released; });
  }
  void release() {
    std::lock_guard guard(_lock);
    _released = true;
    _released_changed.notify_all();
  }

 private:
  const std::chrono::milliseconds _longest;
  std::mutex _lock;  // guards _released
  std::condition_variable _released_changed;
  bool _released = false;
};

// A local peer that stalls, with the moment it last sent something.
class StallingPeerTest : public ::testing::Test {
 protected:
  // Called from the server's handler threads while the test thread reads the moment through
  // quiet_since(), so both take the lock.
  void note_quiet() {
    std::lock_guard guard(_quiet_lock);
    _quiet_since = std::chrono::steady_clock::now();
  }
  std::chrono::steady_clock::time_point quiet_since() {
    std::lock_guard guard(_quiet_lock);
    return _quiet_since;
  }
  // The server's handlers are let go first, so that it stops at once.
  void TearDown() override { stall.release(); }

  // Declared before the server: they outlive its handlers.
  Stall stall{10s};
  std::mutex _quiet_lock;  // guards _quiet_since
  std::chrono::steady_clock::time_point _quiet_since;
  testing::LocalServer local;
};

// The read time-out counts from the last byte that came, to within a second: a peer that stalls
// before its reply, or in the middle of it, is given up on when the time-out has passed since
// its last byte, however fast the bytes came before; one that keeps sending is never given up on.
TEST_F(StallingPeerTest, ReadTimeoutCountsFromTheLastByteToWithinASecond) {
  constexpr auto READ_TIMEOUT = 1s;
  // A type the server does not compress: a compressor would hold the bytes back.
  constexpr const char* UNCOMPRESSED = "application/octet-stream";
  local.server().Get("/before-reply", [this](const httplib::Request&, httplib::Response& response) {
    // Nothing has been sent yet, so the silence is counted from the moment the request reached the
    // handler.
    note_quiet();
    stall.hold();
    response.set_content("late", "text/plain");
  });
  // Steady for longer than libcurl's own speed check looks back (5 s), then silent.
  constexpr int STEADY_CHUNKS = 22;
  constexpr auto STEADY_PACE = 250ms;
  local.server().Get("/mid-reply", [=, this](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider(UNCOMPRESSED, [=, this](std::size_t offset, httplib::DataSink& sink) {
      // The offset is the number of bytes sent so far: after 22 chunks of 1024, at 22528, the peer
      // goes quiet in mid-reply, with the end of the body still unsent.
      if (offset >= STEADY_CHUNKS * 1024) {
        stall.hold();
        sink.done();
        return true;
      }
      // No pause before the first chunk, so 22 chunks take 21 pauses of 250 ms, 5.25 s in all,
      // just over the 5 s that the speed check looks back.
      if (offset > 0) std::this_thread::sleep_for(STEADY_PACE);
      const bool written = sink.write(std::string(1024, 'x').data(), 1024);
      // Noted after each chunk, so the moment kept is that of the last one.
      note_quiet();
      return written;
    });
  });
  local.server().Get("/trickle", [=](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider(UNCOMPRESSED, [=](std::size_t offset, httplib::DataSink& sink) {
      // Six bytes at 250 ms apart take 1.5 s, longer than the 1 s read time-out, so a time-out
      // that counted from the start of the reply would fail this request.
      if (offset >= 6) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(READ_TIMEOUT / 4);  // the peer's own pace, well within the time-out
      return sink.write("t", 1);
    });
  });
  local.start();
  // The 60 s total is well beyond every exchange here. It ends in the same TIMEOUT kind, so it
  // must not be the one that fires first.
  HttpClient client({.timeouts = {.connect = 1s, .read = READ_TIMEOUT, .total = 60s}});

  for (const char* path : {"/before-reply", "/mid-reply"}) {
    SCOPED_TRACE(path);
    const HttpError error = failure_of(client, {.url = local.origin() + path});
    // Read right after the failure, while the handler is still held: the hold lasts up to 10 s,
    // beyond the 2 s allowed below, so the peer cannot speak up in between.
    const auto silent_for = std::chrono::steady_clock::now() - quiet_since();
    EXPECT_EQ(error.kind(), FailureKind::TIMEOUT);
    EXPECT_GE(silent_for, READ_TIMEOUT - 100ms);  // the server notes its moment just after the client's
    EXPECT_LT(silent_for, READ_TIMEOUT + 1s);
  }
  EXPECT_EQ(client.send({.url = local.origin() + "/trickle"}).body, "tttttt");
}

TEST_F(HttpClientTest, RefusedConnectionKeepsTheSystemsErrorNumber) {
  // Bound but not listening, so the connection is refused at once and nobody else can be listening
  // on that port.
  const SilentSocket closed(false);
  HttpClient client;
  const HttpError error = failure_of(client, {.url = closed.url()});
  EXPECT_EQ(error.kind(), FailureKind::CONNECTION);
  EXPECT_EQ(error.os_error(), ECONNREFUSED);
}

TEST_F(HttpClientTest, ReplyBeyondTheSizeBoundIsRefusedWithOrWithoutItsLength) {
  const std::string big(4096, 'x');
  local.server().Get(
      "/sized", [&](const httplib::Request&, httplib::Response& response) { response.set_content(big, "text/plain"); });
  // Chunked replies announce no length, so the client has to count as the data comes: the third
  // piece of 512 bytes goes past the bound of 1024. For /sized the length of 4096 is known from
  // the header.
  local.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/plain", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= big.size()) {
        sink.done();
        return true;
      }
      return sink.write(big.data() + offset, 512);
    });
  });
  local.server().Get("/small", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(1024, 'y'), "text/plain");
  });
  local.start();
  HttpClient client({.max_reply_bytes = 1024});
  for (const char* path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(failure_of(client, {.url = local.origin() + path}).kind(), FailureKind::REPLY_TOO_LARGE);
  }
  EXPECT_EQ(client.send({.url = local.origin() + "/small"}).body.size(), 1024u);  // the bound itself passes
}

TEST(HttpClient, UnknownHostIsANameResolutionFailure) {
  HttpClient client({.timeouts = {.connect = 5s, .read = 5s, .total = 10s}});
  const HttpError error = failure_of(client, {.url = "https://stand-test.invalid/"});  // RFC 6761: never resolves
  EXPECT_EQ(error.kind(), FailureKind::NAME_RESOLUTION);
  EXPECT_THAT(error.what(), HasSubstr("stand-test.invalid"));
}

TEST(HttpClient, PlainHttpOnlyToThisComputer) {
  for (const char* url : {"https://sheets.googleapis.com/v4", "http://127.0.0.1:8080/", "http://127.1.2.3/",
                          "http://localhost:9/token", "http://[::1]:9/"}) {
    EXPECT_NO_THROW(require_secure_url(url)) << url;
  }
  // Names that merely begin with a loopback address or with localhost must fail, so a prefix
  // comparison would not do. Private addresses fail too, as does a loopback address under a scheme
  // other than HTTP.
  for (const char* url : {"http://sheets.googleapis.com/", "http://10.0.0.1/", "http://127.0.0.1.example.com/",
                          "http://localhost.example.com/", "ftp://127.0.0.1/", "file:///etc/passwd", "not a url"}) {
    EXPECT_THROW(require_secure_url(url), std::invalid_argument) << url;
  }
  HttpClient client;
  EXPECT_THROW(client.send({.url = "http://192.0.2.1/"}), std::invalid_argument);  // refused before connecting
}

TEST(HttpClient, PercentEncodingLeavesOnlyUnreservedCharacters) {
  // Encoding goes byte by byte: a Cyrillic letter is two bytes in UTF-8 and gives two escapes, Р
  // becoming %D0%A0. A percent sign is itself escaped to %25, so text already encoded would be
  // encoded again.
  const std::pair<const char*, const char*> rows[] = {
      {"A-z_0.9~", "A-z_0.9~"},
      {"'Результати'!A1:H1", "%27%D0%A0%D0%B5%D0%B7%D1%83%D0%BB%D1%8C%D1%82%D0%B0%D1%82%D0%B8%27%21A1%3AH1"},
      {"a b/c?d#e&f=g%", "a%20b%2Fc%3Fd%23e%26f%3Dg%25"},
  };
  for (const auto& [text, encoded] : rows) EXPECT_EQ(percent_encode(text), encoded) << text;
}

// A TLS peer with a certificate of the test authority, which the client trusts only when told.
class HttpsClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<testing::LocalServer> serve(const testing::IssuedCertificate& issued) {
    auto local = std::make_unique<testing::LocalServer>(
        std::make_unique<httplib::SSLServer>(issued.certificate.get(), issued.key.get()), "https");
    local->server().Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("secure", "text/plain");
    });
    local->start();
    return local;
  }

  // Declared before authority_file, whose initialiser uses it: members are built in the order they
  // are declared.
  testing::TempDir dir;
  testing::TestAuthority authority;
  std::filesystem::path authority_file = dir / "authority.pem";
  void SetUp() override { authority.write_certificate(authority_file); }
};

TEST_F(HttpsClientTest, CertificateOfATrustedAuthorityIsAccepted) {
  // Issued for both the address and the name, so it matches whichever of the two origin() puts in
  // the URL.
  const auto local = serve(authority.issue({"IP:127.0.0.1", "DNS:localhost"}));
  HttpClient client({.extra_ca_file = authority_file});
  EXPECT_EQ(client.send({.url = local->origin() + "/"}).body, "secure");
}

TEST_F(HttpsClientTest, CertificateFailuresKeepTheVerificationCode) {
  struct Row {
    const char* name;
    testing::IssuedCertificate issued;
    const char* host;
    bool trust_authority;
    long code;
  };
  const Row rows[] = {
      {"unknown authority", authority.issue({"IP:127.0.0.1"}), "127.0.0.1", false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"other address", authority.issue({"DNS:other.example"}), "127.0.0.1", true, X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"other name", authority.issue({"IP:127.0.0.1"}), "localhost", true, X509_V_ERR_HOSTNAME_MISMATCH},
      {"expired", authority.issue({"IP:127.0.0.1"}, -30, -1), "127.0.0.1", true, X509_V_ERR_CERT_HAS_EXPIRED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto local = serve(row.issued);
    HttpOptions options;
    if (row.trust_authority) options.extra_ca_file = authority_file;
    HttpClient client(options);
    // Built from the row's host and not from origin(), because the host in the URL is what the
    // certificate is matched against.
    const std::string url = "https://" + std::string(row.host) + ":" + std::to_string(local->port()) + "/";
    const HttpError error = failure_of(client, {.url = url});
    EXPECT_EQ(error.kind(), FailureKind::TLS_CERTIFICATE);
    EXPECT_EQ(error.certificate_code(), row.code);
    EXPECT_THAT(error.what(), HasSubstr("сертифікат сервера " + std::string(row.host) + " не прийнято"));
  }
}

}  // namespace
}  // namespace stand::net
