// The pack matcher: its optimum against every assignment of a few cells, its refusals, its
// answer for a lab's shelf of 400 cells, and the candidates it takes from a history's runs.

#include "stand/packs/matcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "packs/random_cells.h"
#include "stand/packs/pack_text.h"

namespace stand::packs {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

std::int64_t milliamp_hours(double ah) { return std::llround(ah * 1000.0); }

std::int64_t spread_mah(const Pack& pack) { return milliamp_hours(pack.spread_ah()); }

std::int64_t weakest_mah(const Pack& pack) { return milliamp_hours(pack.blocks.back().capacity_ah()); }

// Every way to put S×P of the cells into S blocks of P, through a search that fills each cell
// into a block or leaves it out: the least spread among those whose weakest block is at least
// `floor` (the matcher's promise: a cell left over never weakens the weakest block).
class Enumeration {
 public:
  Enumeration(std::vector<std::int64_t> capacities, int series, int parallel, std::int64_t floor)
      : _capacities(std::move(capacities)), _parallel(parallel), _floor(floor), _sums(series), _counts(series) {}

  std::int64_t least_spread() {
    _place(0, 0);
    return _best;
  }

 private:
  void _place(std::size_t cell, int placed) {
    const int needed = static_cast<int>(_sums.size()) * _parallel;
    if (placed == needed) {
      const auto [low, high] = std::minmax_element(_sums.begin(), _sums.end());
      if (*low >= _floor) _best = std::min(_best, *high - *low);
      return;
    }
    if (cell == _capacities.size()) return;
    if (static_cast<int>(_capacities.size() - cell) > needed - placed) _place(cell + 1, placed);  // left out
    bool tried_empty = false;  // empty blocks are alike: one of them is enough
    for (std::size_t b = 0; b < _sums.size(); ++b) {
      if (_counts[b] == _parallel || (_counts[b] == 0 && tried_empty)) continue;
      tried_empty |= _counts[b] == 0;
      _sums[b] += _capacities[cell];
      ++_counts[b];
      _place(cell + 1, placed + 1);
      _sums[b] -= _capacities[cell];
      --_counts[b];
    }
  }

