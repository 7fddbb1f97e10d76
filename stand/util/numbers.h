#pragma once

#include <cmath>

namespace stand {

// True for a finite `value` within low..high, both ends allowed: not-a-number is never in range.
inline bool within(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

}  // namespace stand
