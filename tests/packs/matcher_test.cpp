// The pack matcher: its optimum against every assignment of a few cells, its refusals, its
// answer for a lab's shelf of 400 cells, and the candidates it takes from a history's runs.

#include "stand/packs/matcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <set>
#include <span>

#include "packs/random_cells.h"
#include "stand/packs/band_draft.h"
#include "stand/packs/pack_text.h"

namespace stand::packs {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

std::int64_t milliamp_hours(double ah) { return std::llround(ah * 1000.0); }

std::int64_t spread_mah(const Pack& pack) { return milliamp_hours(pack.spread_ah()); }

std::int64_t weakest_mah(const Pack& pack) { return milliamp_hours(pack.weakest_ah()); }

std::int64_t tenth_milliohms(double mohm) { return std::llround(mohm * 10.0); }

// What the matcher minimises, member by member, on the grid a stand measures on.
struct Rank {
  std::int64_t spread_mah = 0;
  std::int64_t weakness_mah = 0;  // for the least spread only: the weakest block's sum, negated
  std::int64_t widest_ir = 0;     // tenths of mΩ: the widest resistance spread of a block
  std::int64_t total_ir = 0;      // tenths of mΩ: the blocks' resistance spreads, summed

  auto operator<=>(const Rank&) const = default;
};

Rank rank_of(const Pack& pack, bool min_spread) {
  Rank rank{.spread_mah = spread_mah(pack), .weakness_mah = min_spread ? -weakest_mah(pack) : 0};
  for (const auto& block : pack.blocks) {
    const std::int64_t ir = tenth_milliohms(block.ir_spread_mohm());
    rank.widest_ir = std::max(rank.widest_ir, ir);
    rank.total_ir += ir;
  }
  return rank;
}

// Every way to put S×P of the cells into S blocks of P, through a search that fills each cell
// into a block or leaves it out: the best rank among those whose weakest block is at least
// `floor` (the matcher's rule: a cell left over never weakens the weakest block; without it, the
// least spread, and the stronger pack of equal spread) and whose blocks keep the resistance limit;
// nothing when there is none.
class Enumeration {
 public:
  Enumeration(std::span<const Candidate> cells, int series, int parallel, std::optional<std::int64_t> floor_mah,
              std::optional<double> ir_limit_mohm)
      : _parallel(parallel), _floor(floor_mah), _blocks(static_cast<std::size_t>(series)) {
    for (const auto& cell : cells) _cells.push_back({milliamp_hours(cell.capacity_ah), tenth_milliohms(*cell.ir_mohm)});
    if (ir_limit_mohm) _limit = tenth_milliohms(*ir_limit_mohm);
  }

  std::optional<Rank> best() {
    _place(0, 0);
    return _best;
  }

 private:
  struct Measured {
    std::int64_t mah;
    std::int64_t ir;
  };
  struct Filling {
    std::int64_t sum = 0;
    std::vector<std::int64_t> irs;
  };

  void _judge() {
    const auto [low, high] = std::minmax_element(_blocks.begin(), _blocks.end(),
                                                 [](const Filling& a, const Filling& b) { return a.sum < b.sum; });
    if (_floor && low->sum < *_floor) return;
    Rank rank{.spread_mah = high->sum - low->sum, .weakness_mah = _floor ? 0 : -low->sum};
    for (const auto& block : _blocks) {
      const auto [lowest, highest] = std::minmax_element(block.irs.begin(), block.irs.end());
      if (_limit && *highest - *lowest > *_limit) return;
      rank.widest_ir = std::max(rank.widest_ir, *highest - *lowest);
      rank.total_ir += *highest - *lowest;
    }
    if (!_best || rank < *_best) _best = rank;
  }

  void _place(std::size_t cell, int placed) {
    const int needed = static_cast<int>(_blocks.size()) * _parallel;
    if (placed == needed) return _judge();
    if (cell == _cells.size()) return;
    if (static_cast<int>(_cells.size() - cell) > needed - placed) _place(cell + 1, placed);  // left out
    bool tried_empty = false;  // empty blocks are alike: one of them is enough
    for (auto& block : _blocks) {
      if (static_cast<int>(block.irs.size()) == _parallel || (block.irs.empty() && tried_empty)) continue;
      tried_empty |= block.irs.empty();
      block.sum += _cells[cell].mah;
      block.irs.push_back(_cells[cell].ir);
      _place(cell + 1, placed + 1);
      block.sum -= _cells[cell].mah;
      block.irs.pop_back();
    }
  }

