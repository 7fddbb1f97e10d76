/*
 * Prepares the wording and colours of a pack's printed sheet as plain strings and RGB values,
 * without drawing anything. scale_of finds the capacity range of the cells in the blocks, and
 * colour_of then places a capacity within it. The other functions build the heading, the labels
 * and the table, whose rows must keep the column order of table_headings.
 */
#include "stand/packs/sheet.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "stand/packs/pack_text.h"
#include "stand/util/clock.h"

namespace stand::packs {
namespace {

// Works for falling parts too: halfway, red goes from 244 to 110 as 244 - 67 = 177.
int between(int low, int high, double fraction) { return static_cast<int>(std::lround(low + (high - low) * fraction)); }

}  // namespace

Colour CapacityScale::colour_of(double capacity_ah) const {
  const double range = high_ah - low_ah;
  // A capacity outside the scale takes the nearer end's colour. The test on range avoids dividing
  // zero by zero when all cells are equal or the scale is the default one.
  const double fraction = range > 0.0 ? std::clamp((capacity_ah - low_ah) / range, 0.0, 1.0) : 0.5;
  return {between(LOW.red, HIGH.red, fraction), between(LOW.green, HIGH.green, fraction),
          between(LOW.blue, HIGH.blue, fraction)};
}

CapacityScale scale_of(const Pack& pack) {
  std::optional<CapacityScale> scale;
  for (const auto& block : pack.blocks) {
    for (const auto& cell : block.cells) {
      // The first cell sets both ends; starting from zeros would pin the low end at 0. A pack
      // without cells keeps no scale and returns the default.
      if (!scale) scale = CapacityScale{cell.capacity_ah, cell.capacity_ah};
      scale->low_ah = std::min(scale->low_ah, cell.capacity_ah);
      scale->high_ah = std::max(scale->high_ah, cell.capacity_ah);
    }
  }
  return scale.value_or(CapacityScale{});
}

std::string sheet_title(const Pack& pack, const SheetHeading& heading) {
  const std::string shape = shape_text(pack.series, pack.parallel);
  if (heading.name.empty()) return fmt::format("Батарея {}", shape);
  return fmt::format("Батарея «{}» — {}", heading.name, shape);
}

std::string sheet_subtitle(const SheetHeading& heading) {
  std::string text;
  if (!heading.saved_at.empty()) text = fmt::format("Збережено {}", wall_clock::operator_time(heading.saved_at));
  // The comma appears only after a date, and the full stop below only after a date or a name, so a
  // heading with neither starts straight at the rule.
  if (!heading.saved_by.empty()) text += fmt::format("{}{}", text.empty() ? "" : ", ", heading.saved_by);
  if (!text.empty()) text += ". ";
  return text + (heading.min_spread ? "Правило: найменший розкид ємності, навіть ціною ємності"
                                    : "Правило: найслабший блок не слабший, ніж у зміїному розподілі");
}

std::vector<std::string> cell_lines(const Candidate& cell) {
  // An unmeasured resistance still fills its line, so each cell has three.
  return {cell.cell, fmt::format("{:.3f} Аг", cell.capacity_ah),
          cell.ir_mohm ? fmt::format("{:.1f} мОм", *cell.ir_mohm) : std::string("опір —")};
}

std::string block_title(std::size_t index) { return fmt::format("Блок {}", index + 1); }

std::string block_sum_text(const Block& block) { return fmt::format("{:.3f} Аг", block.capacity_ah()); }

std::vector<std::string> table_headings() {
  return {"Блок", "Місце", "Елемент", "Ємність, Аг", "Опір, мОм", "Група", "Стенд", "№ тесту"};
}

std::vector<std::vector<std::string>> table_rows(const Pack& pack) {
  std::vector<std::vector<std::string>> rows;
  for (std::size_t b = 0; b < pack.blocks.size(); ++b) {
    const auto& cells = pack.blocks[b].cells;
    for (std::size_t k = 0; k < cells.size(); ++k) {
      // A missing resistance is a dash here, where the CSV leaves the field empty.
      rows.push_back({fmt::format("{}", b + 1), fmt::format("{}", k + 1), cells[k].cell,
                      fmt::format("{:.3f}", cells[k].capacity_ah),
                      cells[k].ir_mohm ? fmt::format("{:.1f}", *cells[k].ir_mohm) : std::string("—"), cells[k].grade,
                      cells[k].stand, fmt::format("{}", cells[k].run_id)});
    }
  }
  return rows;
}

}  // namespace stand::packs
