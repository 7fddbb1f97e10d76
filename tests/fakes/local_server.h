#pragma once

// An HTTP(S) server of cpp-httplib on 127.0.0.1, on a port the system chooses, serving from a
// thread of its own until the object goes. Routes are set on `server()` before `start()`.

#include <httplib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace stand::testing {

class LocalServer {
 public:
  explicit LocalServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>(),
                       std::string scheme = "http")
      : _server(std::move(server)), _scheme(std::move(scheme)) {
    _server->set_tcp_nodelay(true);  // a reply's head and body go out at once, not 40 ms apart
    _port = _server->bind_to_any_port("127.0.0.1");
    if (_port <= 0) throw std::runtime_error("no local port to listen on");
  }
  ~LocalServer() { stop(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  httplib::Server& server() { return *_server; }
  int port() const { return _port; }
  std::string origin() const { return _scheme + "://127.0.0.1:" + std::to_string(_port); }

  // Serves until `stop`; returns once the server accepts connections (stop is lost before that).
  void start() {
    _thread = std::thread([this] { _server->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!_server->is_running()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the local server did not start");
      std::this_thread::yield();
    }
  }
  void stop() {
    if (!_thread.joinable()) return;
    _server->stop();
    _thread.join();
  }

 private:
  std::unique_ptr<httplib::Server> _server;
  std::string _scheme;
  int _port = 0;
  std::thread _thread;
};

}  // namespace stand::testing
