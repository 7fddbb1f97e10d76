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

// Lower is better, member by member.
struct Score {
  std::int64_t ir_excess = 0;  // resistance spread beyond the limit, summed over the blocks
  std::int64_t spread = 0;     // strongest block's sum minus the weakest's
  // Blocks at the strongest or the weakest sum: with two at the top no single swap lowers the
  // spread, but one that moves either of them away leads there.
  int extremes = 0;
  std::int64_t ir_total = 0;  // the blocks' resistance spreads, summed

  auto operator<=>(const Score&) const = default;
};

class Search {
 public:
  // `cells` strongest first, at least S×P of them; starts from the snake draft of the first S×P.
  Search(std::vector<Cell> cells, int series, int parallel, std::optional<std::int64_t> ir_limit);

  // Swaps, between blocks or with a cell left over, while any swap lowers the score; a swap with
  // a cell left over never weakens the weakest block.
  void settle();
  // `settle`, then a few random swaps (between blocks, or with cells left over) and `settle` again,
  // many times, keeping the best arrangement whose weakest block is no weaker than the draft's:
  // what one swap at a time cannot reach.
  void settle_with_shakes(std::uint64_t seed);

  // The cells of block b, by their index in `cells`.
  std::span<const int> block(int b) const;
  const std::vector<int>& left_over() const { return _pool; }
  const Score& score() const { return _score; }

 private:
  int _used() const { return _series * _parallel; }
  std::int64_t _strongest() const { return _sum[_order.front()]; }
  std::int64_t _weakest() const { return _sum[_order.back()]; }
  std::int64_t _excess(std::int64_t range) const;
  std::int64_t _range_with(int block, int place, int incoming) const;
  std::optional<std::int64_t> _strongest_besides(int a, int b) const;
  std::optional<std::int64_t> _weakest_besides(int a, int b) const;

  // What a swap must lower: the score's members up to the blocks at the extremes, or any.
  enum class Goal { SUMS, ANY };
  std::optional<Score> _score_after(int place, int other_place, int incoming) const;
  bool _better(const Score& after, Goal goal) const;
  std::pair<std::int64_t, std::int64_t> _sum_window(int a) const;
  bool _try_partners(int place, int first_block, Goal goal, bool edges_only);
  bool _improve_at_extremes();
  bool _improve_anywhere();

  void _refresh_all();
  void _refresh_block(int b);
  void _refresh_score();
  void _swap_places(int place, int other_place);
  void _take_left_over(int place, int cell);

  const std::vector<Cell> _cells;  // strongest first
  const int _series;
  const int _parallel;
  const std::optional<std::int64_t> _ir_limit;
  std::vector<int> _at;        // the cell in each place of the blocks
  std::vector<int> _pool;      // the cells left over, by rising index
  std::vector<int> _place_of;  // by cell: its place in a block, or -1 when left over
  std::vector<std::int64_t> _sum;
  std::vector<std::int64_t> _ir_range;
  std::vector<char> _ir_edge;  // by place: the cell holds its block's lowest or highest resistance
  std::vector<int> _order;     // blocks by falling sum
  Score _score;
  std::int64_t _draft_weakest = 0;        // no arrangement kept may have a weaker block
  mutable std::int64_t _evaluations = 0;  // swaps weighed so far: bounds the shakes
};

}  // namespace stand::packs::search
