/*
 * Holds the conversation with the bridge on one thread while the desk takes commands and gives
 * results on another. The thread enrols, then polls; a reply drops acknowledged results and adds
 * new commands to _pending and _in_flight. next_command hands them out one at a time, and complete
 * turns each into a result for later polls. _lock guards these queues, the stop event ends the
 * loops and their waits, and status and code are published for the desk to read. run sends the
 * close request after the loops have ended, while it still has the token.
 */
#include "stand/remote/remote.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "stand/remote/remote_core.h"
#include "stand/util/json_read.h"
#include "stand/util/logging.h"
#include "stand/util/text.h"

namespace stand::remote {
namespace {

constexpr std::string_view THREAD_NAME = "remote-support";

// What the log gets is what the record gets: codes, fixed texts, types and numbers; never the
// token, the pairing code, a URL or a failure's own text.
std::shared_ptr<spdlog::logger> log() { return logging::get("remote"); }

// " Повтор через 5 с…", counting down to the attempt at `retry_at`.
std::string retry_text(SteadyTime retry_at, SteadyTime now) {
  // Rounded up below: 4.2 s left shows as 5, and the count stands at 1 until the attempt is due.
  const double left = std::chrono::duration<double>(retry_at - now).count();
  if (left <= 0) return " Повторна спроба…";
  return fmt::format(" Повтор через {:g} с…", std::ceil(left));
}

// The enrolment's session, code and token: 1 to 128 of A-Z, a-z, 0-9, "_" and "-".
bool is_token(const Reply& value) {
  // The type is tested first, as get_ref throws for a value that is not a string.
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return !text.empty() && text.size() <= TOKEN_CHARACTERS && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Any value but false, null, zero and an empty text, array or object.
bool truthy(const Reply& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  // empty() is false for a JSON string even without characters, so the empty text needs its own
  // comparison.
  return !value.empty() && value != "";
}

const Reply& member(const Reply& entry, const char* name) {
  const auto found = entry.find(name);
  if (found == entry.end()) throw std::invalid_argument(fmt::format("command entry without \"{}\"", name));
  return *found;
}

}  // namespace

void StopEvent::set() {
  // Changed under the lock that wait_for holds while testing the flag; otherwise a set between its
  // test and its sleep would go unnoticed until the time ran out.
  std::lock_guard lock(_lock);
  _set = true;
  _changed.notify_all();
}

bool StopEvent::is_set() const {
  std::lock_guard lock(_lock);
  return _set;
}

bool StopEvent::wait_for(Seconds duration) {
  std::unique_lock lock(_lock);
  // The predicate is tested before sleeping and after each wake-up: an event set earlier returns
  // true at once, and a spurious wake-up goes on waiting.
  return _changed.wait_for(lock, duration, [this] { return _set; });
}

RemoteCore::RemoteCore(std::shared_ptr<SupportRecorder> recorder, RemoteOptions options)
    : _recorder(std::move(recorder)),
      _options([&] {
        // Checked while _options is initialised. It is declared before _http, so a bad endpoint or
        // mode throws before the HTTP client is built.
        options.endpoint = checked_endpoint(options.endpoint, options.allow_local);
        if (options.mode != "hardware" && options.mode != "simulation")
          throw std::invalid_argument("unknown support mode");
        return std::move(options);
      }()),
      _http(net::HttpOptions{.timeouts = _options.timeouts,
                             .max_reply_bytes = _options.max_body,
                             .extra_ca_file = _options.extra_ca_file}) {}

Reply RemoteCore::request(std::string_view path, const Json& body) {
  std::string text = request_text(body);
  if (text.size() > _options.max_body) throw std::invalid_argument("diagnostic report too large");
  net::Request request{.method = net::Method::POST,
                       .url = _options.endpoint + std::string(path),
                       .headers = {{"Content-Type", "application/json"}, {"User-Agent", user_agent()}},
                       .body = std::move(text)};
  // Empty until enrolment succeeds, so the enrolment request goes out without this header.
  if (!_token.empty()) request.headers.emplace_back("Authorization", "Bearer " + _token);
  net::Response response;
  try {
    response = _http.send(request);
  } catch (const net::HttpError& failure) {
    // Reported as an unusable reply, like the one below; other HTTP failures pass on unchanged.
    if (failure.kind() == net::FailureKind::REPLY_TOO_LARGE) throw InvalidResponse("support response too large");
    throw;
  }
  // Not JSON, nested too deep or no object: all alike a reply the client cannot use.
  Reply reply = json_read::parse(response.body, nullptr, false);
  // With exceptions switched off, the parser returns a discarded value for bad text, which is no
  // object either.
  if (!reply.is_object()) throw InvalidResponse("invalid support response");
  return reply;
}

void RemoteCore::run() {
  try {
    // Failures of requests are handled inside both loops. The catch takes what escapes them, such
    // as an exception thrown while a failure is being reported.
    if (_enrol()) _poll_loop();
  } catch (const std::exception& fault) {
    log()->error("віддалена підтримка: внутрішня помилка {}", failure_type(fault));
    _recorder->event("remote_client_error", {{"error_type", failure_type(fault)}});
    _set_status(std::string(STATUS_FAULT));
  }
  // The close request needs the token, so it precedes the clearing. The stop event is set here as
  // well because the loops can end on a failure without `close`, and next_command must then hand
  // out nothing more.
  _send_close();
  _token.clear();
  _stop.set();
  _code.set("");
  // The thread may have published another status after `close` set this one.
  if (_closed_locally) _set_status(std::string(STATUS_SWITCHED_OFF));
  log()->info("віддалена підтримка: звʼязок із мостом завершено");
}

bool RemoteCore::_enrol() {
  for (int attempt = 1; !_stop.is_set(); ++attempt) {
    try {
      const Reply reply = request("/api/enrol", {{"version", 1}, {"mode", _options.mode}});
      // A missing member comes back as null, which is_token refuses.
      const Reply none;
      const Reply session = reply.value("session", none);
      const Reply code = reply.value("code", none);
      const Reply token = reply.value("token", none);
      if (!is_token(session) || !is_token(code) || !is_token(token))
        throw InvalidResponse("invalid enrolment response");
      // Stored once all three have passed, so a bad reply leaves no half enrolment.
      _session = session.get<std::string>();
      _token = token.get<std::string>();
      _code.set(code.get<std::string>());
      // `close` may have come during the request. The token is stored by now, so run can still
      // tell the bridge, and it clears the code again.
      if (_stop.is_set()) return false;
      log()->info("віддалена підтримка: міст видав код підключення (спроба {}, режим {})", attempt, _options.mode);
      _set_status(std::string(STATUS_WAITING));
      _recorder->event("remote_enrolled", {{"attempts", attempt}, {"mode", _options.mode}});
      return true;
    } catch (const std::exception& failure) {
      if (!_failure("enrol", failure, attempt)) return false;
    }
  }
  return false;
}

void RemoteCore::_poll_loop() {
  // Failures in a row, used as the attempt number for the back-off. A successful poll resets it,
  // so the next outage starts from the shortest delay.
  int failures = 0;
  while (!_stop.is_set()) {
    try {
      _poll();
      if (_stop.is_set()) return;
      if (failures > 0) {
        log()->info("віддалена підтримка: міст знову відповідає після невдалих спроб: {}", failures);
        _recorder->event("remote_connection_restored", {{"phase", "poll"}});
      }
      failures = 0;
    } catch (const std::exception& failure) {
      if (!_failure("poll", failure, ++failures)) return;
      continue;  // the back-off has been waited already
    }
    _wait(_options.interval);
  }
}

void RemoteCore::_poll() {
  RemoteSnapshot snapshot = _recorder->remote_snapshot();
  Json results = Json::array();
  {
    // Copied, not moved: a result stays until a reply acknowledges it, so a failed poll loses
    // none. The lock ends before the request, which would otherwise hold up the desk.
    std::lock_guard lock(_lock);
    for (const Json& result : _results) results.push_back(result);
  }
  const Json body = poll_body(_session, std::move(snapshot), std::move(results), _options.max_body);
  // Taken before sending, so a command's life includes the travel time: sent at 100 s, answered at
  // 103 s with a ttl of 8, it expires at 108 s, 5 s after arrival.
  _requested_at = _options.clock();
  const Reply reply = request("/api/device/poll", body);
  const auto commands = reply.find("commands");
  log()->debug("віддалена підтримка: опитування; надіслано результатів {}, отримано команд {}", body["results"].size(),
               commands != reply.end() && commands->is_array() ? commands->size() : 0);
  _accept(reply);
  if (_stop.is_set()) return;
  const auto paired = reply.find("paired");
  if (paired != reply.end() && truthy(*paired)) {
    _set_status(std::string(STATUS_PAIRED));
    _code.set("");
  } else {
    _set_status(std::string(STATUS_WAITING));
  }
}

void RemoteCore::_send_close() {
  // Without a token no enrolment succeeded, and there is no session to close.
  if (_token.empty()) return;
  try {
    request("/api/device/close", {{"session", _session}});
  } catch (const std::exception&) {
    // The bridge forgets the session by itself; nothing is left to do here.
  }
}

bool RemoteCore::_failure(std::string_view phase, const std::exception& failure, int attempt) {
  const ConnectionFailure classified = connection_failure(failure);
  Json details = {
      {"phase", phase}, {"code", classified.code}, {"error_type", failure_type(failure)}, {"attempt", attempt}};
  details.update(failure_numbers(failure));
  // A failure that arrives while closing is neither logged nor recorded; it just ends the loop.
  if (_stop.is_set()) return false;
  // With the default base of 5 s, attempts 1, 2 and 3 wait 5, 10 and 20 s; the fourth would wait
  // 40 and is held to 30. The cap on the exponent keeps the power bounded in a long outage.
  const double exponent = std::min(attempt - 1, 3);
  const Seconds delay =
      classified.retry ? std::min(MAX_RETRY_DELAY, _options.retry_base * std::pow(2.0, exponent)) : Seconds(0);
  details["retry_seconds"] = delay.count();
  log()->warn("віддалена підтримка: {} ({}) {}", classified.message, classified.code, details.dump());
  _recorder->event("remote_connection_error", std::move(details));
  std::optional<SteadyTime> retry_at;
  if (classified.retry)
    retry_at = _options.clock() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
  // Set before the wait, so that the countdown shows while it runs.
  _set_status(fmt::format("Міст: {} ({}).", classified.message, classified.code), retry_at);
  return classified.retry && _wait(delay);
}

bool RemoteCore::_wait(Seconds duration) {
  if (!_options.sleeper) return !_stop.wait_for(duration);
  // A given sleeper is not told of the stop event, so the event is tested before and after it.
  if (_stop.is_set()) return false;
  _options.sleeper(std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration));
  return !_stop.is_set();
}

void RemoteCore::_accept(const Reply& reply) {
  if (_stop.is_set()) return;
  // Held to the end: _queue and _known use the queues without locking, and this mutex cannot be
  // taken twice by one thread.
  std::lock_guard lock(_lock);
  if (const auto acked = reply.find("acked"); acked != reply.end()) {
    if (!acked->is_array()) throw std::invalid_argument("\"acked\" is not an array");
    for (const Reply& acked_id : *acked) {
      const Json id(acked_id);
      std::erase_if(_results, [&](const Json& result) { return result["id"] == id; });
    }
  }
  const auto commands = reply.find("commands");
  if (commands == reply.end()) return;
  if (!commands->is_array()) throw std::invalid_argument("\"commands\" is not an array");
  const std::size_t looked_at = std::min(commands->size(), COMMANDS_PER_REPLY);
  // A throw from one entry leaves those before it queued; if they are delivered again, _known
  // recognises them.
  for (std::size_t i = 0; i < looked_at; ++i) _queue((*commands)[i]);
}

bool RemoteCore::_queue(const Reply& entry) {
  if (!entry.is_object()) throw std::invalid_argument("command entry is not an object");
  const Reply& given_id = member(entry, "id");
  if (given_id.is_structured()) throw std::invalid_argument("command id is an object or an array");
  const Json id(given_id);
  if (_known(id)) return false;  // delivered again
  RemoteCommand command = validate_command(Json(member(entry, "command")));
  // A ttl that cannot be read, or out of range: skipped, and the bridge may send it again.
  const std::optional<double> ttl = command_ttl(member(entry, "ttl"));
  // isfinite also stops NaN, for which both comparisons are false. A ttl of 10 passes, 10.5 does
  // not.
  if (!ttl || !std::isfinite(*ttl) || *ttl <= 0 || Seconds(*ttl) > MAX_TTL) return false;
  const SteadyTime expiry =
      _requested_at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(*ttl));
  // Expired already, or no room: skipped unremembered, so that the bridge may send it again.
  if (expiry < _options.clock() || _pending.size() >= PENDING_COMMANDS) return false;
  // The desk takes the command out of _pending, but the _in_flight entry stays until `complete`,
  // so a repeat delivered while the command is being handled is still recognised.
  _pending.push_back({id, command, expiry});
  _in_flight.push_back({id, std::move(command), expiry});
  return true;
}

