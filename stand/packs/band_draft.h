#pragma once

// Under a limit on the resistance spread within a block, the blocks are formed first among cells
// of like resistance, and only then balanced: a draft by capacity alone puts cells of any
// resistance together, and swaps that each lower the excess a little rarely reach an arrangement
// where every block keeps the limit, even where many exist.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "stand/packs/pack_search.h"

namespace stand::packs::search {

// A first arrangement (the cell of each place; block b holds the places [b×P, (b+1)×P)) in which
// no block's resistance spread exceeds `limit`, with its weakest block as strong as the drafts
// tried make it; nothing when no arrangement of the cells has S such blocks. `cells` strongest
// first, every one with a resistance.
std::optional<std::vector<int>> band_draft(std::span<const Cell> cells, int series, int parallel, std::int64_t limit);

// How many blocks of P cells within `limit` the cells make at most, whatever the arrangement.
int most_blocks_within(std::span<const Cell> cells, int parallel, std::int64_t limit);

}  // namespace stand::packs::search
