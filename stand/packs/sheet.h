#pragma once

// What the builder's sheet of a pack says, apart from how it is drawn: its heading, the lines on
// each cell's circle, the one scale that colours every cell by its capacity, and the table of the
// cells by block. The page itself is drawn by the sheet layer, which alone knows Qt.

#include <string>
#include <vector>

#include "stand/packs/matcher.h"

namespace stand::packs {

// Who built which pack, and when, as the heading says it; empty fields are left out.
struct SheetHeading {
  std::string name;      // the pack's
  std::string saved_at;  // "2024-05-01T14:03:09"
  std::string saved_by;
  bool min_spread = false;  // the rule it was matched by
};

// An RGB colour, each part 0..255.
struct Colour {
  int red = 0;
  int green = 0;
  int blue = 0;

  bool operator==(const Colour&) const = default;
};

// The capacities the pack's colours run between: its weakest and its strongest cell.
struct CapacityScale {
  double low_ah = 0.0;
  double high_ah = 0.0;

  // From the low end's colour to the high end's; the middle of the two for a pack of equal cells.
  Colour colour_of(double capacity_ah) const;
  static constexpr Colour LOW{244, 162, 97};
  static constexpr Colour HIGH{110, 190, 230};
};
CapacityScale scale_of(const Pack& pack);

// "Батарея «Б-1» — 14S5P"; "Батарея 14S5P" without a name.
std::string sheet_title(const Pack& pack, const SheetHeading& heading);
// "Збережено 16.12.2026 10:03:04, Олена. Правило: найслабший блок не слабший за зміїний розподіл"
std::string sheet_subtitle(const SheetHeading& heading);
// The cell's id, capacity and resistance, one a line: "C-0001", "3.012 Аг", "35.2 мОм" ("опір —").
std::vector<std::string> cell_lines(const Candidate& cell);
// "Блок 3", "15.031 Аг"
std::string block_title(std::size_t index);
std::string block_sum_text(const Block& block);
// The table's headings and one row per cell, block after block, as the CSV of the assignment has them.
std::vector<std::string> table_headings();
std::vector<std::vector<std::string>> table_rows(const Pack& pack);

}  // namespace stand::packs
