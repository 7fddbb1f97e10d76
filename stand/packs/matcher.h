#pragma once

// Matching tested cells into a pack of S series blocks of P parallel cells. A pack is only as good
// as its weakest block, so the blocks' capacity sums should be as equal as possible, and cells of
// very different resistance should not share a block. The matcher deals the strongest S×P cells
// in a snake draft and then swaps cells between blocks, or with the cells left over, while a swap
// lowers the spread of the sums (then the resistance spreads); its pack's weakest block is never
// weaker than the draft's, so balancing never costs the pack capacity.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "stand/results/storage.h"

namespace stand::packs {

inline constexpr int MAX_PACK_CELLS = 2000;  // S×P; beyond it the search no longer answers at once
inline constexpr std::uint64_t DEFAULT_SEED = 20240501;

// One cell that may go into the pack: the newest "done" run of its cell id.
struct Candidate {
  std::string cell;
  double capacity_ah = 0.0;
  std::optional<double> ir_mohm;
  std::string grade;
  std::int64_t run_id = 0;

  bool operator==(const Candidate&) const = default;
};

// The candidates among the runs of a history's filter, and how many runs had no cell id to match.
struct Candidates {
  std::vector<Candidate> cells;
  int runs_without_cell = 0;
};
// For each cell id the newest (highest id) "done" run; runs of other outcomes are not candidates.
Candidates candidates_of(std::span<const Run> runs);

struct PackRequest {
  int series = 1;                            // S
  int parallel = 1;                          // P
  std::vector<std::string> grades;           // only cells of these grades; every grade when empty
  std::optional<double> max_ir_spread_mohm;  // within any block; cells without a resistance stay out
  std::uint64_t seed = DEFAULT_SEED;         // of the shakes between searches: same input, same pack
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
};

// What cannot be matched, in the operator's words: too few cells, S or P below 1, S×P above
// MAX_PACK_CELLS, a resistance spread no block arrangement keeps.
class PackRefusal : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The pack, or PackRefusal. The same cells in any order give the same pack.
Pack match(std::span<const Candidate> cells, const PackRequest& request);

// Only the first step: the strongest S×P cells dealt 1..S, S..1, ... by falling capacity.
Pack snake_draft(std::span<const Candidate> cells, const PackRequest& request);

}  // namespace stand::packs
