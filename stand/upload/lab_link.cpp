/*
 * Runs SQL on the lab's PostgreSQL server through libpq's non-blocking calls, polling the socket
 * against deadlines of its own. query and identifier connect on demand, and their failures go
 * through _fail, which closes the connection, masks the password and picks the exception type from
 * the SQLSTATE. Parameters and results travel as text, with an absent LabValue for NULL; the lab_
 * helpers convert numbers and arrays. A LabLink has one connection and takes no lock, so threads
 * sharing it must take turns, as LabHistory arranges with its mutex.
 */
#include "stand/upload/lab_link.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "stand/util/files.h"
#include "stand/util/logging.h"
#include "stand/util/text.h"

namespace stand {
namespace {

using Clock = std::chrono::steady_clock;

// The server's words on one line: libpq ends its messages with a line break and pads "FATAL:  ".
std::string one_line(std::string_view message) {
  std::string line;
  for (const char c : message) {
    const char shown = (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    // Drops leading blanks and squeezes runs of them: "FATAL:  no entry\n" becomes "FATAL: no
    // entry " here, and the loop after this one trims the end.
    if (shown == ' ' && (line.empty() || line.back() == ' ')) continue;
    line += shown;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// No text leaves with the password in it, whatever a server or a library chose to repeat.
std::string without(std::string text, const std::string& secret) {
  // An empty secret would match at every position, and the loop below would keep inserting stars
  // without end.
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "***");
  return text;
}

// What the lab must do about a refusal with the server's code `sqlstate`; absent for what may pass
// by itself (a connection lost, a server starting or shutting down, a statement timed out).
std::optional<std::string> lab_action(std::string_view sqlstate, const LabDatabase& settings) {
  // The exact codes are tested before the general "42" prefix further down, which would otherwise
  // swallow 42501 and 42939.
  if (sqlstate == "42501")
    return fmt::format("користувач «{}» не має прав на схему «{}» або її таблиці; надайте йому права на запис у них",
                       settings.user, settings.schema);
  if (sqlstate == "42939")
    return fmt::format("назву схеми «{}» сервер лишає для себе; виберіть іншу в lab_database.schema", settings.schema);
  if (sqlstate == "3D000")
    return fmt::format("на сервері немає бази «{}»; створіть її або виправте lab_database.dbname", settings.dbname);
  if (sqlstate == "25006") return std::string("сервер приймає лише читання; увімкніть на ньому запис");
  if (sqlstate == "53100") return std::string("на сервері лабораторії скінчилося місце на диску; звільніть його");
  // A column, a table, a type or a key that the stand's statements need is not what it should be.
  if (sqlstate.starts_with("42"))
    return fmt::format(
        "таблиці схеми «{}» не такі, як потрібні стенду (бракує стовпця, ключа або таблиці); виправте їх або "
        "виберіть у lab_database.schema нову схему, і стенд створить свої",
        settings.schema);
  return std::nullopt;
}

// The first line of the password file, without its line break.
std::string read_password(const std::filesystem::path& file) {
  std::string content = files::read_all(file);
  // Looking for either character handles both line endings: "abc\r\n" gives "abc". A file without
  // a line break is taken whole, and blanks are kept as part of the password.
  if (const auto end = content.find_first_of("\r\n"); end != std::string::npos) content.resize(end);
  return content;
}

// As libpq warns of its own password file: a password that every user of the computer can read
// is no secret. Whether it warned.
bool warn_if_others_read(const std::filesystem::path& file) {
  using std::filesystem::perms;
  std::error_code failure;
  const perms granted = std::filesystem::status(file, failure).permissions();
  // Any group or other permission bit is enough: mode 0640 warns and 0600 does not. If the status
  // cannot be read, nothing is logged and the caller may check again later.
  if (failure || (granted & (perms::group_all | perms::others_all)) == perms::none) return false;
  logging::get("lab")->warn(
      "файл пароля лабораторної бази {} можуть читати інші користувачі цього компʼютера; лишіть права лише "
      "власнику (chmod 600)",
      strings::utf8(file));
  return true;
}

// The server's notices ("schema … already exists, skipping") into the log, not onto standard error.
void log_notice(void*, const char* message) { logging::get("lab")->debug("сервер: {}", one_line(message)); }

}  // namespace

// Delegates to the three-string constructor, which stores its texts as given, so what() carries
// the prefix while the kept reason stays bare.
LabError::LabError(std::string_view reason, std::string sqlstate)
    : LabError(fmt::format("{}{}", LAB_UNREACHABLE, reason), std::string(reason), std::move(sqlstate)) {}

LabError::LabError(std::string what, std::string reason, std::string sqlstate)
    : std::runtime_error(std::move(what)), _reason(std::move(reason)), _sqlstate(std::move(sqlstate)) {}

LabNeedsPerson::LabNeedsPerson(std::string_view action, std::string_view reason, std::string sqlstate)
    : LabError(reason.empty() ? fmt::format("{}{}", LAB_NEEDS_PERSON, action)
                              : fmt::format("{}{} (сервер: {})", LAB_NEEDS_PERSON, action, reason),
               std::string(reason), std::move(sqlstate)) {}

LabValuesRefused::LabValuesRefused(std::string_view reason, std::string sqlstate)
    : LabError(fmt::format("лабораторна база не прийняла дані: {}", reason), std::string(reason), std::move(sqlstate)) {
}

// An empty path means that no password file is configured, and _connect then reads none.
std::filesystem::path lab_password_file(const Config& config) {
  if (!config.lab_database || config.lab_database->password_file.empty()) return {};
  return config.resolve_file(config.lab_database->password_file);
}

// Throws std::bad_optional_access when the configuration has no lab database, so callers check
// first, as lab_history_of does.
LabDatabase lab_connection(const Config& config) {
  LabDatabase settings = config.lab_database.value();
  if (!settings.sslrootcert.empty()) settings.sslrootcert = config.resolve_file(settings.sslrootcert).string();
  return settings;
}

// fmt writes the shortest decimal that reads back as the same double, so 0.1 is sent as "0.1" and
// loses nothing. The decimal point does not depend on the locale.
std::string lab_number(double value) { return fmt::format("{}", value); }

LabValue lab_number(const std::optional<double>& value) {
  if (!value) return std::nullopt;
  return lab_number(*value);
}

// Builds a PostgreSQL array literal to be passed as one parameter. Present elements are always
// quoted, which keeps an empty text or the word NULL apart from a real null: the elements x,
// absent and empty give {"x",NULL,""}. No elements give {}.
std::string lab_array(const std::vector<LabValue>& elements) {
  std::string literal = "{";
  for (const LabValue& element : elements) {
    // Anything beyond the opening brace means an element was already written, since even an empty
    // one adds two quotes.
    if (literal.size() > 1) literal += ',';
    if (!element) {
      literal += "NULL";
      continue;
    }
    literal += '"';
    for (const char c : *element) {
      // Inside quotes only these two characters are special; commas and braces can stay as they
      // are.
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  return literal + "}";
}

namespace {

template <typename Number>
Number number_of(const LabValue& value) {
  // from_chars leaves its target alone when it cannot convert, so NULL and text that is no number
  // both read as 0. Callers that must tell NULL from 0 test the value first, as optional_number
  // does.
  Number read{};
  if (value) std::from_chars(value->data(), value->data() + value->size(), read);
  return read;
}

}  // namespace

double lab_double(const LabValue& value) { return number_of<double>(value); }
std::int64_t lab_integer(const LabValue& value) { return number_of<std::int64_t>(value); }

// Owns the PGconn and closes it on destruction. Copying is deleted because two owners would finish
// the same connection twice.
struct LabLink::Connection {
  explicit Connection(PGconn* raw_) : raw(raw_) {}
  ~Connection() { PQfinish(raw); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits until the socket is ready for `events` or `deadline` passes; false at the deadline.
  bool wait(short events, Clock::time_point deadline) const {
    for (;;) {
      // Recomputed on each pass, so an interrupted poll does not extend the deadline. Rounding up
      // matters at the end: 0.4 ms left becomes 1, whereas rounding down would report the timeout
      // early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      // The descriptor is asked for anew because libpq may change sockets while it is connecting,
      // for instance when it tries the next address.
      pollfd socket{PQsocket(raw), events, 0};
      const int ready = ::poll(&socket, 1, static_cast<int>(left.count()));
      // Poll also returns a positive count for a hang-up or a socket error, which the libpq call
      // that follows then reports.
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return true;  // the next libpq call reports what is wrong
    }
  }

  std::string message() const { return one_line(PQerrorMessage(raw)); }

  PGconn* raw;
};

LabLink::LabLink(LabDatabase settings, std::filesystem::path password_file)
    : _settings(std::move(settings)), _password_file(std::move(password_file)) {}

// Defined here, where Connection is a complete type, as destroying the connection requires.
LabLink::~LabLink() = default;

bool LabLink::connected() const { return _connection != nullptr; }

void LabLink::disconnect() { _connection.reset(); }

// A connection cut while idle usually shows only when something is sent, so this spends one round
// trip on a probe. On failure _fail has already closed the connection, and the next query or
// identifier opens another. Without a connection it does nothing and opens none.
void LabLink::drop_if_stale() {
  if (!_connection) return;
  try {
    query("SELECT 1");
  } catch (const LabError&) {
    // Closed already; the next call tells whether a new connection fares better.
  }
}

// Ends in a throw on every path, and callers rely on that by using the connection right after
// their checks. The reason is taken by value because disconnect frees the libpq buffers it may
// have come from. Closing the connection also makes the server roll back any open transaction.
void LabLink::_fail(std::string reason, std::string sqlstate) {
  disconnect();
  reason = without(std::move(reason), _password);
  // Class 22 (data exception) and 23 (integrity constraint): the values, not the stand or the lab.
  if (sqlstate.starts_with("22") || sqlstate.starts_with("23")) throw LabValuesRefused(reason, std::move(sqlstate));
  // Reached once value errors are ruled out: 23505 has already become LabValuesRefused, 42501
  // becomes LabNeedsPerson here, and 57014, a cancelled statement, falls through to the plain
  // LabError. Failures on the client's side have an empty code and end there too.
  if (auto action = lab_action(sqlstate, _settings)) throw LabNeedsPerson(*action, reason, std::move(sqlstate));
  throw LabError(reason, std::move(sqlstate));
}

// A non-blocking connect under our own deadline: libpq's connect_timeout counts per address
// and not the TLS handshake.
void LabLink::_connect() {
  // The file is read again for each new connection, so a changed password takes effect without a
  // restart.
  _password.clear();
  if (!_password_file.empty()) {
    try {
      _password = read_password(_password_file);
    } catch (const std::exception& failure) {
      _fail(files::failure_words("не прочитано файл пароля", failure, _password_file));
    }
    // Once the warning is given the file is not checked again; until then each connect looks anew.
    if (!_warned_of_readers) _warned_of_readers = warn_if_others_read(_password_file);
  }
  const std::string port = std::to_string(_settings.port);
  const std::string timeout = std::to_string(CONNECT_TIMEOUT.count());
  // The server reads a bare statement_timeout as milliseconds, so a limit of 30 s has to be
  // written as 30000.
  const std::string options =
      fmt::format("-c statement_timeout={}", std::chrono::milliseconds(STATEMENT_TIMEOUT).count());
  // keys and values run in parallel and both end in a null pointer, so an entry must be added to
  // both at the same place. The pointers borrow from settings and from the local strings above,
  // which have to live until PQconnectStartParams returns.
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
  if (!_settings.sslrootcert.empty()) {
    keys.push_back("sslrootcert");
    values.push_back(_settings.sslrootcert.c_str());
  }
  // When the key is left out, libpq falls back on its own sources, such as PGPASSWORD or its
  // password file.
  if (!_password.empty()) {
    keys.push_back("password");
    values.push_back(_password.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The final 0 keeps libpq from expanding dbname as a connection string.
  PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  if (raw == nullptr) _fail("бракує памʼяті для зʼєднання");
  // Owned from here on, so that _fail releases it in the steps below. Null was handled before
  // this, as there is no connection to ask for a message then.
  _connection = std::make_unique<Connection>(raw);
  if (PQstatus(raw) == CONNECTION_BAD) _fail(_connection->message());
  PQsetNoticeProcessor(raw, log_notice, nullptr);
  const auto deadline = Clock::now() + CONNECT_TIMEOUT;
  // libpq asks callers to begin as if the last poll had returned PGRES_POLLING_WRITING. The
  // deadline is set once outside the loop and so covers all addresses, the TLS handshake and the
  // login together.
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
  // The pointers borrow from values. A null pointer is sent as SQL NULL, while an empty string
  // stays an empty string.
  for (const LabValue& value : values) texts.push_back(value ? value->c_str() : nullptr);
  // No parameter types are given, so the server infers them; this is why statements cast where the
  // context is not enough, as in "$1::text IS NULL". The last argument asks for results as text,
  // which the row loop below depends on.
  if (PQsendQueryParams(raw, sql.c_str(), static_cast<int>(texts.size()), nullptr, texts.data(), nullptr, nullptr, 0) !=
      1)
    _fail(_connection->message());
  // One deadline for sending and for the whole reply, not for each wait.
  const auto deadline = Clock::now() + REPLY_WAIT;
  const auto silent = [&] { _fail(fmt::format("сервер не відповів за {} с", REPLY_WAIT.count())); };
  // PQflush returns 1 while data is still queued and -1 on failure. Input is awaited and consumed
  // as well, because a server blocked on its own output may stop reading ours, and both sides
  // would then wait for each other.
  for (int left = PQflush(raw); left != 0; left = PQflush(raw)) {
    if (left < 0) _fail(_connection->message());
    if (!_connection->wait(POLLOUT | POLLIN, deadline)) silent();
    if (PQconsumeInput(raw) != 1) _fail(_connection->message());
  }
  std::vector<LabRow> rows;
  for (;;) {
    // PQgetResult blocks while a result is incomplete, which would bypass the deadline, so it is
    // called only once libpq is no longer busy.
    while (PQisBusy(raw) == 1) {
      if (!_connection->wait(POLLIN, deadline)) silent();
      if (PQconsumeInput(raw) != 1) _fail(_connection->message());
    }
    PGresult* result = PQgetResult(raw);
    // Null marks the end of the statement's results. Reading up to it is required before the
    // connection accepts another query.
    if (result == nullptr) break;
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      // Message and code are copied into strings because both point into the result that PQclear
      // frees.
      std::string reason = one_line(PQresultErrorMessage(result));
      const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
      std::string sqlstate = code != nullptr ? code : "";
      PQclear(result);
      _fail(reason.empty() ? _connection->message() : std::move(reason), std::move(sqlstate));
    }
    for (int row = 0; row < PQntuples(result); ++row) {
      LabRow read;
      for (int column = 0; column < PQnfields(result); ++column) {
        // PQgetvalue returns an empty string for NULL too, so NULL has to be asked for separately.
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

// Needs a live connection because libpq quotes by that connection's encoding. The result includes
// the double quotes, and inner ones are doubled: a"b becomes "a""b".
std::string LabLink::identifier(std::string_view name) {
  if (!_connection) _connect();
  char* quoted = PQescapeIdentifier(_connection->raw, name.data(), name.size());
  if (quoted == nullptr) _fail(_connection->message());
  // Copied first, since the quoted text is libpq's allocation and must be released with PQfreemem.
  std::string text(quoted);
  PQfreemem(quoted);
  return text;
}

}  // namespace stand
