#pragma once

// A local remote-assistance bridge: it enrols a device, answers its polls as paired or not,
// hands over the command entries a test gives it, acknowledges every result it receives and
// takes the close request. Each path can also be told what to answer next: any status, a
// redirect, a reply that hangs until released, an oversized or malformed body, or any JSON.
// Plain HTTP, or HTTPS with a certificate the test issues.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/test_pki.h"

namespace stand::testing {

class LocalServer;

struct BridgeRequest {
  std::string path;
  std::string authorization;  // the header's value; empty when absent
  std::string user_agent;
  std::string content_type;
  std::string body;

  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
};

// One scripted answer.
struct BridgeAnswer {
  int status = 200;
  std::string body;
  std::string location;  // for a redirect
  bool hang = false;     // holds the reply until `release`, or for a minute at most

  static BridgeAnswer json(const nlohmann::ordered_json& value) { return {.body = value.dump()}; }
  static BridgeAnswer with_status(int status) { return {.status = status, .body = "{}"}; }
  static BridgeAnswer redirect(std::string to) { return {.status = 302, .body = "{}", .location = std::move(to)}; }
  static BridgeAnswer raw(std::string body) { return {.body = std::move(body)}; }
  static BridgeAnswer hanging() { return {.hang = true}; }
};

class FakeBridge {
 public:
  static constexpr const char* SESSION = "sess-0001";
  static constexpr const char* CODE = "K7Q2-9XZ";
  static constexpr const char* TOKEN = "tok_5f2b9c1e-Remote";

  // Serves at once: plain HTTP, or HTTPS with `certificate`.
  explicit FakeBridge(const IssuedCertificate* certificate = nullptr);
  ~FakeBridge();
  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  std::string origin() const;
  int port() const;

  // The next answers for `path`, before the normal ones.
  void script(const std::string& path, BridgeAnswer answer);
  // Command entries for the next normal poll reply.
  void send_commands(const nlohmann::ordered_json& entries);
  void set_paired(bool paired);
  // Runs on the server's thread while each poll is answered (a test moves its clock there).
  void on_poll(std::function<void()> action);
  // Ends every hanging reply, now and from now on.
  void release();

  std::vector<BridgeRequest> requests() const;
  std::vector<BridgeRequest> requests_to(const std::string& path) const;
  int count(const std::string& path) const;
  // Every result the device sent, in the order received (repeats included).
  std::vector<nlohmann::ordered_json> results() const;

 private:
  // The answer for one request, recorded first.
  BridgeAnswer _answer(BridgeRequest request);
  nlohmann::ordered_json _normal_reply(const BridgeRequest& request);

  mutable std::mutex _lock;  // guards everything below
  std::condition_variable _released_changed;
  std::map<std::string, std::deque<BridgeAnswer>> _scripts;
  std::vector<BridgeRequest> _requests;
  nlohmann::ordered_json _commands = nlohmann::ordered_json::array();
  std::vector<nlohmann::ordered_json> _results;
  bool _paired = false;
  std::string _token = TOKEN;  // the one handed out at the latest enrolment
  std::function<void()> _on_poll;
  bool _released = false;

  std::unique_ptr<LocalServer> _server;
};

}  // namespace stand::testing
