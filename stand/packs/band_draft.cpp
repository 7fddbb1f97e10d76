#include "stand/packs/band_draft.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <tuple>

namespace stand::packs::search {
namespace {

// Cells by index, which is the order of falling capacity.
using Group = std::vector<int>;

// Where the band edges fall, in quarters of the band's width above the lowest resistance: a block
// that one set of edges cuts in two lies whole within another.
constexpr int BAND_SHIFTS = 4;

std::vector<int> by_resistance(std::span<const Cell> cells) {
  std::vector<int> order(cells.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&cells](int a, int b) { return *cells[a].ir < *cells[b].ir; });
  return order;
}

// P cells next to each other by resistance wherever they keep the limit, else the lowest one
// passed over: no arrangement makes more blocks within the limit, since the lowest cell of a
// block may always be joined by the P-1 cells just above it instead.
std::vector<Group> neighbour_groups(std::span<const Cell> cells, int parallel, std::int64_t limit) {
  const std::vector<int> order = by_resistance(cells);
  std::vector<Group> groups;
  for (std::size_t first = 0; first + static_cast<std::size_t>(parallel) <= order.size();) {
    const auto last = first + static_cast<std::size_t>(parallel) - 1;
    if (*cells[order[last]].ir - *cells[order[first]].ir > limit) {
      ++first;
      continue;
    }
    Group& group = groups.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(first),
                                       order.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    std::sort(group.begin(), group.end());
    first = last + 1;
  }
  return groups;
}

// Bands of resistance `limit` wide, their edges `shift` below the lowest resistance and then
// every band's width: any P cells of one band keep the limit, so each band deals its strongest
// cells into its blocks.
std::map<std::int64_t, Group> bands(std::span<const Cell> cells, std::int64_t limit, std::int64_t shift) {
  std::int64_t lowest = *cells.front().ir;
  for (const auto& cell : cells) lowest = std::min(lowest, *cell.ir);
  std::map<std::int64_t, Group> found;
  for (int i = 0; i < static_cast<int>(cells.size()); ++i)
    found[(*cells[i].ir - lowest + shift) / (limit + 1)].push_back(i);  // by rising index already
  return found;
}

std::int64_t sum_of(std::span<const Cell> cells, const Group& group) {
  std::int64_t sum = 0;
  for (const int cell : group) sum += cells[cell].capacity;
  return sum;
}

// The band's cells dealt into `count` blocks there and back, strongest first, as the snake draft
// deals the whole pack.
std::vector<Group> snake(const Group& band, int count, int parallel) {
  std::vector<Group> blocks(static_cast<std::size_t>(count));
  for (int round = 0; round < parallel; ++round) {
    for (int k = 0; k < count; ++k) {
      const int block = round % 2 == 0 ? k : count - 1 - k;
      blocks[static_cast<std::size_t>(block)].push_back(band[static_cast<std::size_t>(round * count + k)]);
    }
  }
  return blocks;
}

// The S strongest blocks the bands offer (a band's j-th block being its j-th P cells by capacity),
// then each band's chosen cells dealt again so that its blocks come out alike.
std::optional<std::vector<Group>> banded_blocks(std::span<const Cell> cells, int series, int parallel,
                                                std::int64_t limit, std::int64_t shift) {
  struct Offer {
    std::int64_t sum;
    std::int64_t band;
    int rank;
  };
  const auto found = bands(cells, limit, shift);
  std::vector<Offer> offers;
  for (const auto& [band, members] : found) {
    for (int rank = 0; (rank + 1) * parallel <= static_cast<int>(members.size()); ++rank) {
      const Group block(members.begin() + rank * parallel, members.begin() + (rank + 1) * parallel);
      offers.push_back({sum_of(cells, block), band, rank});
    }
  }
  if (static_cast<int>(offers.size()) < series) return std::nullopt;
  // A band's offers weaken with their rank, so the strongest S take each band's first ones.
  std::sort(offers.begin(), offers.end(), [](const Offer& a, const Offer& b) {
    return std::tie(b.sum, a.band, a.rank) < std::tie(a.sum, b.band, b.rank);
  });
  std::map<std::int64_t, int> taken;
  for (int k = 0; k < series; ++k) ++taken[offers[static_cast<std::size_t>(k)].band];
  std::vector<Group> blocks;
  for (const auto& [band, count] : taken) {
    const Group& members = found.at(band);
    const Group chosen(members.begin(), members.begin() + count * parallel);
    for (auto& block : snake(chosen, count, parallel)) blocks.push_back(std::move(block));
  }
  return blocks;
}

std::optional<std::vector<Group>> strongest_groups(std::span<const Cell> cells, std::vector<Group> groups, int series) {
  if (static_cast<int>(groups.size()) < series) return std::nullopt;
  std::stable_sort(groups.begin(), groups.end(),
                   [&cells](const Group& a, const Group& b) { return sum_of(cells, a) > sum_of(cells, b); });
  groups.resize(static_cast<std::size_t>(series));
  return groups;
}

std::int64_t weakest_of(std::span<const Cell> cells, const std::vector<Group>& blocks) {
  std::int64_t weakest = sum_of(cells, blocks.front());
  for (const auto& block : blocks) weakest = std::min(weakest, sum_of(cells, block));
  return weakest;
}

}  // namespace

int most_blocks_within(std::span<const Cell> cells, int parallel, std::int64_t limit) {
  return static_cast<int>(neighbour_groups(cells, parallel, limit).size());
}

std::optional<std::vector<int>> band_draft(std::span<const Cell> cells, int series, int parallel, std::int64_t limit) {
  std::optional<std::vector<Group>> best = strongest_groups(cells, neighbour_groups(cells, parallel, limit), series);
  if (!best) return std::nullopt;  // no other draft can make more blocks
  for (int quarter = 0; quarter < BAND_SHIFTS; ++quarter) {
    auto drafted = banded_blocks(cells, series, parallel, limit, (limit + 1) * quarter / BAND_SHIFTS);
    if (drafted && weakest_of(cells, *drafted) > weakest_of(cells, *best)) best = std::move(drafted);
  }
  std::vector<int> places;
  for (const auto& block : *best) places.insert(places.end(), block.begin(), block.end());
  return places;
}

}  // namespace stand::packs::search