  const std::vector<std::int64_t> _capacities;
  const int _parallel;
  const std::int64_t _floor;
  std::vector<std::int64_t> _sums;
  std::vector<int> _counts;
  std::int64_t _best = std::numeric_limits<std::int64_t>::max();
};

struct Shape {
  int cells;
  int series;
  int parallel;
};

// 6 to 9 cells, all used or some left over.
constexpr Shape SMALL_SHAPES[] = {{6, 3, 2}, {6, 2, 3}, {8, 4, 2}, {8, 2, 4}, {9, 3, 3},
                                  {6, 2, 2}, {8, 2, 3}, {9, 3, 2}, {9, 4, 2}, {7, 3, 2}};
constexpr int DRAWS_PER_SHAPE = 8;

TEST(Matcher, ReachesTheLeastSpreadOfEveryAssignmentOfAFewCells) {
  for (const Shape& shape : SMALL_SHAPES) {
    for (int draw = 1; draw <= DRAWS_PER_SHAPE; ++draw) {
      SCOPED_TRACE(
          fmt::format("{} cells into {}, draw {}", shape.cells, shape_text(shape.series, shape.parallel), draw));
      const auto cells = testing::random_cells(shape.cells, static_cast<std::uint64_t>(draw));
      const PackRequest request{.series = shape.series, .parallel = shape.parallel};
      std::vector<std::int64_t> capacities;
      for (const auto& cell : cells) capacities.push_back(milliamp_hours(cell.capacity_ah));

      const Pack pack = match(cells, request);
      const std::int64_t floor = weakest_mah(snake_draft(cells, request));
      EXPECT_EQ(spread_mah(pack), Enumeration(capacities, shape.series, shape.parallel, floor).least_spread());
      EXPECT_GE(weakest_mah(pack), floor);
      EXPECT_EQ(pack.left_over.size(), static_cast<std::size_t>(shape.cells - shape.series * shape.parallel));
    }
  }
}

TEST(Matcher, SnakeDraftDealsTheStrongestCellsThereAndBack) {
  std::vector<Candidate> cells;
  for (int i = 0; i < 7; ++i) cells.push_back({.cell = fmt::format("E{}", i + 1), .capacity_ah = 3.0 - 0.1 * i});
  const Pack draft = snake_draft(cells, {.series = 3, .parallel = 2});
  // E1+E6, E2+E5, E3+E4: 5.5 Ah each; E7, the weakest, is left over.
  ASSERT_EQ(draft.blocks.size(), 3u);
  EXPECT_THAT(draft.blocks[0].cells, ElementsAre(Field(&Candidate::cell, "E1"), Field(&Candidate::cell, "E6")));
  EXPECT_THAT(draft.blocks[1].cells, ElementsAre(Field(&Candidate::cell, "E2"), Field(&Candidate::cell, "E5")));
  EXPECT_THAT(draft.blocks[2].cells, ElementsAre(Field(&Candidate::cell, "E3"), Field(&Candidate::cell, "E4")));
  EXPECT_THAT(draft.left_over, ElementsAre(Field(&Candidate::cell, "E7")));
  EXPECT_NEAR(draft.spread_ah(), 0.0, 1e-9);
}

// With every sum alike whatever goes where, the resistance decides: like with like.
TEST(Matcher, EqualSumsPutCellsOfLikeResistanceTogether) {
  std::vector<Candidate> cells;
  for (const double ir : {20.0, 41.0, 21.0, 40.0, 30.0, 31.0})
    cells.push_back({.cell = fmt::format("R{}", ir), .capacity_ah = 3.0, .ir_mohm = ir});
  const Pack pack = match(cells, {.series = 3, .parallel = 2});
  std::vector<double> spreads;
  for (const auto& block : pack.blocks) spreads.push_back(block.ir_spread_mohm());
  EXPECT_THAT(spreads, ElementsAre(1.0, 1.0, 1.0));
  EXPECT_DOUBLE_EQ(pack.max_ir_spread_mohm(), 1.0);
}

TEST(Matcher, SameCellsInAnyOrderGiveTheSamePack) {
  auto cells = testing::random_cells(120, 11);
  const PackRequest request{.series = 7, .parallel = 4};
  const std::string first = assignment_csv(match(cells, request));
  std::mt19937_64 random(5);
  for (int round = 0; round < 3; ++round) {
    std::shuffle(cells.begin(), cells.end(), random);
    EXPECT_EQ(assignment_csv(match(cells, request)), first);
  }
}

TEST(Matcher, TakesOnlyTheChosenGrades) {
  auto cells = testing::random_cells(30, 3);
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i].grade = std::string(1, static_cast<char>('A' + i % 3));
  const Pack pack = match(cells, {.series = 4, .parallel = 2, .grades = {"A", "C"}});
  for (const auto& block : pack.blocks) {
    for (const auto& cell : block.cells) EXPECT_NE(cell.grade, "B") << cell.cell;
  }
  for (const auto& cell : pack.left_over) EXPECT_NE(cell.grade, "B") << cell.cell;
  EXPECT_EQ(pack.left_over.size(), 20u - 8u);
}

TEST(Matcher, KeepsEveryBlockWithinTheResistanceLimit) {
  const auto cells = testing::random_cells(60, 8);
  const Pack pack = match(cells, {.series = 5, .parallel = 3, .max_ir_spread_mohm = 4.0});
  for (const auto& block : pack.blocks) EXPECT_LE(block.ir_spread_mohm(), 4.0 + 1e-9);
}

// On a shelf of 400 cells (whole mAh) into 14S5P. The lower bound, for the cells the matcher put
// in: whatever the grouping, the 14 sums add up to their total T, so the strongest holds at least
// T/14 and the weakest at most T/14; in whole mAh the spread is therefore at least 1 mAh when T is
// not a multiple of 14, and 0 only when it is. No regrouping of those cells does better, and
// within 10 % of that bound means exactly the bound on this grid.
TEST(Matcher, ShelfOfFourHundredInto14S5PReachesTheBoundAndBeatsTheSnakeDraft) {
  const auto cells = testing::random_cells(400, 2024);
  const PackRequest request{.series = 14, .parallel = 5};
  const Pack pack = match(cells, request);
  const Pack draft = snake_draft(cells, request);

  std::int64_t total = 0;
  for (const auto& block : pack.blocks) total += milliamp_hours(block.capacity_ah());
  const std::int64_t bound = total % 14 == 0 ? 0 : 1;
  EXPECT_LE(static_cast<double>(spread_mah(pack)), 1.1 * static_cast<double>(bound));
  EXPECT_LE(spread_mah(pack), spread_mah(draft));
  EXPECT_GE(weakest_mah(pack), weakest_mah(draft));
  EXPECT_LE(pack.max_ir_spread_mohm(), draft.max_ir_spread_mohm());
  EXPECT_EQ(pack.left_over.size(), 400u - 70u);
}

