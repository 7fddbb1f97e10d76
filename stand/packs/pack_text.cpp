/*
 * Turns a matched pack into Ukrainian text for operators and into a CSV table. The small
 * formatters each return one phrase without a line end, and pack_report joins several of them into
 * a listing, adding the line ends itself. assignment_csv does not use those phrases: its cells
 * need bare numbers under titles that carry the units. Sums, spreads and means come from the
 * methods of Pack and Block; here they are only rounded for display.
 */
#include "stand/packs/pack_text.h"

#include <fmt/format.h>

#include <array>
#include <iterator>

#include "stand/results/csv_export.h"

namespace stand::packs {
namespace {

// The order must match the fields of a row in assignment_csv: add_line takes arrays of any length,
// so the compiler does not notice a column added to only one of them.
constexpr std::array CSV_TITLES = {"Блок", "Місце в блоці", "Елемент", "Ємність, Аг", "Опір, мОм", "Група", "№ тесту"};

// A missing resistance gives an empty field, not 0.0, which would read as a measured value.
std::string resistance_text(const std::optional<double>& ir_mohm) {
  return ir_mohm ? fmt::format("{:.1f}", *ir_mohm) : std::string();
}

}  // namespace

std::string shape_text(int series, int parallel) { return fmt::format("{}S{}P", series, parallel); }

std::string cell_text(const Candidate& cell) {
  if (!cell.ir_mohm) return fmt::format("{} ({:.3f} Аг, опір не виміряно)", cell.cell, cell.capacity_ah);
  return fmt::format("{} ({:.3f} Аг, {:.1f} мОм)", cell.cell, cell.capacity_ah, *cell.ir_mohm);
}

std::string spread_text(const Pack& pack) {
  // spread_percent() is printed unscaled, so it must already be in percent: 0.012 of 15.031 Аг
  // shows as 0.08 %.
  return fmt::format("Розкид ємності блоків: {:.3f} Аг ({:.2f} % від середньої {:.3f} Аг)", pack.spread_ah(),
                     pack.spread_percent(), pack.mean_ah());
}

std::string weakest_text(const Pack& pack) { return fmt::format("Найслабший блок: {:.3f} Аг", pack.weakest_ah()); }

// The tie-breaks named for min_spread follow the member order of search::Score (spread, weakness,
// then resistance spreads); reordering those members makes this text untrue.
std::string rule_text(bool min_spread) {
  if (min_spread) {
    return "Вибрано найменший розкид ємності блоків, навіть ціною ємності: найслабший блок може бути слабшим, ніж у "
           "зміїному розподілі, бо сильні елементи можуть лишитися поза батареєю. Серед рівних за розкидом — "
           "сильніший найслабший блок, потім менший розкид опору в блоках.";
  }
  return "Правило: найслабший блок ніколи не слабший, ніж у зміїному розподілі найсильніших елементів (з межею опору — "
         "ніж у розподілі за смугами опору), тож вирівнювання не коштує батареї ємності; серед таких розміщень — "
         "найменший розкид ємності блоків, потім опору.";
}

std::string skipped_text(int runs_without_cell) {
  if (runs_without_cell == 0) return {};
  return fmt::format("Пропущено тестів без номера елемента: {} (їх не можна зіставити)", runs_without_cell);
}

std::string pack_report(const Pack& pack) {
  std::string out = fmt::format("Батарея {}: блоків {}, елементів у кожному {}\n",
                                shape_text(pack.series, pack.parallel), pack.series, pack.parallel);
  for (std::size_t b = 0; b < pack.blocks.size(); ++b) {
    const Block& block = pack.blocks[b];
    fmt::format_to(std::back_inserter(out), "Блок {}: {:.3f} Аг, розкид опору {:.1f} мОм:", b + 1, block.capacity_ah(),
                   block.ir_spread_mohm());
    for (std::size_t k = 0; k < block.cells.size(); ++k) {
      // The separator comes before each cell, a space for the first and a comma with a space for
      // the rest, so the line has no trailing comma.
      fmt::format_to(std::back_inserter(out), "{} {}", k == 0 ? "" : ",", cell_text(block.cells[k]));
    }
    out += '\n';
  }
  fmt::format_to(std::back_inserter(out),
                 "{}\n{}\nНайбільший розкид опору в блоці: {:.1f} мОм\nЗалишилось елементів: {}\n", spread_text(pack),
                 weakest_text(pack), pack.max_ir_spread_mohm(), pack.left_over.size());
  return out;
}

std::string assignment_csv(const Pack& pack) {
  std::string out(csv::BYTE_ORDER_MARK);
  const auto add_line = [&out](const auto& fields) {
    bool first = true;
    for (const auto& text : fields) {
      if (!first) out += ',';
      // Titles pass through csv::field too: "Ємність, Аг" holds a comma and, written raw, would
      // read as two columns.
      out += csv::field(text);
      first = false;
    }
    out += csv::LINE_END;
  };
  add_line(CSV_TITLES);
  for (std::size_t b = 0; b < pack.blocks.size(); ++b) {
    const auto& cells = pack.blocks[b].cells;
    for (std::size_t k = 0; k < cells.size(); ++k) {
      // std::array deduces one element type from all its fields, so the numbers are formatted to
      // strings first.
      add_line(std::array{fmt::format("{}", b + 1), fmt::format("{}", k + 1), cells[k].cell,
                          fmt::format("{:.3f}", cells[k].capacity_ah), resistance_text(cells[k].ir_mohm),
                          cells[k].grade, fmt::format("{}", cells[k].run_id)});
    }
  }
  return out;
}

}  // namespace stand::packs