  std::vector<Measured> _cells;
  const int _parallel;
  const std::optional<std::int64_t> _floor;
  std::optional<std::int64_t> _limit;
  std::vector<Filling> _blocks;
  std::optional<Rank> _best;
};

struct Shape {
  int cells;
  int series;
  int parallel;
};

// 6 to 12 cells, all used or some left over.
constexpr Shape SMALL_SHAPES[] = {{6, 3, 2},  {6, 2, 3},  {8, 4, 2},  {8, 2, 4},  {9, 3, 3},
                                  {6, 2, 2},  {8, 2, 3},  {9, 3, 2},  {9, 4, 2},  {7, 3, 2},
                                  {10, 5, 2}, {12, 6, 2}, {12, 4, 3}, {12, 3, 4}, {11, 5, 2}};
constexpr int DRAWS_PER_SHAPE = 8;

// Capacities of four values only: many arrangements share the least spread, and the resistance
// decides between them.
constexpr testing::Shelf ALIKE_SHELF{
    .lowest_mah = 3000, .highest_mah = 3003, .lowest_tenth_mohm = 200, .highest_tenth_mohm = 900};

struct Rules {
  const char* name;
  testing::Shelf shelf;
  bool min_spread;
  std::optional<double> ir_limit_mohm;
};

// The matcher's pack ranks as the best of every assignment: by its rule (no block weaker than the
// snake draft's) or for the least spread, with a resistance limit or without; and it refuses
// exactly when no assignment keeps the limit.
TEST(Matcher, RanksAsTheBestOfEveryAssignmentOfAFewCells) {
  const Rules rules[] = {
      {"ByTheRule", {}, false, std::nullopt},
      {"ByTheRuleAmongAlikeCells", ALIKE_SHELF, false, std::nullopt},
      {"LeastSpread", testing::MIXED_SHELF, true, std::nullopt},
      {"LeastSpreadAmongAlikeCells", ALIKE_SHELF, true, std::nullopt},
      {"LeastSpreadWithin16Milliohms", testing::MIXED_SHELF, true, 16.0},
  };
  for (const auto& rule : rules) {
    for (const Shape& shape : SMALL_SHAPES) {
      for (int draw = 1; draw <= DRAWS_PER_SHAPE; ++draw) {
        SCOPED_TRACE(fmt::format("{}: {} cells into {}, draw {}", rule.name, shape.cells,
                                 shape_text(shape.series, shape.parallel), draw));
        const auto cells = testing::random_cells(shape.cells, static_cast<std::uint64_t>(draw), rule.shelf);
        const PackRequest request{.series = shape.series,
                                  .parallel = shape.parallel,
                                  .max_ir_spread_mohm = rule.ir_limit_mohm,
                                  .min_spread = rule.min_spread};
        std::optional<std::int64_t> floor;
        if (!rule.min_spread) floor = weakest_mah(snake_draft(cells, request));
        const auto best = Enumeration(cells, shape.series, shape.parallel, floor, rule.ir_limit_mohm).best();
        if (!best) {
          EXPECT_THROW(match(cells, request), PackRefusal);
          continue;
        }
        const Pack pack = match(cells, request);
        EXPECT_EQ(rank_of(pack, rule.min_spread), *best);
        if (floor) {
          EXPECT_GE(weakest_mah(pack), *floor);
        }
        EXPECT_EQ(pack.left_over.size(), static_cast<std::size_t>(shape.cells - shape.series * shape.parallel));
      }
    }
  }
}

// By the rule under a resistance limit the floor is the draft within bands of resistance, which no
// enumeration knows: the pack keeps the limit, and is refused only where no assignment does.
TEST(Matcher, ByTheRuleUnderALimitRefusesOnlyWhereNoAssignmentKeepsIt) {
  constexpr double LIMIT = 16.0;
  int refused = 0;
  for (const Shape& shape : SMALL_SHAPES) {
    for (int draw = 1; draw <= DRAWS_PER_SHAPE; ++draw) {
      SCOPED_TRACE(
          fmt::format("{} cells into {}, draw {}", shape.cells, shape_text(shape.series, shape.parallel), draw));
      const auto cells = testing::random_cells(shape.cells, static_cast<std::uint64_t>(draw), testing::MIXED_SHELF);
      const PackRequest request{.series = shape.series, .parallel = shape.parallel, .max_ir_spread_mohm = LIMIT};
      if (!Enumeration(cells, shape.series, shape.parallel, std::nullopt, LIMIT).best()) {
        EXPECT_THROW(match(cells, request), PackRefusal);
        ++refused;
        continue;
      }
      const Pack pack = match(cells, request);
      for (const auto& block : pack.blocks) EXPECT_LE(block.ir_spread_mohm(), LIMIT + 1e-9);
    }
  }
  EXPECT_GT(refused, 0);  // the limit bites on some draws, or the refusals above were never tried
}

// 2,000 cells of 20 to 80 mΩ hold seven 5 mΩ bands of forty cells many times over: the blocks the
// search starts from are found there at once (the whole match, balanced, is in the benchmark).
TEST(BandDraft, FindsSevenBlocksOfFortyWithinFiveMilliohmsAmongTwoThousandCells) {
  auto cells = testing::random_cells(
      2000, 7, {.lowest_mah = 1800, .highest_mah = 3200, .lowest_tenth_mohm = 200, .highest_tenth_mohm = 800});
  std::sort(cells.begin(), cells.end(),
            [](const Candidate& a, const Candidate& b) { return a.capacity_ah > b.capacity_ah; });
  std::vector<search::Cell> measured;
  for (const auto& cell : cells)
    measured.push_back({std::llround(cell.capacity_ah * 1e6), std::llround(*cell.ir_mohm * 1e3)});
  constexpr std::int64_t LIMIT = 5'000;  // µΩ
  const auto places = search::band_draft(measured, 7, 40, LIMIT);
  ASSERT_TRUE(places);
  ASSERT_EQ(places->size(), 280u);
  EXPECT_EQ(std::set<int>(places->begin(), places->end()).size(), 280u);  // each cell once
  for (std::size_t b = 0; b < 7; ++b) {
    const auto [low, high] = std::minmax_element(places->begin() + static_cast<std::ptrdiff_t>(b * 40),
                                                 places->begin() + static_cast<std::ptrdiff_t>((b + 1) * 40),
                                                 [&](int x, int y) { return *measured[x].ir < *measured[y].ir; });
    EXPECT_LE(*measured[*high].ir - *measured[*low].ir, LIMIT) << "block " << b + 1;
  }
  EXPECT_GE(search::most_blocks_within(measured, 40, LIMIT), 7 * 5);  // some 160 cells in each of twelve bands
}

// The rule keeps the strongest cells in; the least spread may leave one out and weaken every block.
TEST(Matcher, LeastSpreadMayCostTheWeakestBlockThatTheRuleKeeps) {
  std::vector<Candidate> cells;
  for (const double ah : {3.5, 3.0, 3.0, 2.9, 2.9})
    cells.push_back({.cell = fmt::format("E{}", cells.size() + 1), .capacity_ah = ah, .ir_mohm = 30.0});
  const Pack kept = match(cells, {.series = 2, .parallel = 2});
  EXPECT_EQ(spread_mah(kept), 400);  // 3.5 + 2.9 against 3.0 + 3.0
  EXPECT_EQ(weakest_mah(kept), 6000);
  const Pack balanced = match(cells, {.series = 2, .parallel = 2, .min_spread = true});
  EXPECT_EQ(spread_mah(balanced), 0);  // 3.0 + 2.9 twice, 3.5 left over
  EXPECT_EQ(weakest_mah(balanced), 5900);
  EXPECT_THAT(balanced.left_over, ElementsAre(Field(&Candidate::cell, "E1")));
  EXPECT_THAT(pack_report(balanced), ::testing::HasSubstr("\nНайслабший блок: 5.900 Аг\n"));
}

// The least spread starts from the rule's pack: never a wider spread, nor a weaker pack for the same.
TEST(Matcher, LeastSpreadIsNeverWorseThanTheRulesPack) {
  for (const int count : {72, 75, 80, 100}) {
    SCOPED_TRACE(fmt::format("{} cells into 14S5P", count));
    const auto cells = testing::random_cells(count, 7, testing::MIXED_SHELF);
    const Pack by_rule = match(cells, {.series = 14, .parallel = 5});
    const Pack balanced = match(cells, {.series = 14, .parallel = 5, .min_spread = true});
    EXPECT_LE(spread_mah(balanced), spread_mah(by_rule));
    if (spread_mah(balanced) == spread_mah(by_rule)) {
      EXPECT_GE(weakest_mah(balanced), weakest_mah(by_rule));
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
  const Pack pack = match(cells, {.series = 4, .parallel = 2, .grades = {{"A", "C"}}});
  for (const auto& block : pack.blocks) {
    for (const auto& cell : block.cells) EXPECT_NE(cell.grade, "B") << cell.cell;
  }
  for (const auto& cell : pack.left_over) EXPECT_NE(cell.grade, "B") << cell.cell;
  EXPECT_EQ(pack.left_over.size(), 20u - 8u);
}

std::set<std::string> grades_in(const Pack& pack) {
  std::set<std::string> grades;
  for (const auto& block : pack.blocks) {
    for (const auto& cell : block.cells) grades.insert(cell.grade);
  }
  return grades;
}

TEST(Matcher, LeavesTheRejectBoxOutUnlessItIsChosen) {
  constexpr const char* REJECT = "поза групами";
  auto cells = testing::random_cells(12, 5);
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i].grade = i % 2 == 0 ? "A" : REJECT;
  const Pack by_default = match(cells, {.series = 3, .parallel = 2, .reject_grade = REJECT});
  EXPECT_THAT(grades_in(by_default), ElementsAre("A"));
  EXPECT_TRUE(by_default.left_over.empty());  // the rejects are no candidates at all
  const Pack chosen = match(cells, {.series = 3, .parallel = 4, .grades = {{"A", REJECT}}, .reject_grade = REJECT});
  EXPECT_THAT(grades_in(chosen), ElementsAre("A", REJECT));
}

// As the pack dialog's "без межі" at 0: the cells without a resistance are candidates too.
TEST(Matcher, AResistanceLimitOfZeroIsNoLimit) {
  auto cells = testing::random_cells(40, 9);
  for (std::size_t i = 0; i < cells.size(); i += 3) cells[i].ir_mohm.reset();
  const Pack unlimited = match(cells, {.series = 5, .parallel = 6});
  EXPECT_EQ(assignment_csv(match(cells, {.series = 5, .parallel = 6, .max_ir_spread_mohm = 0.0})),
            assignment_csv(unlimited));
  EXPECT_EQ(unlimited.left_over.size(), 10u);  // the cells without a resistance among those used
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
       {.series = 2, .parallel = 2, .grades = {{"B", "C"}}},
       "Для батареї 2S2P потрібно 4 елементів, а придатних груп B, C лише 0: додайте протестовані елементи, виберіть "
       "більше груп або зменшіть S чи P"},
      {"NegativeResistanceLimit",
       10,
       {.series = 2, .parallel = 2, .max_ir_spread_mohm = -1.0},
       "Межа розкиду опору в блоці має бути невідʼємним числом, мОм"},
      {"NoGradeChosen",
       10,
       {.series = 2, .parallel = 2, .grades = std::vector<std::string>{}},
       "Не вибрано жодної групи: виберіть хоча б одну"},
      {"RejectBoxLeftOut",
       10,
       {.series = 2, .parallel = 2, .reject_grade = "A"},
       "Для батареї 2S2P потрібно 4 елементів, а придатних (без «A») лише 0: додайте протестовані елементи, "
       "виберіть більше груп або зменшіть S чи P"},
      {"ResistanceLimitNoArrangementKeeps",
       6,
       {.series = 3, .parallel = 2, .max_ir_spread_mohm = 0.1},
       "З розкидом опору в блоці до 0.1 мОм виходить блоків щонайбільше 1, а потрібно 3: збільште межу, додайте "
       "елементи або виберіть інші групи"},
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
