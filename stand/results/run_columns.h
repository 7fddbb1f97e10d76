#pragma once

// The columns in which the history shows a run, shared by its table and its CSV file so that both
// say the same thing: numbers with a point in both; the table in the operator's words and local
// time, the file in the stored words and ISO 8601 with the offset, for other programs to read.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "stand/results/storage.h"

namespace stand {

enum class RunColumn {
  ID,
  STARTED,
  POSITION,
  SERIAL,
  CELL,
  OPERATOR,
  CURRENT,
  CUTOFF,
  START_VOLTS,
  CAPACITY,
  ENERGY,
  LAST_VOLTS,
  RESISTANCE,
  HEALTH,
  OUTCOME,
  GRADE,
  DURATION,
  UPLOADED,
  CALIBRATION,
  NOTE,  // last: the free text takes what width is left
};

// In the order of the enumeration, so that a column's number is its value.
inline constexpr std::array RUN_COLUMNS = {
    RunColumn::ID,       RunColumn::STARTED,    RunColumn::POSITION,   RunColumn::SERIAL,      RunColumn::CELL,
    RunColumn::OPERATOR, RunColumn::CURRENT,    RunColumn::CUTOFF,     RunColumn::START_VOLTS, RunColumn::CAPACITY,
    RunColumn::ENERGY,   RunColumn::LAST_VOLTS, RunColumn::RESISTANCE, RunColumn::HEALTH,      RunColumn::OUTCOME,
    RunColumn::GRADE,    RunColumn::DURATION,   RunColumn::UPLOADED,   RunColumn::CALIBRATION, RunColumn::NOTE,
};

// The cell's state of health: its measured capacity as a percentage of the capacity the operator
// expected. Only a discharge that reached its cutoff measured the whole capacity, so any other run,
// and a run without a positive expected capacity, has none.
std::optional<double> state_of_health(const Run& run);

// "Ємність, Аг" and so on.
std::string_view title(RunColumn column);
// The text of one cell in the table: "16.12.2026 00:05:42", "1.00", "2.875", "завершено",
// "1:05:09", "так"... A simulated run's note begins "імітація, час ×120". The duration of a run still going counts
// until now; its capacity, energy and last voltage, not known before its end, are empty; so are a resistance that was
// not measured ("35.2" when it was) and a state of health that `state_of_health` does not give.
std::string shown_text(const Run& run, RunColumn column);
// The text of one cell in the CSV file: as `shown_text` but for the start, in ISO 8601 with its
// offset ("2026-12-16T00:05:42+02:00"), the outcome and the calibration, as stored ("done",
// "{"volts_gain": 1.012, ...}").
std::string file_text(const Run& run, RunColumn column);
// A run's stored calibration in the operator's words: "U ×1.012 +0.008 В, I ×0.985 (2026-12-18);
// проводка 30.0 мОм (2026-12-17)", each part only where it corrected something or has a date;
// empty for a run without one, and the stored text itself where it cannot be read.
std::string calibration_words(std::string_view stored);
// "завершено", "іде розряд", "зупинено", "помилка".
std::string_view outcome_words(Outcome outcome);
// Whether the column holds numbers (the table aligns them to the right).
bool numeric(RunColumn column);
// The value of a numeric column, absent where `shown_text` is empty; the duration in seconds.
std::optional<double> number_of(const Run& run, RunColumn column);
// How many decimals `shown_text` gives a numeric column's value (0 for the duration, shown as time).
int decimals(RunColumn column);

}  // namespace stand
