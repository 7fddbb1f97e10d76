#pragma once

// The results database: every discharge is recorded here first and reaches the worksheet only
// from here, so a lost network or a restart loses nothing. One `Storage` is one SQLite
// connection shared by every thread of the program; each operation runs whole under its lock
// and commits before it returns. Every failure of the database is a StorageError; a value that
// the database must not hold is refused with std::invalid_argument before anything is written.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "stand/results/saved_packs.h"
#include "stand/util/clock.h"

namespace stand {

// How a run ended, or that it has not yet. Only DONE runs are ever uploaded.
enum class Outcome { RUNNING, DONE, STOPPED, FAILED };

// The word stored in `runs.outcome`: "running", "done", "stopped", "failed".
std::string_view text(Outcome outcome);
// The outcome a stored word stands for; absent for any other word.
std::optional<Outcome> parse_outcome(std::string_view word);

// The note of a run that an earlier program left running.
inline constexpr std::string_view INTERRUPTED_NOTE = "програму було перервано; неповний тест, повторіть вимірювання";

// The destinations a finished run is uploaded to, each with a mark of its own in the run: the
// worksheet's `synced_at` and the lab database's `lab_synced_at`.
enum class Destination { SHEET, LAB };

// A fresh identity for the worksheet: a random version-4 UUID as 32 lowercase hex digits.
std::string new_sync_id();

// One discharge. Times are local wall-clock texts, "2024-05-01T14:03:09". A new record has
// neither a start time nor a worksheet identity until `Storage::start_run` gives it those it
// lacks, so that making or copying a record never reads the clock or draws a random number.
struct Run {
  std::string serial;  // of the load; required
  std::string stand;
  int position = 0;
  std::string operator_;  // `operator` in the database and the worksheet
  std::string started_at;
  std::optional<std::string> finished_at;
  double current_a = 0.0;  // A
  double cutoff_v = 0.0;   // V
  double capacity_ah = 0.0;
  double energy_wh = 0.0;
  double last_volts = 0.0;  // V
  Outcome outcome = Outcome::RUNNING;
  std::string note;
  std::optional<std::string> synced_at;
  std::optional<std::int64_t> id;  // row id once stored
  std::string sync_id;
  std::string cell;                          // the cell's own identity, typed or scanned; may be empty
  std::optional<double> ir_mohm;             // DC internal resistance from the switch-on step, mΩ
  std::optional<double> ir_end_mohm;         // the same from the switch-off step at the end, mΩ
  std::string grade;                         // the group a finished ("done") run was sorted into; may be empty
  std::optional<double> expected_ah;         // the capacity the operator expected, Ah; absent in older runs
  std::optional<std::string> lab_synced_at;  // when the lab database confirmed the run
  // How far local time was ahead of UTC at the start and at the finish, which may differ by a clock
  // change; absent in runs stored before the offsets were.
  std::optional<std::chrono::seconds> started_utc_offset;
  std::optional<std::chrono::seconds> finished_utc_offset;
  double time_scale = 1.0;  // the load's seconds per second of the clock: 120 on the demonstration's simulators
  std::string calibration;  // what the run's readings were corrected with, compact JSON; empty: nothing
  std::optional<double> start_volts;  // the cell's rested voltage before the load went on, V

  // A run on a simulated load whose time ran faster than the clock's.
  bool simulated() const { return time_scale != 1.0; }

  // The instants of the start and the finish, by their stored offsets where the run has them.
  wall_clock::Time started() const;
  std::optional<wall_clock::Time> finished() const;
  // Until `finished`, or until now while the run has not finished.
  std::chrono::seconds duration() const;
};

// What the stored runs tell of one cell: a stopped or failed run measured only a part of it.
struct CellRuns {
  std::optional<Run> latest;       // the newest finished run, whatever its outcome
  std::optional<Run> latest_done;  // the newest run that reached its cutoff
};

// What finishing writes into a run.
struct RunResult {
  double capacity_ah = 0.0;
  double energy_wh = 0.0;
  double last_volts = 0.0;  // V
  Outcome outcome = Outcome::DONE;
  std::string note;  // replaces the note stored at the start
  std::optional<double> ir_mohm;
  std::optional<double> ir_end_mohm;
  std::string grade;
};

// The counters of a running discharge at one moment.
struct Sample {
  double volts = 0.0;
  double amps = 0.0;
  double ah = 0.0;  // capacity so far
  double wh = 0.0;  // energy so far

