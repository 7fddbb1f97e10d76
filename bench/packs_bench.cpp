// The pack matcher on a lab's shelf of random cells: 2,000 cells into 20S10P and 400 into 14S5P,
// each well under a second, and the largest pack, 2,000 cells all into 40S50P. Beside the time it reports the spread of
// the blocks' sums that it reached and the snake draft's it started from, in mAh.

#include <benchmark/benchmark.h>

#include "packs/random_cells.h"
#include "stand/packs/matcher.h"

namespace stand::packs {
namespace {

constexpr std::uint64_t SHELF_SEED = 7;

void match_shelf(benchmark::State& state) {
  const auto cells = testing::random_cells(static_cast<int>(state.range(0)), SHELF_SEED);
  const PackRequest request{.series = static_cast<int>(state.range(1)), .parallel = static_cast<int>(state.range(2))};
  Pack pack;
  for (auto _ : state) {
    pack = match(cells, request);
    benchmark::DoNotOptimize(pack);
  }
  const Pack draft = snake_draft(cells, request);
  state.counters["spread_mAh"] = pack.spread_ah() * 1000.0;
  state.counters["snake_spread_mAh"] = draft.spread_ah() * 1000.0;
  state.counters["weakest_block_Ah"] = pack.blocks.back().capacity_ah();
  state.counters["snake_weakest_block_Ah"] = draft.blocks.back().capacity_ah();
  state.counters["max_ir_spread_mOhm"] = pack.max_ir_spread_mohm();
  state.counters["snake_max_ir_spread_mOhm"] = draft.max_ir_spread_mohm();
}

BENCHMARK(match_shelf)->Args({2000, 20, 10})->Args({400, 14, 5})->Args({2000, 40, 50})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace stand::packs
