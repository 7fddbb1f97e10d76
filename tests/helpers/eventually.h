#pragma once

// Waiting on a condition that another thread makes true, with a deadline instead of a guess.

#include <chrono>
#include <thread>

namespace stand::testing {

constexpr std::chrono::seconds EVENTUALLY_DEADLINE{15};

// Checks `condition` until it holds or `deadline` has passed; whether it held.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = EVENTUALLY_DEADLINE) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace stand::testing
