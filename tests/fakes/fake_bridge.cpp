/*
 * Answers a device's enrol, poll and close requests from a local server and records what it
 * received. A request is stored first, then gets the oldest scripted answer for its path, or else
 * passes a token check and gets the normal reply. Test thread and server threads share the queues,
 * token and records under one lock. That lock is free again while a hanging reply is held back, so
 * other requests and the test's own calls go on meanwhile.
 */
#include "fakes/fake_bridge.h"

#include <httplib.h>

#include "fakes/local_server.h"

namespace stand::testing {

using Json = nlohmann::ordered_json;

// A hanging reply ends by itself after this, released or not, so that no test can hang on it.
constexpr std::chrono::seconds LONGEST_HANG{60};

// Without a certificate the server speaks plain HTTP. The routes are set up before the server
// starts, so the first request already finds them.
FakeBridge::FakeBridge(const IssuedCertificate* certificate)
    : _server(certificate ? std::make_unique<LocalServer>(std::make_unique<httplib::SSLServer>(
                                                              certificate->certificate.get(), certificate->key.get()),
                                                          "https")
                          : std::make_unique<LocalServer>()) {
  _server->server().set_payload_max_length(8 << 20);  // the device's bound is tested, not ours
  for (const char* path : {"/api/enrol", "/api/device/poll", "/api/device/close"}) {
    _server->server().Post(path, [this](const httplib::Request& request, httplib::Response& response) {
      // `_answer` takes and drops the lock itself; holding it here as well would deadlock, as the
      // mutex is not recursive.
      const BridgeAnswer answer = _answer({.path = request.path,
                                           .authorization = request.get_header_value("Authorization"),
                                           .user_agent = request.get_header_value("User-Agent"),
                                           .content_type = request.get_header_value("Content-Type"),
                                           .body = request.body});
      if (answer.hang) {
        std::unique_lock lock(_lock);
        // The wait gives up the lock while it sleeps. `_released` is never set back, so after one
        // `release` later hanging answers go out at once. After the time limit the reply is sent
        // all the same.
        _released_changed.wait_for(lock, LONGEST_HANG, [this] { return _released; });
      }
      response.status = answer.status;
      if (!answer.location.empty()) response.set_header("Location", answer.location);
      response.set_content(answer.body, "application/json");
    });
  }
  _server->start();
}

FakeBridge::~FakeBridge() {
  // Released before the stop, so that a handler holding a reply can finish instead of sitting out
  // its wait.
  release();
  _server->stop();
}

std::string FakeBridge::origin() const { return _server->origin(); }
int FakeBridge::port() const { return _server->port(); }

void FakeBridge::script(const std::string& path, BridgeAnswer answer) {
  std::lock_guard lock(_lock);
  _scripts[path].push_back(std::move(answer));
}

void FakeBridge::send_commands(const Json& entries) {
  std::lock_guard lock(_lock);
  // Entries add up until a normal poll takes them: two calls with one entry each give a single
  // reply with both.
  for (const Json& entry : entries) _commands.push_back(entry);
}

void FakeBridge::set_paired(bool paired) {
  std::lock_guard lock(_lock);
  _paired = paired;
}

void FakeBridge::on_poll(std::function<void()> action) {
  std::lock_guard lock(_lock);
  _on_poll = std::move(action);
}

void FakeBridge::release() {
  std::lock_guard lock(_lock);
  _released = true;
  _released_changed.notify_all();
}

std::vector<BridgeRequest> FakeBridge::requests() const {
  std::lock_guard lock(_lock);
  return _requests;
}

std::vector<BridgeRequest> FakeBridge::requests_to(const std::string& path) const {
  std::vector<BridgeRequest> matching;
  // `requests()` returns a copy that lives as long as the loop, so moving out of it leaves the
  // record intact.
  for (auto& request : requests())
    if (request.path == path) matching.push_back(std::move(request));
  return matching;
}

int FakeBridge::count(const std::string& path) const { return static_cast<int>(requests_to(path).size()); }

std::vector<Json> FakeBridge::results() const {
  std::lock_guard lock(_lock);
  return _results;
}

namespace {

// The token a scripted enrolment reply hands out, so that later requests can be checked against it.
std::string issued_token(const BridgeAnswer& answer) {
  // Plain JSON: the ordered kind copies earlier members while it parses, which a scripted reply
  // nested thousands of levels deep would overflow the stack with.
  const auto reply = nlohmann::json::parse(answer.body, nullptr, false);
  // A body that does not parse gives a discarded value rather than an exception, and so ends up as
  // the empty token.
  return reply.is_object() && reply.contains("token") && reply["token"].is_string() ? reply["token"].get<std::string>()
                                                                                    : "";
}

}  // namespace

BridgeAnswer FakeBridge::_answer(BridgeRequest request) {
  std::lock_guard lock(_lock);
  _requests.push_back(request);
  // The action runs with the lock held, so it must not call back into this object's locking
  // methods, such as `script` or `requests`.
  if (request.path == "/api/device/poll" && _on_poll) _on_poll();
  auto& scripted = _scripts[request.path];
  // Scripted answers come before the token check, so they also reach a request with a wrong token.
  if (!scripted.empty()) {
    BridgeAnswer answer = std::move(scripted.front());
    scripted.pop_front();
    if (request.path == "/api/enrol") _token = issued_token(answer);
    return answer;
  }
  // Enrolment is exempt because it is where the token comes from. A refused request has already
  // been recorded, but its results are not.
  if (request.path != "/api/enrol" && request.authorization != "Bearer " + _token)
    return BridgeAnswer::with_status(401);
  return BridgeAnswer::json(_normal_reply(request));
}

// Called with the lock held. Enrolling here puts the standard token back, even after a scripted
// reply had issued another.
Json FakeBridge::_normal_reply(const BridgeRequest& request) {
  if (request.path == "/api/enrol") {
    _token = TOKEN;
    return {{"session", SESSION}, {"code", CODE}, {"token", TOKEN}};
  }
  if (request.path != "/api/device/poll") return Json::object();
  Json acked = Json::array();
  const Json body = request.json();
  for (const Json& result : body.at("results")) {
    _results.push_back(result);
    acked.push_back(result.at("id"));
  }
  // The exchange empties the queue, so an entry is handed out once. A poll answered by script or
  // with 401 does not get here and leaves the entries for a later one.
  Json reply = {
      {"acked", std::move(acked)}, {"commands", std::exchange(_commands, Json::array())}, {"paired", _paired}};
  return reply;
}

}  // namespace stand::testing
