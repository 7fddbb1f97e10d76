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
inline constexpr std::string_view LAB_NEEDS_PERSON = "лабораторна база потребує втручання: ";

// The lab database could not be used for now, and trying again may help; `what()` is
// "лабораторна база недоступна; {reason}". `sqlstate` is the server's code of the failure, empty
// when the server said none (no connection, no reply).
class LabError : public std::runtime_error {
 public:
  explicit LabError(std::string_view reason, std::string sqlstate = {});
  const std::string& sqlstate() const { return _sqlstate; }
  // The server's own words, without the text around them.
  const std::string& reason() const { return _reason; }

 protected:
  LabError(std::string what, std::string reason, std::string sqlstate);

 private:
  std::string _reason;
  std::string _sqlstate;
};

// The lab must change something before the upload can go on (rights, a table of another shape, a
// name the server keeps for itself, a full disk): `what()` says what to do, in the operator's
// words, with the server's after it (when the server said anything). Trying again is harmless and
// may find it mended.
class LabNeedsPerson : public LabError {
 public:
  LabNeedsPerson(std::string_view action, std::string_view reason, std::string sqlstate = {});
};

// The server refused the values of a statement (a text not in its encoding, a time it cannot
// read, a limit of the table): the run they came from cannot go as it is, the others can.
class LabValuesRefused : public LabError {
 public:
  LabValuesRefused(std::string_view reason, std::string sqlstate);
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
  // Closes the connection and raises the failure, as the server's code `sqlstate` classes it.
  [[noreturn]] void _fail(std::string reason, std::string sqlstate = {});

  const LabDatabase _settings;
  const std::filesystem::path _password_file;
  std::string _password;            // of the current connection; kept out of every text
  bool _warned_of_readers = false;  // the password file's rights are logged once
  std::unique_ptr<Connection> _connection;
};

// The configuration's lab database with its CA file resolved as the key file is; the
// configuration must name one.
LabDatabase lab_connection(const Config& config);

// The password file of the configuration's lab database, resolved as the key file is; empty when
// it names none (or there is no lab database).
std::filesystem::path lab_password_file(const Config& config);

// A number as a bound value: the shortest text that reads back as the same double.
std::string lab_number(double value);
LabValue lab_number(const std::optional<double>& value);
// A PostgreSQL array in its text form, every element quoted or NULL: bound as one value, never
// read as SQL.
std::string lab_array(const std::vector<LabValue>& elements);
// A number of the server's text, read whatever the program's locale; 0 for NULL.
double lab_double(const LabValue& value);
std::int64_t lab_integer(const LabValue& value);

}  // namespace stand
