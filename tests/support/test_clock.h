#pragma once

// A monotonic clock that moves only when the code under test sleeps or a fake waits on it, so
// that seconds of time-outs pass in no time at all. It counts whole nanoseconds, so sums of
// pauses and time-outs stay exact. One thread at a time uses it.

#include <chrono>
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
      sleeps.push_back(pause);
      advance(pause);
    };
  }

  SteadyTime now() const { return _now; }
  void advance(Duration by) { _now += by; }

  std::vector<Duration> sleeps;

 private:
  SteadyTime _now{std::chrono::hours(1'000'000)};  // far from zero, as a monotonic clock is
};

}  // namespace stand::testing
