#include "stand/upload/lab_link.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <cerrno>

#include "stand/util/files.h"
#include "stand/util/logging.h"

namespace stand {
namespace {

using Clock = std::chrono::steady_clock;

// The server's words on one line: libpq ends its messages with a line break and pads "FATAL:  ".
std::string one_line(std::string_view message) {
  std::string line;
  for (const char c : message) {
    const char shown = (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    if (shown == ' ' && (line.empty() || line.back() == ' ')) continue;
    line += shown;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// No text leaves with the password in it, whatever a server or a library chose to repeat.
std::string without(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "***");
  return text;
}

// The first line of the password file, without its line break.
std::string read_password(const std::filesystem::path& file) {
  std::string content = files::read_all(file);
  if (const auto end = content.find_first_of("\r\n"); end != std::string::npos) content.resize(end);
  return content;
}

// The server's notices ("schema … already exists, skipping") into the log, not onto standard error.
void log_notice(void*, const char* message) { logging::get("lab")->debug("сервер: {}", one_line(message)); }

}  // namespace

LabError::LabError(std::string_view reason) : std::runtime_error(fmt::format("{}{}", LAB_UNREACHABLE, reason)) {}

std::filesystem::path lab_password_file(const Config& config) {
  if (!config.lab_database || config.lab_database->password_file.empty()) return {};
  return config.resolve_file(config.lab_database->password_file);
}

std::string lab_number(double value) { return fmt::format("{}", value); }

LabValue lab_number(const std::optional<double>& value) {
  if (!value) return std::nullopt;
  return lab_number(*value);
}

struct LabLink::Connection {
  explicit Connection(PGconn* raw_) : raw(raw_) {}
  ~Connection() { PQfinish(raw); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits until the socket is ready for `events` or `deadline` passes; false at the deadline.
  bool wait(short events, Clock::time_point deadline) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd socket{PQsocket(raw), events, 0};
      const int ready = ::poll(&socket, 1, static_cast<int>(left.count()));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return true;  // the next libpq call reports what is wrong
    }
  }

  std::string message() const { return one_line(PQerrorMessage(raw)); }

  PGconn* raw;
};

LabLink::LabLink(LabDatabase settings, std::filesystem::path password_file)
    : _settings(std::move(settings)), _password_file(std::move(password_file)) {}

LabLink::~LabLink() = default;

bool LabLink::connected() const { return _connection != nullptr; }

void LabLink::disconnect() { _connection.reset(); }

void LabLink::drop_if_stale() {
  if (!_connection) return;
  try {
    query("SELECT 1");
  } catch (const LabError&) {
    // Closed already; the next call tells whether a new connection fares better.
  }
}

void LabLink::_fail(std::string reason) {
  disconnect();
  throw LabError(without(std::move(reason), _password));
}

// A non-blocking connect under our own deadline: libpq's connect_timeout counts per address
// and not the TLS handshake.
void LabLink::_connect() {
  _password.clear();
  if (!_password_file.empty()) {
    try {
      _password = read_password(_password_file);
    } catch (const std::exception& failure) {
      _fail(files::failure_words("не прочитано файл пароля", failure, _password_file));
    }
  }
  const std::string port = std::to_string(_settings.port);
  const std::string timeout = std::to_string(CONNECT_TIMEOUT.count());
  const std::string options =
      fmt::format("-c statement_timeout={}", std::chrono::milliseconds(STATEMENT_TIMEOUT).count());
  std::vector<const char*> keys = {
      "host", "port", "dbname", "user", "sslmode", "connect_timeout", "options", "application_name", "client_encoding"};
  std::vector<const char*> values = {_settings.host.c_str(),
                                     port.c_str(),
                                     _settings.dbname.c_str(),
                                     _settings.user.c_str(),
                                     _settings.sslmode.c_str(),
                                     timeout.c_str(),
                                     options.c_str(),
                                     "stand",
                                     "UTF8"};
  if (!_password.empty()) {
    keys.push_back("password");
    values.push_back(_password.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  if (raw == nullptr) _fail("бракує памʼяті для зʼєднання");
  _connection = std::make_unique<Connection>(raw);
  if (PQstatus(raw) == CONNECTION_BAD) _fail(_connection->message());
  PQsetNoticeProcessor(raw, log_notice, nullptr);
  const auto deadline = Clock::now() + CONNECT_TIMEOUT;
  for (PostgresPollingStatusType state = PGRES_POLLING_WRITING; state != PGRES_POLLING_OK;) {
    if (state == PGRES_POLLING_FAILED) _fail(_connection->message());
    const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (!_connection->wait(events, deadline))
      _fail(fmt::format("сервер {}:{} не відповів за {} с", _settings.host, _settings.port, CONNECT_TIMEOUT.count()));
    state = PQconnectPoll(raw);
  }
  // Sending never blocks either: a long statement goes out under the same deadline as its reply.
  if (PQsetnonblocking(raw, 1) != 0) _fail(_connection->message());
}

std::vector<LabRow> LabLink::query(const std::string& sql, const std::vector<LabValue>& values) {
  if (!_connection) _connect();
  PGconn* raw = _connection->raw;
  std::vector<const char*> texts;
  texts.reserve(values.size());
  for (const LabValue& value : values) texts.push_back(value ? value->c_str() : nullptr);
  if (PQsendQueryParams(raw, sql.c_str(), static_cast<int>(texts.size()), nullptr, texts.data(), nullptr, nullptr, 0) !=
      1)
    _fail(_connection->message());
  const auto deadline = Clock::now() + REPLY_WAIT;
  const auto silent = [&] { _fail(fmt::format("сервер не відповів за {} с", REPLY_WAIT.count())); };
  for (int left = PQflush(raw); left != 0; left = PQflush(raw)) {
    if (left < 0) _fail(_connection->message());
    if (!_connection->wait(POLLOUT | POLLIN, deadline)) silent();
    if (PQconsumeInput(raw) != 1) _fail(_connection->message());
  }
  std::vector<LabRow> rows;
  for (;;) {
    while (PQisBusy(raw) == 1) {
      if (!_connection->wait(POLLIN, deadline)) silent();
      if (PQconsumeInput(raw) != 1) _fail(_connection->message());
    }
    PGresult* result = PQgetResult(raw);
    if (result == nullptr) break;
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      std::string reason = one_line(PQresultErrorMessage(result));
      PQclear(result);
      _fail(reason.empty() ? _connection->message() : std::move(reason));
    }
    for (int row = 0; row < PQntuples(result); ++row) {
      LabRow read;
      for (int column = 0; column < PQnfields(result); ++column) {
        if (PQgetisnull(result, row, column) == 1)
          read.emplace_back();
        else
          read.emplace_back(PQgetvalue(result, row, column));
      }
      rows.push_back(std::move(read));
    }
    PQclear(result);
  }
  return rows;
}

std::string LabLink::identifier(std::string_view name) {
  if (!_connection) _connect();
  char* quoted = PQescapeIdentifier(_connection->raw, name.data(), name.size());
  if (quoted == nullptr) _fail(_connection->message());
  std::string text(quoted);
  PQfreemem(quoted);
  return text;
}

}  // namespace stand
