#pragma once

// What the bridge client shares with its thread, which may outlive the client's `close` by a
// request's time-out. Only the remote units use it.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "stand/remote/remote.h"
#include "stand/util/published.h"

namespace stand::remote {

// The checked endpoint without a trailing "/"; std::invalid_argument when it may not be used.
std::string checked_endpoint(std::string_view endpoint, bool allow_local);

// `body` as sent: UTF-8 with non-ASCII characters as they are; std::invalid_argument for a
// number that is not finite, which JSON cannot hold.
std::string request_text(const Json& body);

// A command entry's "ttl" in seconds: a number, or a text holding one as JSON writes numbers
// ("8", "8.0", "1e1"; white space around it is allowed). Absent for anything else, which skips
// the entry rather than ending the client.
std::optional<double> command_ttl(const Reply& ttl);

// The name of the failure's type without its namespace ("HttpError"), for the record.
std::string failure_type(const std::exception& failure);

// The poll's body within `max_body` bytes: the image goes first, then the oldest events, until it fits.
Json poll_body(const std::string& session, RemoteSnapshot snapshot, Json results, std::size_t max_body);

// Set once; ends every wait at once.
class StopEvent {
 public:
  void set();
  bool is_set() const;
  // Waits up to `duration`; whether the event was set meanwhile.
  bool wait_for(Seconds duration);

 private:
  mutable std::mutex _lock;  // guards _set
  std::condition_variable _changed;
  bool _set = false;
};

class RemoteCore {
 public:
  RemoteCore(std::shared_ptr<SupportRecorder> recorder, RemoteOptions options);

  // The thread's body: enrolment, the polls, and the close request at the end.
  void run();
  Reply request(std::string_view path, const Json& body);
  std::optional<QueuedCommand> next_command();
  void complete(const Json& id, bool ok, std::string_view message);
  void close();
  std::string status() const;
  std::string code() const;

 private:
  bool _enrol();
  void _poll_loop();
  void _poll();
  void _send_close();
  // Reports one failed attempt; whether to try again, after its back-off has been waited.
  bool _failure(std::string_view phase, const std::exception& failure, int attempt);
  void _accept(const Reply& reply);
  // Whether `entry` of a reply goes to the desk; raises for an entry that cannot be accepted.
  bool _queue(const Reply& entry);
  bool _known(const Json& id) const;
  // Waits `duration` unless the stop event is set first; whether it stayed unset.
  bool _wait(Seconds duration);
  void _record_result(const Json& id, bool ok, std::string_view message);
  // The status the desk shows, and a line in the log when it changed.
  void _set_status(std::string text, std::optional<SteadyTime> retry_at = std::nullopt);

  const std::shared_ptr<SupportRecorder> _recorder;
  const RemoteOptions _options;
  net::HttpClient _http;
  StopEvent _stop;
  std::atomic<bool> _closed_locally = false;
  // What the desk shows; a retry's countdown is added when it is read.
  struct Status {
    std::string text;
    std::optional<SteadyTime> retry_at;  // of the attempt the text announces
  };
  Published<Status> _status{Status{.text = std::string(STATUS_CONNECTING)}};
  Published<std::string> _code;

  // The thread's own, never shown.
  std::string _session;
  std::string _token;
  SteadyTime _requested_at;  // of the latest poll

  mutable std::mutex _lock;  // guards the fields below
  std::deque<QueuedCommand> _pending;
  std::deque<Json> _results;              // oldest first, one per id
  std::deque<Json> _seen;                 // ids of the latest completed commands
  std::vector<QueuedCommand> _in_flight;  // queued and not yet completed
};

}  // namespace stand::remote
