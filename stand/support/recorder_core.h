#pragma once

// What the support recorder shares with its writer thread, which may outlive the recorder's
// `close` by a few seconds. Only recorder.cpp and writer.cpp use it.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "stand/support/recorder.h"

namespace stand::support {

// `age` in seconds, rounded to 2 decimals, as the record shows ages.
double seconds_rounded(Interval age);

class RecorderCore : public EventInbox {
 public:
  RecorderCore(std::string session_id, std::filesystem::path folder, SteadyClock clock, Interval interval,
               Interval stale_after, SessionLimits kept);

  void event(std::string_view kind, Json details) override;
  void event_before_exit(std::string_view kind, Json details) override;
  void publish(Json state, std::optional<Png> png);
  RemoteSnapshot remote_snapshot() const;
  // Asks the writer for its final pass.
  void stop();
  std::string last_io_error() const;
  std::uint64_t dropped_events() const { return _dropped; }

  // The writer thread's body (writer.cpp): a pass at least every `interval`, and at once after
  // every event and publish, until the final pass after `stop`.
  void run();

  const std::string session_id;
  const std::filesystem::path folder;

 private:
  using Record = std::shared_ptr<const Json>;
  using Image = std::shared_ptr<const Png>;

  // The published state as a pass or a snapshot copies it.
  struct Published {
    std::shared_ptr<const Json> state;
    SteadyTime heartbeat;
    std::uint64_t sequence = 0;
  };

  // Into the ring and the queue; wakes the writer unless `wake` is false.
  void _take(Record record, bool wake = true);
  // Seconds since the last publish (since creation before the first), at least 0.
  Interval _age(const Published& published) const;

  // Writer passes (writer.cpp).
  void _write(bool running);
  // Once, after the first pass has made this session's folder.
  void _prune_sessions();
  // An event of the pass itself: the same pass writes it, so the writer is not woken for it.
  void _note(std::string_view kind, const Json& details);
  void _note_staleness(bool stale, Interval age);
  void _note_channels(const Json& document);
  Json _state_document(const Published& published, Interval age, bool stale, bool running) const;
  void _rotate_events();
  void _append_events();
  std::string _event_lines(const std::vector<Record>& records) const;

  const SteadyClock _clock;
  const Interval _interval;
  const Interval _stale_after;
  const SessionLimits _kept;

  mutable std::mutex _lock;  // guards the fields down to _last_io_error
  std::condition_variable _woken;
  Published _published;
  Image _file_image;    // taken by the next pass
  Image _bridge_image;  // kept until replaced
  std::deque<Record> _recent;
  std::deque<Record> _queue;
  bool _wake = false;
  bool _stopping = false;
  std::string _last_io_error;

  std::atomic<std::uint64_t> _dropped = 0;

  // Held while "events.jsonl" is rotated or appended to, so that a process about to end can
  // see whether writing its last event itself would interleave with the writer.
  std::mutex _file_lock;

  // Writer thread only.
  bool _pruned = false;
  bool _seen_stale = false;
  std::string _channel_signature;
};

}  // namespace stand::support