bool RemoteCore::_known(const Json& id) const {
  // An id is found in _in_flight until its completion, then in _seen until SEEN_IDS later
  // completions push it out.
  return std::find(_seen.begin(), _seen.end(), id) != _seen.end() ||
         std::ranges::any_of(_in_flight, [&](const QueuedCommand& queued) { return queued.id == id; });
}

std::optional<QueuedCommand> RemoteCore::next_command() {
  if (_stop.is_set()) return std::nullopt;
  std::optional<QueuedCommand> next;
  {
    std::lock_guard lock(_lock);
    if (_pending.empty()) return std::nullopt;
    next = std::move(_pending.front());
    _pending.pop_front();
  }
  // The lock is released by now, because `complete` takes it itself. Answering the expired command
  // also removes it from _in_flight and gives the bridge a result.
  if (next->expiry < _options.clock()) {
    complete(next->id, false, COMMAND_EXPIRED);
    return std::nullopt;
  }
  return next;
}

void RemoteCore::complete(const Json& id, bool ok, std::string_view message) {
  std::lock_guard lock(_lock);
  // An id that is not in flight is still answered and remembered; just the log calls it unknown.
  const auto queued = std::ranges::find(_in_flight, id, &QueuedCommand::id);
  const std::string what = queued != _in_flight.end() ? json_of(queued->command).dump() : std::string("(невідома)");
  if (queued != _in_flight.end()) _in_flight.erase(queued);
  log()->info("віддалена підтримка: команда {} {} {}: {}", id.dump(), what, ok ? "виконана" : "відхилена", message);
  _seen.push_back(id);
  if (_seen.size() > SEEN_IDS) _seen.pop_front();
  _record_result(id, ok, message);
}

