#pragma once

// One connection to the lab's PostgreSQL database, for the thread that owns it. Every wait on the
// server is bounded: connecting by CONNECT_TIMEOUT, each statement by STATEMENT_TIMEOUT on the
// server and by REPLY_WAIT here, so that a server that is gone or hangs costs seconds, never the
// thread. Every value travels as a bound parameter; names go in through `identifier`. Any failure
// closes the connection (the next call opens a new one) and raises LabError, whose text carries
// the server's reason without the password.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "stand/config/config.h"

namespace stand {

inline constexpr std::string_view LAB_UNREACHABLE = "лабораторна база недоступна; ";

// The lab database could not be used; `what()` is "лабораторна база недоступна; {reason}".
class LabError : public std::runtime_error {
 public:
  explicit LabError(std::string_view reason);
};

// A value of a query: text as PostgreSQL reads it, or NULL.
using LabValue = std::optional<std::string>;
using LabRow = std::vector<LabValue>;

class LabLink {
 public:
  static constexpr std::chrono::seconds CONNECT_TIMEOUT{3};
  static constexpr std::chrono::seconds STATEMENT_TIMEOUT{10};
  // The server ends a statement after STATEMENT_TIMEOUT and says so; a server that says nothing
  // for this long is taken for gone.
  static constexpr std::chrono::seconds REPLY_WAIT = STATEMENT_TIMEOUT + std::chrono::seconds(2);

  // Touches neither the network nor the password file. `password_file` is resolved already;
  // empty: no password is sent.
  LabLink(LabDatabase settings, std::filesystem::path password_file);
  ~LabLink();
  LabLink(const LabLink&) = delete;
  LabLink& operator=(const LabLink&) = delete;

  // Runs one statement with its values bound, connecting first when not connected; the rows of
  // its result as texts.
  std::vector<LabRow> query(const std::string& sql, const std::vector<LabValue>& values = {});
  // `name` quoted as a PostgreSQL identifier, whatever it holds.
  std::string identifier(std::string_view name);
  bool connected() const;
  // Drops a connection that no longer answers (a server restarted since it was opened), so that
  // the next call opens a new one instead of failing on the old; one round trip when connected.
  void drop_if_stale();
  void disconnect();

 private:
  struct Connection;

  void _connect();
  [[noreturn]] void _fail(std::string reason);

  const LabDatabase _settings;
  const std::filesystem::path _password_file;
  std::string _password;  // of the current connection; kept out of every text
  std::unique_ptr<Connection> _connection;
};

// The password file of the configuration's lab database, resolved as the key file is; empty when
// it names none (or there is no lab database).
std::filesystem::path lab_password_file(const Config& config);

// A number as a bound value: the shortest text that reads back as the same double.
std::string lab_number(double value);
LabValue lab_number(const std::optional<double>& value);

}  // namespace stand
