#pragma once

// A throw-away PostgreSQL server for one test program or benchmark, through scripts/lab-server:
// started in a temporary folder on a free loopback port with password authentication, stopped
// when this object goes, and by the script itself should this process die first.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "stand/config/config.h"
#include "stand/results/storage.h"

namespace stand::testing {

class LabServer {
 public:
  enum class Encryption { NONE, TLS_ONLY };

  // TLS_ONLY: a server that takes TLS alone, under a certificate for localhost and 127.0.0.1 from
  // a CA of its own (`ca_file`).
  explicit LabServer(std::filesystem::path script, Encryption encryption = Encryption::NONE)
      : _script(std::move(script)) {
    const auto values = parse(run(fmt::format("'{}' start --owner {}{}", _script.string(), ::getpid(),
                                              encryption == Encryption::TLS_ONLY ? " --tls" : "")));
    if (encryption == Encryption::TLS_ONLY) ca_file = values.at("LAB_CA_FILE");
    _folder = values.at("LAB_FOLDER");
    port = std::stoi(values.at("LAB_PORT"));
    user = values.at("LAB_USER");
    dbname = values.at("LAB_DBNAME");
    password_file = values.at("LAB_PASSWORD_FILE");
  }
  ~LabServer() { std::system(fmt::format("'{}' stop '{}'", _script.string(), _folder.string()).c_str()); }
  LabServer(const LabServer&) = delete;
  LabServer& operator=(const LabServer&) = delete;

  // The server at once, as a crash would end it; and started again on the same port.
  void kill() { run(fmt::format("'{}' kill '{}'", _script.string(), _folder.string())); }
  void restart() { run(fmt::format("'{}' restart '{}'", _script.string(), _folder.string())); }

  // The settings of a stand that writes into `schema` of this server, without TLS on loopback.
  LabDatabase settings(const std::string& schema) const {
    return LabDatabase{.host = "127.0.0.1",
                       .port = port,
                       .dbname = dbname,
                       .user = user,
                       .password_file = password_file.string(),
                       .sslmode = "disable",
                       .schema = schema};
  }
  // A schema of its own for each test, so that tests share the server and nothing else.
  static std::string fresh_schema() { return "t" + new_sync_id().substr(0, 16); }

  int port = 0;
  std::string user;
  std::string dbname;
  std::filesystem::path password_file;
  std::filesystem::path ca_file;  // TLS_ONLY's

 private:
  static std::string run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::string out;
    std::array<char, 256> buffer;
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
    if (::pclose(pipe) != 0) throw std::runtime_error(command + " failed: " + out);
    return out;
  }

  static std::map<std::string, std::string> parse(const std::string& lines) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < lines.size()) {
      const auto end = lines.find('\n', start);
      const std::string line = lines.substr(start, end - start);
      if (const auto equals = line.find('='); equals != std::string::npos)
        values[line.substr(0, equals)] = line.substr(equals + 1);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return values;
  }

  const std::filesystem::path _script;
  std::filesystem::path _folder;
};

}  // namespace stand::testing
