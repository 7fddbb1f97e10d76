#pragma once

// A bounded local record of what the program is doing, for a support engineer: the latest state
// of the stand, the latest image of the window and a stream of events, in a folder of its own
// for each run ("{root}/20240501-140309-3fa2b1c0"). Every disk write happens on the recorder's
// own thread, "support-recorder"; other threads only hand events and state over and never wait
// for the disk. Every text is redacted before it reaches the disk or remote assistance.
//
// Files of the session folder: "state.json" (the state document, replaced whole at every pass),
// "window.png" (replaced whole when a new image came), "events.jsonl" (one event per line,
// appended) and its older files "events.jsonl.1" to ".3".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stand/support/error_capture.h"
#include "stand/support/events.h"
#include "stand/support/failure_hooks.h"
#include "stand/support/sessions.h"
#include "stand/util/clock.h"
#include "stand/util/threads.h"

namespace stand::support {

using Png = std::vector<std::uint8_t>;
using Interval = std::chrono::steady_clock::duration;

constexpr std::size_t QUEUE_CAPACITY = 256;             // events waiting for the disk
constexpr std::size_t RECENT_EVENTS = 32;               // events kept for remote assistance
constexpr std::size_t EVENTS_PER_PASS = 256;            // events written by one pass; the rest wait
constexpr std::uintmax_t EVENTS_ROTATE_AT = 1'000'000;  // bytes of "events.jsonl"
constexpr int EVENTS_KEPT_FILES = 3;                    // "events.jsonl.1" .. ".3"
constexpr std::size_t BRIDGE_IMAGE_MAX = 1'000'000;     // bytes of an image remote assistance gets
constexpr Interval DEFAULT_INTERVAL = std::chrono::milliseconds(500);
// The support view publishes every second: this long without a publish means the GUI thread
// has not run its timer.
constexpr Interval DEFAULT_STALE_AFTER = std::chrono::seconds(5);
constexpr std::chrono::seconds CLOSE_WAIT{2};

constexpr std::string_view STATE_FILE = "state.json";
constexpr std::string_view IMAGE_FILE = "window.png";
constexpr std::string_view EVENTS_FILE = "events.jsonl";

// What remote assistance gets: the state with the recorder's own members, the recent events
// (oldest first), both redacted, and the latest small image, absent when there is none.
struct RemoteSnapshot {
  Json state;
  Json events;
  std::optional<Png> image;
};

class RecorderCore;

class SupportRecorder {
 public:
  // Names the session folder under `root`, joins the program's logging at WARNING, makes the
  // event "support_started" and starts the writer, whose first pass makes the folder within
  // `interval` and then removes the oldest sessions beyond `kept`. Staleness is measured on
  // `clock`.
  explicit SupportRecorder(const std::filesystem::path& root, SteadyClock clock = monotonic_clock(),
                           Interval interval = DEFAULT_INTERVAL, Interval stale_after = DEFAULT_STALE_AFTER,
                           SessionLimits kept = {});
  // Closes, when `close` has not.
  ~SupportRecorder();
  SupportRecorder(const SupportRecorder&) = delete;
  SupportRecorder& operator=(const SupportRecorder&) = delete;

  // Any thread; never waits for the disk. When the queue is full the event is counted in
  // `dropped_events` instead, but it still is among the recent events.
  void event(std::string_view kind, Json details = Json::object());
  // GUI thread: the state document and, when given, a window image; counts as a heartbeat.
  void publish(Json state, std::optional<Png> png = std::nullopt);
  // The bridge client's thread. The image is not used up: it comes again until a newer one.
  RemoteSnapshot remote_snapshot() const;
  // Once, right after creation: failures that nothing handled become events.
  void install_exception_hooks();
  // Leaves logging, puts the earlier failure handling back, makes "support_stopped" and lets
  // the writer make its final pass, waiting for it at most CLOSE_WAIT. Events made later are
  // still taken but no longer written. Safe to call again.
  void close();

  const std::string& session_id() const;
  const std::filesystem::path& folder() const;
  // The redacted text of the last failed pass; empty after a pass that succeeded.
  std::string last_io_error() const;
  std::uint64_t dropped_events() const;

 private:
  NamedThread _start_writer();

  std::shared_ptr<RecorderCore> _core;  // shared with the writer thread, which may outlive `close`
  ErrorCapture _capture;
  FailureHooks _hooks;
  NamedThread _writer;
  bool _closed = false;
};

}  // namespace stand::support
