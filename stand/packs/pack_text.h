#pragma once

// A matched pack as people and spreadsheets read it: the lines that the console tool prints and
// the pack dialog shows, and the CSV file of the assignment (as the history's exports write CSV:
// UTF-8 with a byte-order mark, CRLF, a point as the decimal separator).

#include <string>

#include "stand/packs/matcher.h"

namespace stand::packs {

// "14S5P"
std::string shape_text(int series, int parallel);
// "C-0001 (3.012 Аг, 35.2 мОм)"; "опір не виміряно" in place of a missing resistance.
std::string cell_text(const Candidate& cell);
// "Розкид ємності блоків: 0.012 Аг (0.08 % від середньої 15.031 Аг)"
std::string spread_text(const Pack& pack);
// "Найслабший блок: 15.021 Аг": what the pack gives, the other figure a balance may cost.
std::string weakest_text(const Pack& pack);
// The rule the matcher keeps, for the one choice or the other (`PackRequest::min_spread`).
std::string rule_text(bool min_spread);
// "Пропущено тестів без номера елемента: 3 (їх не можна зіставити)"; empty for none.
std::string skipped_text(int runs_without_cell);
// The shape, one line per block (its sum, its resistance spread, its cells), the spread, the
// weakest block, and how many cells are left over; each line ends with "\n".
std::string pack_report(const Pack& pack);
// "Блок", "Місце в блоці", "Елемент", "Ємність, Аг", "Опір, мОм", "Група", "№ тесту": one line per
// cell, block after block.
std::string assignment_csv(const Pack& pack);

}  // namespace stand::packs
