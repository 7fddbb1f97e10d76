#pragma once

// Cells as a lab's shelf holds them after testing, drawn from a seed: capacities in whole
// milliampere-hours from 2.800 to 3.200 Ah, resistances in tenths of a milliohm from 25.0 to
// 45.0 mΩ. The draw takes the generator's raw numbers, whose sequence the standard fixes, so the
// same seed gives the same cells everywhere.

#include <fmt/format.h>

#include <cstdint>
#include <random>
#include <vector>

#include "stand/packs/matcher.h"

namespace stand::packs::testing {

inline std::vector<Candidate> random_cells(int count, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<Candidate> cells;
  for (int i = 0; i < count; ++i) {
    const auto milliamp_hours = 2800 + static_cast<int>(random() % 401);
    const auto tenth_milliohms = 250 + static_cast<int>(random() % 201);
    cells.push_back({.cell = fmt::format("C-{:04d}", i + 1),
                     .capacity_ah = milliamp_hours / 1000.0,
                     .ir_mohm = tenth_milliohms / 10.0,
                     .grade = "A",
                     .run_id = i + 1});
  }
  return cells;
}

}  // namespace stand::packs::testing
