#pragma once

// A monotonic clock that moves only when the code under test pauses or the test advances it, so
// that seconds of time-outs pass in no time at all. It counts whole nanoseconds, so sums of
// pauses and time-outs stay exact. A worker thread and the test may share it.

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "stand/util/clock.h"

namespace stand::testing {

class TestClock {
 public:
  using Duration = std::chrono::steady_clock::duration;

  SteadyClock clock() {
    return [this] { return now(); };
  }
  // Records every pause and lets it pass at once.
  Sleeper sleeper() {
    return [this](Duration pause) {
      std::lock_guard lock(_lock);
      _pauses.push_back(pause);
      _now += pause;
    };
  }
  // For a thread that pauses in a loop: the pause passes at once, and the thread lets the test's
  // thread run before it goes on, so that a loop of pauses cannot starve it.
  Sleeper yielding_sleeper() {
    return [this](Duration pause) {
      advance(pause);
      std::this_thread::yield();
    };
  }

  SteadyTime now() const {
    std::lock_guard lock(_lock);
    return _now;
  }
  void advance(Duration by) {
    std::lock_guard lock(_lock);
    _now += by;
  }
  // Every pause `sleeper` let pass, in order.
  std::vector<Duration> pauses() const {
    std::lock_guard lock(_lock);
    return _pauses;
  }

 private:
  mutable std::mutex _lock;                        // guards _now and _pauses
  SteadyTime _now{std::chrono::hours(1'000'000)};  // far from zero, as a monotonic clock is
  std::vector<Duration> _pauses;
};

}  // namespace stand::testing
