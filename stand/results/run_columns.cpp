/*
 * Turns a stored run into the texts and numbers of its columns. A file cell is the table's cell
 * unless its column has a stored form of its own, so file_text falls back on shown_text, which in
 * turn formats whatever number_of yields with the precision from decimals. Absence travels that
 * path as an empty optional and ends as an empty text. The stored calibration is JSON, put into
 * words for the table and left as it is for the file. The functions keep no state, but their
 * switches must agree on which columns are numeric.
 */
#include "stand/results/run_columns.h"

#include <fmt/format.h>

#include "stand/util/clock.h"
#include "stand/util/json_read.h"

namespace stand {
namespace {

// Runs at compile time: moving a column in the enumeration or the array without the other stops
// the build. It compares order, not length, so a column added at the end of the enumeration must
// be added to the array too.
constexpr bool in_enumeration_order() {
  for (std::size_t i = 0; i < RUN_COLUMNS.size(); ++i) {
    if (static_cast<std::size_t>(RUN_COLUMNS[i]) != i) return false;
  }
  return true;
}
static_assert(in_enumeration_order());

// Empty for a value that is absent, so that it never reads as a measured zero.
std::string decimal_text(std::optional<double> value, int decimals) {
  // The inner braces take the precision from the second argument: 2.8754 with 3 gives "2.875".
  // Without a locale flag fmt writes a point whatever the system's locale.
  return value ? fmt::format("{:.{}f}", *value, decimals) : std::string();
}

// A simulated run's figures are a cell's that lived faster than the clock: said first, so that nobody
// takes its duration for a real cell's.
std::string note_text(const Run& run) {
  if (!run.simulated()) return run.note;
  // The g format drops needless zeros, so a scale of 120.0 reads "×120".
  const std::string simulated = fmt::format("імітація, час ×{:g}", run.time_scale);
  return run.note.empty() ? simulated : simulated + "; " + run.note;
}

// "(2026-12-18)" after a part of the calibration, when it has a date.
std::string dated(const nlohmann::json& stored, const char* key) {
  // A date that is missing or not a string adds nothing, so it does not cost the reader the
  // figures beside it.
  const auto date = stored.find(key);
  return date != stored.end() && date->is_string() ? fmt::format(" ({})", date->get<std::string>()) : std::string();
}

// Missing members take the values that correct nothing, gain 1 and offset 0, which is why exact
// comparison with them works below. A member of the wrong type makes value() throw, and
// calibration_words catches that.
std::string words_of(const nlohmann::json& read) {
  const double volts_gain = read.value("volts_gain", 1.0);
  const double volts_offset = read.value("volts_offset", 0.0);
  const double amps_gain = read.value("amps_gain", 1.0);
  const double wiring_mohm = read.value("wiring_mohm", 0.0);
  std::string words;
  // A date alone is enough to show this part, so a calibration that found nothing to correct still
  // appears. Gains 1.012 and 0.985 with offset 0.008 read "U ×1.0120 +0.0080 В, I ×0.9850".
  if (volts_gain != 1.0 || volts_offset != 0.0 || amps_gain != 1.0 || read.contains("load_date")) {
    words =
        fmt::format("U ×{:.4f} {:+.4f} В, I ×{:.4f}{}", volts_gain, volts_offset, amps_gain, dated(read, "load_date"));
  }
  if (wiring_mohm != 0.0 || read.contains("wiring_date")) {
    words += fmt::format("{}проводка {:.1f} мОм{}", words.empty() ? "" : "; ", wiring_mohm, dated(read, "wiring_date"));
  }
  return words;
}

}  // namespace

std::string calibration_words(std::string_view stored) {
  if (stored.empty()) return {};
  // Parsing without exceptions gives a discarded value for broken text, which is no object and so
  // returns the stored text, as an array or a bare number does.
  const nlohmann::json read = json_read::parse(stored, nullptr, false);
  if (!read.is_object()) return std::string(stored);
  try {
    return words_of(read);
  } catch (const nlohmann::json::exception&) {
    return std::string(stored);  // a member of another type: written by no program of this stand
  }
}

std::optional<double> state_of_health(const Run& run) {
  // Written as a negated comparison so that NaN is refused along with zero and negative
  // capacities, before the division. For a finished run, 2.7 Ah of an expected 3.0 gives 90; a
  // result above 100 is not capped.
  if (run.outcome != Outcome::DONE || !run.expected_ah || !(*run.expected_ah > 0.0)) return std::nullopt;
  return run.capacity_ah / *run.expected_ah * 100.0;
}

std::string_view title(RunColumn column) {
  // With no default, a compiler's switch warning can point out an added column that has no title;
  // the empty text below covers a value outside the enumeration.
  switch (column) {
    case RunColumn::ID: return "№";
    case RunColumn::STARTED: return "Початок";
    case RunColumn::POSITION: return "Позиція";
    case RunColumn::SERIAL: return "Прилад";
    case RunColumn::CELL: return "Елемент";
    case RunColumn::OPERATOR: return "Оператор";
    case RunColumn::CURRENT: return "Струм, А";
    case RunColumn::CUTOFF: return "Поріг, В";
    case RunColumn::START_VOLTS: return "Напруга на старті, В";
    case RunColumn::CAPACITY: return "Ємність, Аг";
    case RunColumn::ENERGY: return "Енергія, Вт·г";
    case RunColumn::LAST_VOLTS: return "Остання напруга, В";
    case RunColumn::RESISTANCE: return "Опір, мОм";
    case RunColumn::HEALTH: return "Стан, %";
    case RunColumn::GRADE: return "Група";
    case RunColumn::OUTCOME: return "Результат";
    case RunColumn::DURATION: return "Тривалість";
    case RunColumn::NOTE: return "Примітка";
    case RunColumn::UPLOADED: return "У таблиці";
    case RunColumn::CALIBRATION: return "Калібрування";
  }
  return "";
}

std::string_view outcome_words(Outcome outcome) {
  switch (outcome) {
    case Outcome::RUNNING: return "іде розряд";
    case Outcome::DONE: return "завершено";
    case Outcome::STOPPED: return "зупинено";
    case Outcome::FAILED: return "помилка";
  }
  return "";
}

// Text columns need a case of their own: one left to the default gets no number from number_of and
// shows empty. DURATION is numeric but has a case because it is shown as time.
std::string shown_text(const Run& run, RunColumn column) {
  switch (column) {
    case RunColumn::STARTED: return wall_clock::operator_time(run.started_at);
    case RunColumn::SERIAL: return run.serial;
    case RunColumn::CELL: return run.cell;
    case RunColumn::OPERATOR: return run.operator_;
    case RunColumn::GRADE: return run.grade;
    case RunColumn::OUTCOME: return std::string(outcome_words(run.outcome));
    case RunColumn::DURATION: return duration_text(run.duration());
    case RunColumn::NOTE: return note_text(run);
    case RunColumn::UPLOADED: return run.synced_at ? "так" : "ні";
    case RunColumn::CALIBRATION: return calibration_words(run.calibration);
    default: return decimal_text(number_of(run, column), decimals(column));
  }
}

std::string file_text(const Run& run, RunColumn column) {
  switch (column) {
    // Uses the offset stored with the run, so the written time does not depend on the time zone of
    // the computer that exports it.
    case RunColumn::STARTED: return wall_clock::with_offset(run.started_at, run.started_utc_offset);
    case RunColumn::OUTCOME: return std::string(text(run.outcome));
    case RunColumn::CALIBRATION: return run.calibration;
    default: return shown_text(run, column);
  }
}

// Absent means unknown, not zero: the id until the run has one, the results until it has finished.
// The duration is given here even while the run goes on, though shown_text formats its own.
std::optional<double> number_of(const Run& run, RunColumn column) {
  // A run still under way has no result yet: its zeros would read as a measured empty cell.
  const auto result = [&run](double value) { return run.finished_at ? std::optional(value) : std::nullopt; };
  switch (column) {
    case RunColumn::ID: return run.id ? std::optional(static_cast<double>(*run.id)) : std::nullopt;
    case RunColumn::POSITION: return run.position;
    case RunColumn::CURRENT: return run.current_a;
    case RunColumn::CUTOFF: return run.cutoff_v;
    case RunColumn::START_VOLTS: return run.start_volts;
    case RunColumn::CAPACITY: return result(run.capacity_ah);
    case RunColumn::ENERGY: return result(run.energy_wh);
    case RunColumn::LAST_VOLTS: return result(run.last_volts);
    case RunColumn::RESISTANCE: return run.ir_mohm;
    case RunColumn::HEALTH: return state_of_health(run);
    case RunColumn::DURATION: return static_cast<double>(run.duration().count());
    default: return std::nullopt;
  }
}

// The default serves the id and the position too: they pass through double, and zero decimals
// print them whole, as "17".
int decimals(RunColumn column) {
  switch (column) {
    case RunColumn::CURRENT:
    case RunColumn::CUTOFF:
    case RunColumn::ENERGY: return 2;
    case RunColumn::CAPACITY:
    case RunColumn::START_VOLTS:
    case RunColumn::LAST_VOLTS: return 3;
    case RunColumn::RESISTANCE:
    case RunColumn::HEALTH: return 1;
    default: return 0;
  }
}

// Lists the same columns as the cases of number_of; a numeric column added to one must be added to
// the other.
bool numeric(RunColumn column) {
  switch (column) {
    case RunColumn::ID:
    case RunColumn::POSITION:
    case RunColumn::CURRENT:
    case RunColumn::CUTOFF:
    case RunColumn::START_VOLTS:
    case RunColumn::CAPACITY:
    case RunColumn::ENERGY:
    case RunColumn::LAST_VOLTS:
    case RunColumn::RESISTANCE:
    case RunColumn::HEALTH:
    case RunColumn::DURATION: return true;
    default: return false;
  }
}

}  // namespace stand
