#pragma once

// Matching tested cells into a pack of S series blocks of P parallel cells. A pack is only as good
// as its weakest block, so the blocks' capacity sums should be as equal as possible, and cells of
// very different resistance should not share a block. The matcher deals the strongest S×P cells
// in a snake draft (under a resistance limit: forms its blocks within bands of like resistance)
// and then swaps cells between blocks, or with the cells left over, while a swap lowers the
// spread of the sums, then the resistance spreads. By its rule the pack's weakest block is never
// weaker than the draft's, so balancing never costs the pack capacity; asked for the least
// spread instead, it may leave strong cells out where weaker ones balance the blocks better.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "stand/results/storage.h"

namespace stand::packs {

inline constexpr int MAX_PACK_CELLS = 2000;  // S×P; beyond it the search no longer answers at once
inline constexpr std::uint64_t DEFAULT_SEED = 20240501;
// A run filter's limit that leaves no candidate out: a pack is matched over every run, not a page.
inline constexpr std::int64_t EVERY_RUN = std::numeric_limits<std::int64_t>::max();

// One cell that may go into the pack: the newest "done" run of its cell id.
struct Candidate {
  std::string cell;
  double capacity_ah = 0.0;
  std::optional<double> ir_mohm;
  std::string grade;
  std::int64_t run_id = 0;
  std::string sync_id;  // the run's identity in every database
  std::string stand;    // that tested the cell

  bool operator==(const Candidate&) const = default;
};

// The candidates among the runs of a history's filter, and how many runs had no cell id to match.
struct Candidates {
  std::vector<Candidate> cells;
  int runs_without_cell = 0;
  int in_packs = 0;  // cells left out because a saved pack holds them
};
// For each cell id the newest (highest id) "done" run; runs of other outcomes are not candidates.
Candidates candidates_of(std::span<const Run> runs);

struct PackRequest {
  int series = 1;    // S
  int parallel = 1;  // P
  // Only cells of these grades, the reject box's only when it is named; none: every grade but
  // the reject box. An empty list leaves no cell, and is refused.
  std::optional<std::vector<std::string>> grades;
  std::string reject_grade;  // the stand's box for cells that fit no grade; empty: none
  // Within any block, mΩ; none or 0: no limit. Under a limit cells without a resistance stay out.
  std::optional<double> max_ir_spread_mohm;
  // The least spread of the sums, even at the cost of the weakest block (yet of equal spreads the
  // stronger pack), from the rule's pack on.
  bool min_spread = false;
  std::uint64_t seed = DEFAULT_SEED;  // of the shakes between searches: same input, same pack
};

struct Block {
  std::vector<Candidate> cells;

  double capacity_ah() const;
  // Highest minus lowest resistance of the block's cells that have one; 0 with fewer than two.
  double ir_spread_mohm() const;
};

struct Pack {
  int series = 0;
  int parallel = 0;
  std::vector<Block> blocks;
  std::vector<Candidate> left_over;  // strongest first

  // The strongest block's sum minus the weakest's, Ah.
  double spread_ah() const;
  double mean_ah() const;
  // `spread_ah` as a percentage of `mean_ah`.
  double spread_percent() const;
  // The widest resistance spread of any block, mΩ.
  double max_ir_spread_mohm() const;
  // The weakest block's sum, Ah: what the pack gives.
  double weakest_ah() const;
};

// What cannot be matched, in the operator's words: too few cells, no grade chosen, S or P below 1,
// S×P above MAX_PACK_CELLS, a resistance spread no block arrangement keeps.
class PackRefusal : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The pack, or PackRefusal. The same cells in any order give the same pack.
Pack match(std::span<const Candidate> cells, const PackRequest& request);

// Only the first step without a resistance limit: the strongest S×P cells dealt 1..S, S..1, ...
// by falling capacity. The rule's measure of the weakest block.
Pack snake_draft(std::span<const Candidate> cells, const PackRequest& request);

}  // namespace stand::packs
