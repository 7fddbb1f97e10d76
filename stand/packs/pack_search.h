#pragma once

// The matcher's search, in whole micro-units so that sums compare exactly: a swap that looked
// better only by a rounding error would keep it going, and the same cells would not always give
// the same pack. A micro-ampere-hour and a micro-ohm lie far below what a stand measures.
//
// Block b holds the places [b×P, (b+1)×P) of the arrangement; the cells left over are kept in
// the order of their index, which is the order of falling capacity, so that the ones a block can
// take are found by halving.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace stand::packs::search {

struct Cell {
  std::int64_t capacity = 0;       // µAh
  std::optional<std::int64_t> ir;  // µΩ
};

// Lower is better, member by member: the resistance spreads come before the blocks at the
// extremes, so that of two arrangements of equal spread the one with like cells together wins.
struct Score {
  std::int64_t ir_excess = 0;  // resistance spread beyond the limit, summed over the blocks
  std::int64_t spread = 0;     // strongest block's sum minus the weakest's
  // Without `Rules::keep_weakest`: the weakest block's sum, negated, so that a balance costs no
  // more capacity than it must. With it, 0: the rule already keeps the weakest block.
  std::int64_t weakness = 0;
  std::int64_t ir_widest = 0;  // the widest resistance spread of a block
  std::int64_t ir_total = 0;   // the blocks' resistance spreads, summed
  // Blocks at the strongest or the weakest sum: with two at the top no single swap lowers the
  // spread, but one that moves either of them away leads there.
  int extremes = 0;

  auto operator<=>(const Score&) const = default;
};

// The snake draft of the first S×P cells: round r deals the next S cells to blocks 1..S, the
// round after to S..1.
std::vector<int> snake_draft(int series, int parallel);

struct Rules {
  std::optional<std::int64_t> ir_limit;
  // No block weaker than the first arrangement's weakest: the pack never pays for its balance
  // with capacity. Without it, cells left over may replace stronger ones if the spread falls.
  bool keep_weakest = true;
};

class Search {
 public:
  // `cells` strongest first, at least S×P of them; `start` the cell of each place, each cell once.
  Search(std::vector<Cell> cells, int series, int parallel, Rules rules, std::vector<int> start);

  // Swaps while any lowers the score, then a few random swaps (between blocks, or with cells left over) and `settle`
  // again, many times, keeping the best arrangement: what one swap at a time cannot reach. All of it within a budget of
  // swaps weighed, so that the largest packs answer within about a second; a count, not a clock, keeps the answer the
  // same on every machine.
  void settle_with_shakes(std::uint64_t seed);

  // The cells of block b, by their index in `cells`.
  std::span<const int> block(int b) const;
  const std::vector<int>& left_over() const { return _pool; }
  // The cell of each place, as the constructor takes them.
  const std::vector<int>& places() const { return _at; }
  const Score& score() const { return _score; }

 private:
  // Swaps, between blocks or with a cell left over, while any swap lowers the score (at the
  // extremes first), within the budget.
  void settle();
  int _used() const { return _series * _parallel; }
  std::int64_t _strongest() const { return _sum[_order.front()]; }
  std::int64_t _weakest() const { return _sum[_order.back()]; }
  std::int64_t _excess(std::int64_t range) const;
  std::int64_t _range_with(int block, int place, int incoming) const;
  std::optional<std::int64_t> _strongest_besides(int a, int b) const;
  std::optional<std::int64_t> _weakest_besides(int a, int b) const;
  std::int64_t _widest_besides(int a, int b) const;

  std::optional<Score> _score_after(int place, int other_place, int incoming) const;
  std::pair<std::int64_t, std::int64_t> _sum_window(int a) const;
  bool _try_partners(int place, int first_block, bool edges_only);
  bool _improve_at_extremes();
  bool _improve_anywhere();
  bool _spent() const;
  int _extreme(std::int64_t sum) const { return sum == _strongest() || sum == _weakest() ? 1 : 0; }

  void _refresh_all();
  void _refresh_block(int b);
  void _refresh_score();
  void _swap_places(int place, int other_place);
  void _take_left_over(int place, int cell);

  const std::vector<Cell> _cells;  // strongest first
  const int _series;
  const int _parallel;
  const std::optional<std::int64_t> _ir_limit;
  const bool _keep_weakest;
  std::vector<int> _at;        // the cell in each place of the blocks
  std::vector<int> _pool;      // the cells left over, by rising index
  std::vector<int> _place_of;  // by cell: its place in a block, or -1 when left over
  std::vector<std::int64_t> _sum;
  std::vector<std::int64_t> _ir_range;
  std::vector<char> _ir_edge;  // by place: the cell holds its block's lowest or highest resistance
  std::vector<int> _order;     // blocks by falling sum
  std::vector<int> _ir_order;  // blocks by falling resistance spread
  Score _score;
  std::int64_t _draft_weakest = 0;  // with `keep_weakest`, no arrangement kept may have a weaker block
  mutable std::int64_t _work = 0;   // swaps weighed and made so far, in steps of like cost
  std::int64_t _budget = 0;         // the work at which the search stops where it is
};

}  // namespace stand::packs::search
