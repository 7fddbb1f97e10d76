#pragma once

// A monotonic clock that moves only when the code under test sleeps or a fake waits on it, so
// that seconds of time-outs pass in no time at all. Whole microseconds keep sums exact.

#include <cmath>
#include <cstdint>
#include <vector>

#include "stand/link/device.h"

namespace stand::testing {

class TestClock {
 public:
  SecondsClock clock() {
    return [this] { return now(); };
  }
  // Records every pause and lets it pass at once.
  Sleeper sleeper() {
    return [this](double seconds) {
      sleeps.push_back(seconds);
      advance(seconds);
    };
  }

  double now() const { return static_cast<double>(_micros) / 1e6; }
  void advance(double seconds) { _micros += std::llround(seconds * 1e6); }

  std::vector<double> sleeps;

 private:
  std::int64_t _micros = 5'000'000'000;  // far from zero, as a monotonic clock is
};

}  // namespace stand::testing
