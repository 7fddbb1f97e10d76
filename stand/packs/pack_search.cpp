#include "stand/packs/pack_search.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <numeric>
#include <random>
#include <tuple>

namespace stand::packs::search {
namespace {

// Shakes after the first settled arrangement, each a few random swaps: they go on until IDLE_SHAKES
// in a row found nothing better, or the search has spent SEARCH_WORK. A step of work is a partner
// weighed, or a cell compared to make or undo a swap: about the same time each, whatever the
// shape of the pack.
constexpr int IDLE_SHAKES = 60;
constexpr int MIN_SHAKE_SWAPS = 2;
constexpr std::int64_t SEARCH_WORK = 50'000'000;

}  // namespace

std::vector<int> snake_draft(int series, int parallel) {
  std::vector<int> places(static_cast<std::size_t>(series) * static_cast<std::size_t>(parallel));
  for (int round = 0; round < parallel; ++round) {
    for (int k = 0; k < series; ++k) {
      const int b = round % 2 == 0 ? k : series - 1 - k;
      places[static_cast<std::size_t>(b * parallel + round)] = round * series + k;
    }
  }
  return places;
}

Search::Search(std::vector<Cell> cells, int series, int parallel, Rules rules, std::vector<int> start)
    : _cells(std::move(cells)),
      _series(series),
      _parallel(parallel),
      _ir_limit(rules.ir_limit),
      _keep_weakest(rules.keep_weakest),
      _at(std::move(start)) {
  _place_of.assign(_cells.size(), -1);
  for (int place = 0; place < _used(); ++place) _place_of[_at[place]] = place;
  for (int cell = 0; cell < static_cast<int>(_cells.size()); ++cell)
    if (_place_of[cell] < 0) _pool.push_back(cell);
  _sum.resize(_series);
  _ir_range.resize(_series);
  _ir_edge.resize(_at.size());
  _refresh_all();
  _draft_weakest = _weakest();
}

std::span<const int> Search::block(int b) const {
  return std::span(_at).subspan(static_cast<std::size_t>(b * _parallel), static_cast<std::size_t>(_parallel));
}

bool Search::_spent() const { return _work >= _budget; }

void Search::settle() {
  for (;;) {
    while (_improve_at_extremes()) {
    }
    if (!_improve_anywhere()) return;
  }
}

void Search::settle_with_shakes(std::uint64_t seed) {
  // One cell a block, each cell left over no stronger than any in the pack: whatever goes where,
  // the sums are the same cells' and no block may take a weaker one.
  if (_parallel == 1 && _keep_weakest) return;
  // Nothing left to gain; but a pack that may weaken for balance may also grow stronger.
  const auto perfect = [this] {
    return _score.ir_excess == 0 && _score.spread == 0 && _score.ir_total == 0 && (_keep_weakest || _pool.empty());
  };
  if (perfect()) return;
  _budget = SEARCH_WORK;
  settle();
  std::mt19937_64 random(seed);
  // The generator's raw numbers, whose sequence the standard fixes (a distribution's is not).
  const auto pick = [&random](int count) { return static_cast<int>(random() % static_cast<std::uint64_t>(count)); };
  const int swaps = std::max(MIN_SHAKE_SWAPS, _series / 4);
  const bool shakable = _series > 1 || !_pool.empty();
  for (int idle = 0; shakable && idle < IDLE_SHAKES && !_spent() && !perfect(); ++idle) {
    const std::vector<int> kept_at = _at;
    const std::vector<int> kept_pool = _pool;
    const Score kept_score = _score;
    _work += static_cast<std::int64_t>(_cells.size());
    for (int i = 0; i < swaps; ++i) {
      const int place = pick(_used());
      // A place in another block, or a cell left over.
      int other = pick(_used() - _parallel + static_cast<int>(_pool.size()));
      if (other >= place / _parallel * _parallel) other += _parallel;
      if (other < _used()) {
        _swap_places(place, other);
      } else {
        _take_left_over(place, _pool[static_cast<std::size_t>(other - _used())]);
      }
    }
    settle();
    if (_score < kept_score && (!_keep_weakest || _weakest() >= _draft_weakest)) {
      idle = -1;
      continue;
    }
    _at = kept_at;
    _pool = kept_pool;
    _refresh_all();
  }
}

std::int64_t Search::_excess(std::int64_t range) const {
  return _ir_limit ? std::max<std::int64_t>(0, range - *_ir_limit) : 0;
}

// The resistance spread of `block` with the cell in `place` replaced by cell `incoming`.
std::int64_t Search::_range_with(int block, int place, int incoming) const {
  std::optional<std::int64_t> low, high;
  for (int p = block * _parallel; p < (block + 1) * _parallel; ++p) {
    const auto& ir = _cells[p == place ? incoming : _at[p]].ir;
    if (!ir) continue;
    low = std::min(low.value_or(*ir), *ir);
    high = std::max(high.value_or(*ir), *ir);
  }
  return low ? *high - *low : 0;
}

std::optional<std::int64_t> Search::_strongest_besides(int a, int b) const {
  for (const int c : _order) {
    if (c != a && c != b) return _sum[c];
  }
  return std::nullopt;
}

std::optional<std::int64_t> Search::_weakest_besides(int a, int b) const {
  for (auto c = _order.rbegin(); c != _order.rend(); ++c) {
    if (*c != a && *c != b) return _sum[*c];
  }
  return std::nullopt;
}

std::int64_t Search::_widest_besides(int a, int b) const {
  for (const int c : _ir_order) {
    if (c != a && c != b) return _ir_range[c];
  }
  return 0;
}

// The score after cell `incoming` takes `place`, its cell going to `other_place` (in another
// block) or, with other_place -1, among the cells left over; nothing when that would weaken the
// weakest block with a cell left over.
std::optional<Score> Search::_score_after(int place, int other_place, int incoming) const {
  ++_work;
  const int a = place / _parallel;
  const int b = other_place >= 0 ? other_place / _parallel : -1;
  const int outgoing = _at[place];
  const std::int64_t gain = _cells[incoming].capacity - _cells[outgoing].capacity;
  const std::int64_t sum_a = _sum[a] + gain;
  const std::int64_t sum_b = b >= 0 ? _sum[b] - gain : sum_a;
  const std::int64_t high = std::max({sum_a, sum_b, _strongest_besides(a, b).value_or(sum_a)});
  const std::int64_t low = std::min({sum_a, sum_b, _weakest_besides(a, b).value_or(sum_a)});
  if (_keep_weakest && b < 0 && low < _weakest()) return std::nullopt;

  Score after{.ir_excess = _score.ir_excess, .spread = high - low, .weakness = _keep_weakest ? 0 : -low};
  const bool ranges_matter = _ir_limit || after.spread == _score.spread;
  if (ranges_matter) _work += 2 * _parallel;
  const std::int64_t range_a = ranges_matter ? _range_with(a, place, incoming) : 0;
  const std::int64_t range_b = b >= 0 && ranges_matter ? _range_with(b, other_place, outgoing) : 0;
  if (_ir_limit) {
    after.ir_excess += _excess(range_a) - _excess(_ir_range[a]);
    if (b >= 0) after.ir_excess += _excess(range_b) - _excess(_ir_range[b]);
  }
  // The finer members only decide between arrangements equal in the coarser ones.
  if (after.ir_excess != _score.ir_excess || after.spread != _score.spread || after.weakness != _score.weakness)
    return after;
  if (high == _strongest() && low == _weakest()) {  // only blocks a and b may have left or joined them
    after.extremes = _score.extremes - _extreme(_sum[a]) + _extreme(sum_a);
    if (b >= 0) after.extremes += _extreme(sum_b) - _extreme(_sum[b]);
  } else {
    _work += _series;
    for (int c = 0; c < _series; ++c) {
      const std::int64_t sum = c == a ? sum_a : c == b ? sum_b : _sum[c];
      if (sum == high || sum == low) ++after.extremes;
    }
  }
  after.ir_widest = std::max({range_a, range_b, _widest_besides(a, b)});
  after.ir_total = _score.ir_total + range_a - _ir_range[a];
  if (b >= 0) after.ir_total += range_b - _ir_range[b];
  return after;
}

// The sums block `a` may take in a swap that leaves the spread no wider, whoever its partner: within
// the spread of every block the swap leaves alone. Any partner leaves alone all other blocks but
// one, so the second strongest and second weakest of them bound it (with two blocks, the swap
// keeps their total, or the other one's sum when the partner is left over). Without a bound
// when some block is beyond the resistance limit: lowering that excess may widen the spread.
std::pair<std::int64_t, std::int64_t> Search::_sum_window(int a) const {
  constexpr std::int64_t NONE = std::numeric_limits<std::int64_t>::max() / 4;
  const std::int64_t spread = _score.spread;
  if (_score.ir_excess > 0) return {-NONE, NONE};
  if (_series == 1) return {_sum[a], NONE};  // only a cell left over: the block must not weaken
  if (_series == 2) {
    const std::int64_t other = _sum[1 - a];
    const std::int64_t total = _sum[a] + other;
    return {std::min(other, (total + 1) / 2) - spread, std::max(other, total / 2) + spread};
  }
  std::vector<std::int64_t> others;  // at most four: the two strongest and the two weakest besides `a`
  for (auto c = _order.begin(); c != _order.end() && others.size() < 2; ++c)
    if (*c != a) others.push_back(_sum[*c]);
  for (auto c = _order.rbegin(); c != _order.rend() && others.size() < 4; ++c)
    if (*c != a) others.push_back(_sum[*c]);
  return {others[1] - spread, others[3] + spread};
}

// The first partner of `place` (a place in another block from `first_block` on, or a cell left
// over) whose swap lowers the score as `goal` asks. Only the cells whose capacity keeps the block
// within its window are weighed: being stored strongest first, they are one run of indices.
// With `edges_only`, only partners that hold their block's lowest or highest resistance, and no
// cell left over.
bool Search::_try_partners(int place, int first_block, bool edges_only) {
  const int a = place / _parallel;
  const auto [lowest_sum, highest_sum] = _sum_window(a);
  const std::int64_t outgoing = _cells[_at[place]].capacity;
  const std::int64_t highest = outgoing + (highest_sum - _sum[a]);
  const std::int64_t lowest = outgoing + (lowest_sum - _sum[a]);
  const auto first = std::partition_point(_cells.begin(), _cells.end(),
                                          [highest](const Cell& cell) { return cell.capacity > highest; });
  for (auto cell = static_cast<int>(first - _cells.begin());
       cell < static_cast<int>(_cells.size()) && _cells[cell].capacity >= lowest; ++cell) {
    if (_spent()) return false;
    ++_work;  // a partner passed over costs as much as one weighed
    const int other = _place_of[cell];
    const bool left_over = other < 0;
    if (left_over ? edges_only
                  : other / _parallel < first_block || other / _parallel == a || (edges_only && !_ir_edge[other]))
      continue;
    const auto after = _score_after(place, other, cell);
    if (!after || !(*after < _score)) continue;
    if (left_over) {
      _take_left_over(place, cell);
    } else {
      _swap_places(place, other);
    }
    return true;
  }
  return false;
}

// Only a swap that moves a block at the strongest or weakest sum (or one beyond the resistance
// limit) can lower the spread, the blocks there (or the excess): the cheap search, tried first.
bool Search::_improve_at_extremes() {
  for (int b = 0; b < _series; ++b) {
    const bool extreme = _sum[b] == _strongest() || _sum[b] == _weakest() || _excess(_ir_range[b]) > 0;
    if (!extreme) continue;
    for (int place = b * _parallel; place < (b + 1) * _parallel; ++place) {
      if (_try_partners(place, 0, false)) return true;
    }
  }
  return false;
}

// Every swap once, a helpful one taken at once. What the cheap search leaves can only lower the
// resistance spreads, and a block's spread shrinks only when the cell at its lowest or highest
// resistance leaves: a swap of two cells that are neither is not weighed.
bool Search::_improve_anywhere() {
  bool improved = false;
  for (int place = 0; place < _used(); ++place) {
    const bool edge = _ir_edge[place];
    if (_try_partners(place, place / _parallel + 1, !edge)) improved = true;
  }
  return improved;
}

void Search::_refresh_block(int b) {
  _sum[b] = 0;
  std::optional<std::int64_t> low, high;
  for (const int cell : block(b)) {
    _sum[b] += _cells[cell].capacity;
    if (const auto& ir = _cells[cell].ir) {
      low = std::min(low.value_or(*ir), *ir);
      high = std::max(high.value_or(*ir), *ir);
    }
  }
  _ir_range[b] = low ? *high - *low : 0;
  for (int p = b * _parallel; p < (b + 1) * _parallel; ++p) {
    const auto& ir = _cells[_at[p]].ir;
    _ir_edge[p] = ir && (*ir == *low || *ir == *high);
  }
}

void Search::_refresh_all() {
  std::fill(_place_of.begin(), _place_of.end(), -1);
  for (int place = 0; place < _used(); ++place) _place_of[_at[place]] = place;
  for (int b = 0; b < _series; ++b) _refresh_block(b);
  _refresh_score();
}

void Search::_refresh_score() {
  _work += _series;
  _order.resize(_series);
  std::iota(_order.begin(), _order.end(), 0);
  std::sort(_order.begin(), _order.end(), [this](int a, int b) { return _sum[a] > _sum[b]; });
  _ir_order = _order;
  std::sort(_ir_order.begin(), _ir_order.end(), [this](int a, int b) { return _ir_range[a] > _ir_range[b]; });
  _score = Score{.spread = _strongest() - _weakest(),
                 .weakness = _keep_weakest ? 0 : -_weakest(),
                 .ir_widest = _ir_range[_ir_order.front()]};
  for (int b = 0; b < _series; ++b) {
    _score.ir_excess += _excess(_ir_range[b]);
    _score.ir_total += _ir_range[b];
    if (_sum[b] == _strongest() || _sum[b] == _weakest()) ++_score.extremes;
  }
}

void Search::_swap_places(int place, int other_place) {
  std::swap(_at[place], _at[other_place]);
  _place_of[_at[place]] = place;
  _place_of[_at[other_place]] = other_place;
  _refresh_block(place / _parallel);
  _refresh_block(other_place / _parallel);
  _refresh_score();
}

void Search::_take_left_over(int place, int cell) {
  const int outgoing = _at[place];
  _at[place] = cell;
  _place_of[cell] = place;
  _place_of[outgoing] = -1;
  _pool.erase(std::lower_bound(_pool.begin(), _pool.end(), cell));
  _pool.insert(std::lower_bound(_pool.begin(), _pool.end(), outgoing), outgoing);
  _refresh_block(place / _parallel);
  _refresh_score();
}

}  // namespace stand::packs::search
