#pragma once

// The columns in which the history shows a run, shared by its table and its CSV file so that
// both say the same thing in the same words: numbers with a point, times as stored (ISO 8601).

#include <array>
#include <string>
#include <string_view>

#include "stand/results/storage.h"

namespace stand {

enum class RunColumn {
  ID,
  STARTED,
  POSITION,
  SERIAL,
  OPERATOR,
  CURRENT,
  CUTOFF,
  CAPACITY,
  ENERGY,
  LAST_VOLTS,
  OUTCOME,
  DURATION,
  UPLOADED,
  NOTE,  // last: the free text takes what width is left
};

// In the order of the enumeration, so that a column's number is its value.
inline constexpr std::array RUN_COLUMNS = {
    RunColumn::ID,      RunColumn::STARTED,  RunColumn::POSITION, RunColumn::SERIAL, RunColumn::OPERATOR,
    RunColumn::CURRENT, RunColumn::CUTOFF,   RunColumn::CAPACITY, RunColumn::ENERGY, RunColumn::LAST_VOLTS,
    RunColumn::OUTCOME, RunColumn::DURATION, RunColumn::UPLOADED, RunColumn::NOTE,
};

// "Ємність, Аг" and so on.
std::string_view title(RunColumn column);
// The text of one cell: "2024-05-01T14:03:09", "1.00", "2.875", "done", "1:05:09", "так"...
// The duration of a run still going counts until now; its capacity, energy and last voltage,
// not known before its end, are empty.
std::string cell_text(const Run& run, RunColumn column);
// Whether the column holds numbers (the table aligns them to the right).
bool numeric(RunColumn column);

}  // namespace stand
