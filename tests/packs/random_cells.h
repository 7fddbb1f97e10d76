#pragma once

// Cells as a lab's shelf holds them after testing, drawn from a seed: capacities in whole
// milliampere-hours, by default from 2.800 to 3.200 Ah, resistances in tenths of a milliohm, by
// default from 25.0 to 45.0 mΩ. The draw takes the generator's raw numbers, whose sequence the
// standard fixes, so the same seed gives the same cells everywhere.

#include <fmt/format.h>

#include <cstdint>
#include <random>
#include <vector>

#include "stand/packs/matcher.h"

namespace stand::packs::testing {

// The ranges a shelf's cells are drawn from, both ends included.
struct Shelf {
  int lowest_mah = 2800;
  int highest_mah = 3200;
  int lowest_tenth_mohm = 250;
  int highest_tenth_mohm = 450;
};

// Cells of every kind a stand sorts: the weak and the worn as well as the good ones.
inline constexpr Shelf MIXED_SHELF{
    .lowest_mah = 1800, .highest_mah = 3200, .lowest_tenth_mohm = 200, .highest_tenth_mohm = 900};

inline std::vector<Candidate> random_cells(int count, std::uint64_t seed, const Shelf& shelf = {}) {
  std::mt19937_64 random(seed);
  const auto draw = [&random](int lowest, int highest) {
    return lowest + static_cast<int>(random() % static_cast<std::uint64_t>(highest - lowest + 1));
  };
  std::vector<Candidate> cells;
  for (int i = 0; i < count; ++i) {
    const auto milliamp_hours = draw(shelf.lowest_mah, shelf.highest_mah);
    const auto tenth_milliohms = draw(shelf.lowest_tenth_mohm, shelf.highest_tenth_mohm);
    cells.push_back({.cell = fmt::format("C-{:04d}", i + 1),
                     .capacity_ah = milliamp_hours / 1000.0,
                     .ir_mohm = tenth_milliohms / 10.0,
                     .grade = "A",
                     .run_id = i + 1});
  }
  return cells;
}

}  // namespace stand::packs::testing
