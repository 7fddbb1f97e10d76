// The pack matcher on a lab's shelf of random cells: 2,000 cells into 20S10P and 400 into 14S5P,
// and the largest pack, 2,000 cells all into 40S50P; 2,000 cells of 20 to 80 mΩ into 7S40P within
// 5 mΩ a block; the trivially balanced, 2000S1P and 2,000 equal cells into 1000S2P; and the least
// spread at the cost of capacity beside the rule's. Each within the matcher's budget, about a
// second. Beside the time it reports the spread of the blocks' sums that it reached and the snake
// draft's it started from, in mAh, and the weakest blocks. With stock rules: 2,000 cells' runs in
// a results database, 600 of them in six saved packs, matched into 20S10P from what is left, read
// and all; and a 20S10P pack saved and dissolved again.

#include <benchmark/benchmark.h>

#include "helpers/finished_runs.h"
#include "helpers/temp_dir.h"
#include "packs/random_cells.h"
#include "stand/packs/matcher.h"
#include "stand/packs/stock.h"

namespace stand::packs {
namespace {

constexpr std::uint64_t SHELF_SEED = 7;
constexpr testing::Shelf WIDE_RESISTANCE_SHELF{
    .lowest_mah = 1800, .highest_mah = 3200, .lowest_tenth_mohm = 200, .highest_tenth_mohm = 800};

void report(benchmark::State& state, const Pack& pack) {
  state.counters["spread_mAh"] = pack.spread_ah() * 1000.0;
  state.counters["weakest_block_Ah"] = pack.weakest_ah();
  state.counters["max_ir_spread_mOhm"] = pack.max_ir_spread_mohm();
}

Pack timed_match(benchmark::State& state, const std::vector<Candidate>& cells, const PackRequest& request) {
  Pack pack;
  for (auto _ : state) {
    pack = match(cells, request);
    benchmark::DoNotOptimize(pack);
  }
  report(state, pack);
  return pack;
}

void match_shelf(benchmark::State& state) {
  const auto cells = testing::random_cells(static_cast<int>(state.range(0)), SHELF_SEED);
  const PackRequest request{.series = static_cast<int>(state.range(1)), .parallel = static_cast<int>(state.range(2))};
  timed_match(state, cells, request);
  const Pack draft = snake_draft(cells, request);
  state.counters["snake_spread_mAh"] = draft.spread_ah() * 1000.0;
  state.counters["snake_weakest_block_Ah"] = draft.weakest_ah();
  state.counters["snake_max_ir_spread_mOhm"] = draft.max_ir_spread_mohm();
}

void match_within_five_milliohms(benchmark::State& state) {
  const auto cells = testing::random_cells(2000, SHELF_SEED, WIDE_RESISTANCE_SHELF);
  timed_match(state, cells, {.series = 7, .parallel = 40, .max_ir_spread_mohm = 5.0});
}

void match_one_cell_a_block(benchmark::State& state) {
  timed_match(state, testing::random_cells(2000, SHELF_SEED), {.series = 2000, .parallel = 1});
}

void match_equal_cells(benchmark::State& state) {
  std::vector<Candidate> cells;
  for (int i = 0; i < 2000; ++i)
    cells.push_back({.cell = fmt::format("E-{:04d}", i + 1), .capacity_ah = 3.0, .ir_mohm = 30.0, .run_id = i + 1});
  timed_match(state, cells, {.series = 1000, .parallel = 2});
}

// 100 cells of every kind into 14S5P: the least spread, and what the rule's pack gives beside it.
void match_least_spread(benchmark::State& state) {
  const auto cells = testing::random_cells(100, SHELF_SEED, testing::MIXED_SHELF);
  const Pack balanced = timed_match(state, cells, {.series = 14, .parallel = 5, .min_spread = true});
  const Pack by_rule = match(cells, {.series = 14, .parallel = 5});
  state.counters["rule_spread_mAh"] = by_rule.spread_ah() * 1000.0;
  state.counters["rule_weakest_block_Ah"] = by_rule.weakest_ah();
  benchmark::DoNotOptimize(balanced);
}

constexpr int STOCK_CELLS = 2000;
constexpr int SAVED_PACKS = 6;  // of 20S5P: 600 cells out of stock

// The cells in stock of `storage`, as the dialog and `lab pack` take them.
Candidates in_stock(const Storage& storage) {
  Candidates found = candidates_of(storage.find_runs({.limit = EVERY_RUN}));
  leave_out_packed(found, storage.saved_packs());
  return found;
}

// A results database of STOCK_CELLS cells, SAVED_PACKS of its packs saved.
struct StockFile {
  StockFile() {
    stand::testing::add_finished_runs(file, {.runs = STOCK_CELLS, .samples_per_run = 0});
    Storage storage(file);
    for (int p = 0; p < SAVED_PACKS; ++p) {
      const PackRequest request{.series = 20, .parallel = 5};
      storage.save_pack(saved_of(match(in_stock(storage).cells, request), request, fmt::format("P-{}", p), "bench"));
    }
  }
  stand::testing::TempDir folder;
  std::filesystem::path file = folder / "stand.db";
};

void match_from_stock(benchmark::State& state) {
  const StockFile stock;
  const Storage storage(stock.file, Storage::Access::READ_ONLY);
  Candidates found;
  Pack pack;
  for (auto _ : state) {
    found = in_stock(storage);
    pack = match(found.cells, {.series = 20, .parallel = 10});
    benchmark::DoNotOptimize(pack);
  }
  report(state, pack);
  state.counters["in_stock"] = static_cast<double>(found.cells.size());
  state.counters["in_packs"] = found.in_packs;
}

void save_and_dissolve(benchmark::State& state) {
  const StockFile stock;
  Storage storage(stock.file);
  const PackRequest request{.series = 20, .parallel = 10};
  const SavedPack pack = saved_of(match(in_stock(storage).cells, request), request, "B", "bench");
  for (auto _ : state) {
    storage.save_pack(pack);
    storage.dissolve_pack("B");
  }
}

BENCHMARK(match_from_stock)->Unit(benchmark::kMillisecond);
BENCHMARK(save_and_dissolve)->Unit(benchmark::kMillisecond);
BENCHMARK(match_shelf)->Args({2000, 20, 10})->Args({400, 14, 5})->Args({2000, 40, 50})->Unit(benchmark::kMillisecond);
BENCHMARK(match_within_five_milliohms)->Unit(benchmark::kMillisecond);
BENCHMARK(match_one_cell_a_block)->Unit(benchmark::kMillisecond);
BENCHMARK(match_equal_cells)->Unit(benchmark::kMillisecond);
BENCHMARK(match_least_spread)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace stand::packs