void RemoteCore::_record_result(const Json& id, bool ok, std::string_view message) {
  Json result = {{"id", id}, {"ok", ok}, {"message", strings::first_characters(message, MESSAGE_CHARACTERS)}};
  const auto earlier =
      std::find_if(_results.begin(), _results.end(), [&](const Json& kept) { return kept["id"] == id; });
  // A second result for the same id replaces the first without changing its place in the queue.
  if (earlier != _results.end()) {
    *earlier = std::move(result);
    return;
  }
  _results.push_back(std::move(result));
  // The oldest result is given up unacknowledged, so the queue stays bounded when the bridge
  // acknowledges nothing.
  if (_results.size() > KEPT_RESULTS) _results.pop_front();
}

void RemoteCore::close() {
  // The flag goes up before the stop event, so a thread woken by the event finds it set when run
  // chooses the last status. The exchange keeps a second call from logging again.
  if (!_closed_locally.exchange(true)) log()->info("віддалена підтримка: доступ вимкнено на стенді");
  _stop.set();
  _status.set(Status{.text = std::string(STATUS_SWITCHED_OFF)});
  _code.set("");
}

void RemoteCore::_set_status(std::string text, std::optional<SteadyTime> retry_at) {
  // The texts alone are compared, so a repeated failure with the same message adds no line here
  // though its retry time differs.
  if (_status.get().text != text) log()->info("віддалена підтримка: {}", text);
  _status.set(Status{.text = std::move(text), .retry_at = retry_at});
}

