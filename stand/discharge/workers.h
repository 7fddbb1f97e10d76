#pragma once

// One thread per position with a load: the only thread that talks to that load once the window
// exists. It confirms the load OFF before the position counts as ready, closes runs an earlier
// program left running, carries out start and stop commands, ticks the running discharge on
// every poll and switches off a load found on while idle. A failure of the link makes the
// position not ready; the device is reopened and the OFF confirmed again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "stand/config/config.h"
#include "stand/discharge/session.h"
#include "stand/util/clock.h"
#include "stand/util/published.h"
#include "stand/util/threads.h"

namespace stand {

class ChannelWorker;

// One position of the stand at run time.
struct Slot {
  Slot(std::shared_ptr<Position> position_, std::shared_ptr<Device> device_)
      : position(std::move(position_)), device(std::move(device_)) {}

  const std::shared_ptr<Position> position;  // the configuration's own record, never a copy
  const std::shared_ptr<Device> device;      // absent when no load was found
  // Why the load meant for this position could not be opened; absent when none was found.
  std::optional<OpenFailure> unopened;
  // Written by the GUI thread, read by the worker on every poll: replaced whole, never torn.
  Published<std::shared_ptr<DischargeSession>> session;
  ChannelWorker* worker = nullptr;  // owned by the main window; absent without a load
};

class ChannelWorker {
 public:
  using Interval = std::chrono::steady_clock::duration;

  static constexpr std::chrono::milliseconds COMMAND_WAIT_MAX{200};  // commands and the heartbeat stay this fresh
  static constexpr std::chrono::milliseconds CLOSE_WAIT{2000};
  static constexpr Interval DEFAULT_INTERVAL = std::chrono::seconds(1);

  // Starts the thread "load-{number}", polling every `interval` of `clock`. Its waits between
  // passes end early for a command or the close; `pause`, when given, takes their place (tests
  // pass the pause of their clock, so that seconds go by at once).
  ChannelWorker(std::shared_ptr<Slot> slot, std::shared_ptr<Storage> storage, Interval interval = DEFAULT_INTERVAL,
                SteadyClock clock = monotonic_clock(), Sleeper pause = nullptr);
  ~ChannelWorker();
  ChannelWorker(const ChannelWorker&) = delete;
  ChannelWorker& operator=(const ChannelWorker&) = delete;

  // GUI thread: hands a new session over; std::runtime_error when the position cannot take it.
  void start(std::shared_ptr<DischargeSession> session);
  // Any thread: queues a stop; never raises, never waits.
  void stop(std::string_view reason = STOPPED_BY_OPERATOR);
  // Asks the thread to end and waits at most `wait`; a thread stuck in a long exchange is left
  // to end by itself.
  void close(std::chrono::milliseconds wait = CLOSE_WAIT);
  // The two halves of `close`, so that many workers can be asked first and then waited for
  // against one deadline. `begin_close` never waits; `wait_closed` leaves a thread still running
  // at the deadline to end by itself and tells whether it ended.
  void begin_close();
  bool wait_closed(std::chrono::steady_clock::time_point deadline);

  // Readable from any thread.
  bool ready() const;
  bool busy() const;
  bool off_confirmed() const;
  // The load stopped answering or left the bus, and has not answered since.
  bool link_lost() const;
  std::string message() const;
  std::optional<Telemetry> last() const;
  SteadyTime heartbeat() const;  // monotonic time at the start of the loop's latest pass
  bool alive() const { return _thread.alive(); }

 private:
  struct Shared;  // what the thread uses; kept alive by the thread itself after a timed-out close

  std::shared_ptr<Shared> _shared;
  NamedThread _thread;
};

}  // namespace stand
