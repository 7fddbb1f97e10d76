/*
 * Takes events, states and images from other threads and leaves them under one short lock for the
 * writer thread. An event goes both into a small ring, which remote snapshots read, and into a
 * bounded queue, which the writer empties to disk; a publish replaces the state and restarts the
 * heartbeat that staleness is measured from. SupportRecorder ties this core to the log capture,
 * the failure hooks and the thread that feed or drain it. Closing shuts off those two sources
 * first, then queues the last event, then asks for the final pass.
 */
#include "stand/support/recorder.h"

#include <fmt/format.h>

#include <cmath>
#include <random>

#include "stand/support/recorder_core.h"
#include "stand/support/redact.h"
#include "stand/util/platform.h"
#include "stand/version.h"

namespace stand::support {
namespace {

// "20240501-140309-3fa2b1c0": the local time of creation and 32 random bits, which is what the
// first 8 hexadecimal digits of a version-4 UUID are.
std::string new_session_id() {
  std::random_device entropy;
  // Padding to 8 digits keeps the name at the 24 characters is_session_name demands, or pruning
  // would pass the folder over: 0x2a gives "0000002a".
  return fmt::format("{}-{:08x}", platform::local_time_text(std::time(nullptr), "%Y%m%d-%H%M%S"),
                     static_cast<std::uint32_t>(entropy()));
}

}  // namespace

// 1.234 s becomes 123.4, rounds to 123 and gives 1.23.
double seconds_rounded(Interval age) { return std::round(std::chrono::duration<double>(age).count() * 100.0) / 100.0; }

// --- RecorderCore: what other threads call ---

RecorderCore::RecorderCore(std::string session_id_, std::filesystem::path folder_, SteadyClock clock, Interval interval,
                           Interval stale_after, SessionLimits kept)
    : session_id(std::move(session_id_)),
      folder(std::move(folder_)),
      _clock(std::move(clock)),
      _interval(interval),
      _stale_after(stale_after),
      _kept(kept) {
  // Never null from here on: a pass or snapshot before the first publish dereferences it.
  _published.state = std::make_shared<const Json>(Json{{"status", "starting"}});
  _published.heartbeat = _clock();
}

void RecorderCore::event(std::string_view kind, Json details) {
  _take(std::make_shared<const Json>(event_record(kind, std::move(details))));
}

void RecorderCore::_take(Record record, bool wake) {
  bool woke;
  {
    std::lock_guard lock(_lock);
    _recent.push_back(record);
    if (_recent.size() > RECENT_EVENTS) _recent.pop_front();
    // A full queue refuses the newest record rather than dropping its oldest, because
    // _append_events later erases from the front the batch it has written.
    if (_queue.size() < QUEUE_CAPACITY) {
      _queue.push_back(std::move(record));
    } else {
      ++_dropped;
    }
    // Only the record that turns the flag on notifies, so a burst before the writer clears it
    // costs one wake-up.
    woke = wake && !std::exchange(_wake, true);
  }
  if (woke) _woken.notify_one();
}

void RecorderCore::publish(Json state, std::optional<Png> png) {
  // Wrapped as shared constants before locking, so readers copy pointers under the lock, not whole
  // documents.
  auto document = std::make_shared<const Json>(std::move(state));
  Image image = png ? std::make_shared<const Png>(std::move(*png)) : nullptr;
  {
    std::lock_guard lock(_lock);
    _published.state = std::move(document);
    _published.heartbeat = _clock();
    ++_published.sequence;
    if (image) {
      _file_image = image;
      // An image over the limit clears the earlier one instead of leaving it to pass as current;
      // the disk still gets the large one.
      _bridge_image = image->size() <= BRIDGE_IMAGE_MAX ? image : nullptr;
    }
    _wake = true;
  }
  _woken.notify_one();
}

Interval RecorderCore::_age(const Published& published) const {
  return std::max(Interval::zero(), _clock() - published.heartbeat);
}

RemoteSnapshot RecorderCore::remote_snapshot() const {
  Published published;
  std::vector<Record> recent;
  Image image;
  bool stopping;
  {
    std::lock_guard lock(_lock);
    published = _published;
    recent.assign(_recent.begin(), _recent.end());
    image = _bridge_image;
    stopping = _stopping;
  }
  // A copy, since the published document is shared; the members set below replace any the
  // publisher gave under the same names.
  Json state = *published.state;
  const Interval age = _age(published);
  state["session_id"] = session_id;
  state["version"] = version();
  state["ui_age_seconds"] = seconds_rounded(age);
  state["ui_stale"] = age > _stale_after;
  state["recorded_at"] = utc_now();
  state["monitor_running"] = !stopping;
  Json events = Json::array();
  // The ring holds records unredacted, so they are cleaned here, outside the lock.
  for (const Record& record : recent) events.push_back(clean(*record));
  return {clean(state), std::move(events), image ? std::optional<Png>(*image) : std::nullopt};
}

void RecorderCore::stop() {
  {
    std::lock_guard lock(_lock);
    _stopping = true;
    // Ends the writer's wait now instead of after its interval.
    _wake = true;
  }
  _woken.notify_one();
}

std::string RecorderCore::last_io_error() const {
  std::lock_guard lock(_lock);
  return _last_io_error;
}

// --- SupportRecorder ---

SupportRecorder::SupportRecorder(const std::filesystem::path& root, SteadyClock clock, Interval interval,
                                 Interval stale_after, SessionLimits kept)
    : _core([&] {
        auto id = new_session_id();
        // Built before id is moved from below.
        auto folder = root / id;
        return std::make_shared<RecorderCore>(std::move(id), std::move(folder), std::move(clock), interval, stale_after,
                                              kept);
      }()),
      _capture(_core),
      _hooks(_core),
      _writer(_start_writer()) {}

NamedThread SupportRecorder::_start_writer() {
  // Made before the writer runs, so that it is the first line its first pass writes.
  _core->event("support_started", {{"version", version()}, {"mode", "local_recording"}});
  return NamedThread("support-recorder", [core = _core] { core->run(); });
}

SupportRecorder::~SupportRecorder() { close(); }

void SupportRecorder::event(std::string_view kind, Json details) { _core->event(kind, std::move(details)); }

void SupportRecorder::publish(Json state, std::optional<Png> png) { _core->publish(std::move(state), std::move(png)); }

RemoteSnapshot SupportRecorder::remote_snapshot() const { return _core->remote_snapshot(); }

void SupportRecorder::install_exception_hooks() { _hooks.install(); }

void SupportRecorder::close() {
  if (std::exchange(_closed, true)) return;
  _capture.detach();
  _hooks.restore();
  // Must precede stop, because the writer returns after the pass that sees _stopping.
  _core->event("support_stopped", Json::object());
  _core->stop();
  _writer.join_for(CLOSE_WAIT);
}

const std::string& SupportRecorder::session_id() const { return _core->session_id; }
const std::filesystem::path& SupportRecorder::folder() const { return _core->folder; }
std::string SupportRecorder::last_io_error() const { return _core->last_io_error(); }
std::uint64_t SupportRecorder::dropped_events() const { return _core->dropped_events(); }

}  // namespace stand::support