std::string RemoteCore::status() const {
  // The flag outranks the published status, which the thread may still change after the close.
  if (_closed_locally) return std::string(STATUS_SWITCHED_OFF);
  const Status shown = _status.get();
  return shown.retry_at ? shown.text + retry_text(*shown.retry_at, _options.clock()) : shown.text;
}

std::string RemoteCore::code() const { return _closed_locally ? std::string() : _code.get(); }

RemoteClient::RemoteClient(std::shared_ptr<SupportRecorder> recorder, RemoteOptions options)
    : _core(std::make_shared<RemoteCore>(std::move(recorder), std::move(options))) {}

RemoteClient::~RemoteClient() { _core->close(); }

void RemoteClient::start() {
  // _thread keeps its value after the thread has ended, so a later start does nothing either.
  if (_thread) return;  // one enrolment per client
  // The lambda holds a share of the core and not `this`, so the core lives until run returns, even
  // if the client goes first.
  _thread.emplace(std::string(THREAD_NAME), [core = _core] { core->run(); });
}

Reply RemoteClient::request(std::string_view path, const Json& body) { return _core->request(path, body); }
std::optional<QueuedCommand> RemoteClient::next_command() { return _core->next_command(); }
void RemoteClient::complete(const Json& id, bool ok, std::string_view message) { _core->complete(id, ok, message); }
void RemoteClient::close() { _core->close(); }
std::string RemoteClient::status() const { return _core->status(); }
std::string RemoteClient::code() const { return _core->code(); }

}  // namespace stand::remote