struct Refusal {
  const char* name;
  int cells;
  PackRequest request;
  std::string text;
};

TEST(Matcher, RefusesWhatCannotBeMatchedInTheOperatorsWords) {
  const Refusal refusals[] = {
      {"SeriesBelowOne", 10, {.series = 0, .parallel = 2}, "S має бути не менше 1, а задано 0"},
      {"ParallelBelowOne", 10, {.series = 2, .parallel = -1}, "P має бути не менше 1, а задано -1"},
      {"MoreThanTwoThousand",
       2100,
       {.series = 41, .parallel = 50},
       "Батарея 41S50P — це 2050 елементів, а скласти можна щонайбільше 2000: зменшіть S або P"},
      {"FewerCellsThanSTimesP",
       5,
       {.series = 3, .parallel = 2},
       "Для батареї 3S2P потрібно 6 елементів, а придатних лише 5: додайте протестовані елементи, виберіть більше "
       "груп або зменшіть S чи P"},
      {"FewerOfTheChosenGrades",
       10,
       {.series = 2, .parallel = 2, .grades = {"B", "C"}},
       "Для батареї 2S2P потрібно 4 елементів, а придатних груп B, C лише 0: додайте протестовані елементи, виберіть "
       "більше груп або зменшіть S чи P"},
      {"NegativeResistanceLimit",
       10,
       {.series = 2, .parallel = 2, .max_ir_spread_mohm = -1.0},
       "Межа розкиду опору в блоці має бути невідʼємним числом, мОм"},
      {"ResistanceLimitNoArrangementKeeps",
       6,
       {.series = 3, .parallel = 2, .max_ir_spread_mohm = 0.0},
       "Не вдалося скласти блоки з розкидом опору до 0.0 мОм: у блоці "},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const auto cells = testing::random_cells(refusal.cells, 1);
    try {
      match(cells, refusal.request);
      ADD_FAILURE() << "matched";
    } catch (const PackRefusal& error) {
      EXPECT_THAT(error.what(), ::testing::StartsWith(refusal.text));
    }
  }
}

stand::Run run(std::int64_t id, const std::string& cell, Outcome outcome, double capacity_ah) {
  return {.serial = "SIM-1",
          .capacity_ah = capacity_ah,
          .outcome = outcome,
          .id = id,
          .cell = cell,
          .ir_mohm = 30.0 + static_cast<double>(id),
          .grade = "A"};
}

TEST(Candidates, AreTheNewestDoneRunOfEachCellId) {
  const std::vector<stand::Run> runs = {
      run(9, "C-2", Outcome::FAILED, 0.5),  // newest of C-2, but not done
      run(8, "", Outcome::DONE, 3.0),       // no cell id: not matched, counted
      run(7, "C-1", Outcome::DONE, 2.9),    // newest done of C-1
      run(6, "C-2", Outcome::DONE, 3.1),   run(5, "C-1", Outcome::DONE, 2.5),
      run(4, "", Outcome::STOPPED, 1.0),  // no cell id, and not done: not counted
      run(3, "", Outcome::DONE, 2.0),
  };
  const Candidates found = candidates_of(runs);
  EXPECT_EQ(found.runs_without_cell, 2);
  EXPECT_THAT(found.cells,
              ElementsAre(Candidate{.cell = "C-1", .capacity_ah = 2.9, .ir_mohm = 37.0, .grade = "A", .run_id = 7},
                          Candidate{.cell = "C-2", .capacity_ah = 3.1, .ir_mohm = 36.0, .grade = "A", .run_id = 6}));
}

}  // namespace
}  // namespace stand::packs