  bool operator==(const Sample&) const = default;
};

// One stored sample as read back: when it was written ("2024-05-01T14:03:39") and its counters.
struct StoredSample {
  std::string at;
  Sample values;
  std::optional<std::chrono::seconds> utc_offset;  // of `at`; absent in samples stored before it was

  // When it was written, by its stored offset where it has one.
  wall_clock::Time instant() const { return wall_clock::instant(at, utc_offset); }
};

// A run that a destination refused for its own content, and why; it stays in the file.
struct SetAsideRun {
  std::int64_t id = 0;
  std::string reason;
};

// Which runs a look into the history wants; a field left empty lets every run through.
struct RunFilter {
  std::string serial_part;  // a part of the serial, taken literally (no wildcards), any case
  std::string cell_part;    // a part of the cell's identity, the same way
  std::string stand_part;   // a part of the stand's name, the same way (the lab holds every stand's runs)
  std::optional<int> position;
  std::optional<Outcome> outcome;
  std::optional<std::chrono::year_month_day> started_from;  // that day included
  std::optional<std::chrono::year_month_day> started_to;    // that day included
  std::int64_t limit = 1000;
};

// Where the history reads runs and their curves: this stand's database, or the lab's of every stand.
class RunReader {
 public:
  virtual ~RunReader() = default;
  // The runs that `filter` lets through, newest first, at most its limit; each with an `id` by
  // which `samples_of` finds its samples.
  virtual std::vector<Run> find_runs(const RunFilter& filter) const = 0;
  // The samples of one run in the order they were taken, which their local times do not always
  // tell: an autumn clock change repeats an hour.
  virtual std::vector<StoredSample> samples_of(std::int64_t run_id) const = 0;
};

// `part` found anywhere in a text, as a LIKE pattern: `\` escapes the part's own % and _.
std::string contains_pattern(std::string_view part);
// The day as "2024-05-01".
std::string iso_day(std::chrono::year_month_day day);

// A failure of the database; `what()` is SQLite's own message, shown to the operator as it is.
class StorageError : public std::runtime_error {
 public:
  StorageError(int code, const std::string& message) : std::runtime_error(message), _code(code) {}

  // SQLite's extended result code: SQLITE_BUSY, SQLITE_CONSTRAINT_UNIQUE, SQLITE_NOTADB...;
  // SQLITE_MISUSE after `close`, SQLITE_MISMATCH for a stored outcome word this program does
  // not know.
  int code() const { return _code; }
  // Another connection holds a lock that the operation needed; the same call may succeed later.
  bool busy() const;
  // The file cannot be written at all (read-only, no rights, no room, a failing disk): a person
  // has to see to it.
  bool unwritable() const;

 private:
  int _code;
};

// Why `file` could not be read as a results database, for a person at a tool that only reads it,
// in Ukrainian ("файл {file} не є базою результатів", "базу {file} зайнято іншою програмою"):
// SQLite's own words are English.
std::string unread_words(const StorageError& error, std::string_view file);

// A file about to be written would replace the results database an export reads from, or a
// journal of it; `what()` says so to the operator.
class ReplacesDatabase : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws ReplacesDatabase when writing `target` would replace `database` or the journal SQLite
// keeps beside it ("-wal", "-shm", "-journal"), however either path is spelt or linked: every
// export checks its files here before it writes any.
void refuse_replacing_database(const std::filesystem::path& target, const std::filesystem::path& database);

class Storage : public RunReader, public PackShelf {
 public:
  static constexpr int BUSY_TIMEOUT_MS = 100;  // then another process's lock fails the operation

  // READ_ONLY is for tools that only look: the file must exist and is neither created nor
  // migrated, and every writing operation raises StorageError (SQLITE_READONLY).
  enum class Access { READ_WRITE, READ_ONLY };

  // Opens or creates the file and brings its schema up to date; or, READ_ONLY, opens an existing
  // file as it is (SQLITE_CANTOPEN when there is none).
  // `now` stamps the times it writes.
  explicit Storage(const std::filesystem::path& path = "stand.db", Access access = Access::READ_WRITE,
                   wall_clock::Clock now = wall_clock::system_clock());
  // Closes, as `close` does.
  ~Storage() override;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Every later operation raises StorageError.
  void close();
  // The file as it was given.
  const std::filesystem::path& path() const { return _path; }

  // Stores `run` as running, whatever its outcome says, and returns it with its new `id`. A
  // record without a start time starts now; one without a worksheet identity draws its own.
  Run start_run(Run run);
  // Writes the result and stamps `finished_at` now. An unknown id changes nothing.
  void finish_run(std::int64_t run_id, const RunResult& result);
  void add_sample(std::int64_t run_id, const Sample& sample);

  std::optional<Run> get_run(std::int64_t run_id) const;
  // Highest ids first.
  std::vector<Run> recent_runs(std::int64_t limit = 50) const;
  // The runs that `filter` lets through, newest first, at most its limit.
  std::vector<Run> find_runs(const RunFilter& filter) const override;
  // The newest finished run of the cell with exactly this identity; none for an empty one.
  std::optional<Run> latest_run_of_cell(const std::string& cell) const;
  // The newest finished run of the cell with exactly this identity and its newest run that
  // reached the cutoff, read together; none of either for an empty identity.
  CellRuns runs_of_cell(const std::string& cell) const;
  // The samples of one run in the order they were taken; none for a run without samples or an
  // id without a run.
  std::vector<StoredSample> samples_of(std::int64_t run_id) const override;
  // The upload queue of `destination`: finished "done" runs without its mark that it has not
  // set aside, oldest first.
  std::vector<Run> pending_sync(std::int64_t limit = 100, Destination destination = Destination::SHEET) const;
  // How many runs that queue holds, counted without reading them.
  std::int64_t queue_length(Destination destination = Destination::SHEET) const;
  // Takes the run out of the queue of `destination` for good, keeping it and the reason.
  void set_aside(std::int64_t run_id, Destination destination, const std::string& reason);
  // The runs `destination` set aside, newest first, at most `limit`.
  std::vector<SetAsideRun> set_aside_runs(Destination destination, std::int64_t limit = 10) const;
  // Stamps the mark of `destination` now on every id, in one transaction; nothing at all for no ids.
  void mark_synced(std::span<const std::int64_t> run_ids, Destination destination = Destination::SHEET);
  void mark_synced(std::initializer_list<std::int64_t> run_ids, Destination destination = Destination::SHEET) {
    mark_synced(std::span(run_ids.begin(), run_ids.size()), destination);
  }

  // The worksheet row of `sync_id` in `destination`: the one reserved before, or else a new one,
  // the largest of 2, `first_free` and one past the highest reserved there. Never released.
  std::int64_t reserve_sheet_row(const std::string& destination, const std::string& sync_id, std::int64_t first_free);
  // Whether any row of `destination` was ever reserved here: this database has written there.
  bool has_sheet_rows(const std::string& destination) const;

  // This database's own random identity, drawn when the file was made (or first opened by a
  // program that claims worksheets) and never changed: a worksheet it fills carries it, so that
  // no second database reserves rows there on its own.
  std::string database_id() const;

  // Saved packs, stamped now by the storage's clock; a read-only storage lists them only.
  SavedPack save_pack(const SavedPack& pack) override;
  std::optional<SavedPack> dissolve_pack(const std::string& name) override;
  std::vector<SavedPack> saved_packs() const override;

  // Closes the runs of `serial` still marked running as failed, with the counters of their newest
  // sample; returns how many.
  int recover_interrupted(const std::string& serial);

 private:
  class Connection;

  // Re-entrant: `recover_interrupted` finishes each run through `finish_run`.
  const std::filesystem::path _path;
  const wall_clock::Clock _now;
  mutable std::recursive_mutex _lock;       // guards _connection: one operation at a time
  std::unique_ptr<Connection> _connection;  // absent once closed
};

}  // namespace stand
