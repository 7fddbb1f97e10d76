#pragma once

// The results database: every discharge is recorded here first and reaches the worksheet only
// from here, so a lost network or a restart loses nothing. One `Storage` is one SQLite
// connection shared by every thread of the program; each operation runs whole under its lock
// and commits before it returns. Failures are the database's own SQLite::Exception.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stand/util/clock.h"

namespace stand {

// Outcome words of `runs.outcome`. Only "done" runs are ever uploaded.
inline constexpr std::string_view OUTCOME_RUNNING = "running";
inline constexpr std::string_view OUTCOME_DONE = "done";
inline constexpr std::string_view OUTCOME_STOPPED = "stopped";
inline constexpr std::string_view OUTCOME_FAILED = "failed";

// The note of a run that an earlier program left running.
inline constexpr std::string_view INTERRUPTED_NOTE = "програму було перервано; неповний тест, повторіть вимірювання";

// A fresh identity for the worksheet: a random version-4 UUID as 32 lowercase hex digits.
std::string new_sync_id();

// One discharge. Times are local wall-clock texts, "2024-05-01T14:03:09".
struct Run {
  std::string serial;  // of the load; required
  std::string stand;
  int position = 0;
  std::string operator_;  // `operator` in the database and the worksheet
  std::string started_at = wall_clock::local_iso_now();
  std::optional<std::string> finished_at;
  double current_set = 0.0;   // A
  double cutoff_volts = 0.0;  // V
  double capacity_ah = 0.0;
  double energy_wh = 0.0;
  double last_volts = 0.0;  // V
  std::string outcome = std::string(OUTCOME_RUNNING);
  std::string note;
  std::optional<std::string> synced_at;
  std::optional<std::int64_t> id;  // row id once stored
  std::string sync_id = new_sync_id();

  wall_clock::Time started() const;
  std::optional<wall_clock::Time> finished() const;
  // Until `finished`, or until now while the run has not finished.
  std::chrono::seconds duration() const;
};

class Storage {
 public:
  static constexpr int BUSY_TIMEOUT_MS = 100;  // then another process's lock fails the operation

  // Opens or creates the file and brings its schema up to date.
  explicit Storage(const std::filesystem::path& path = "stand.db");
  // Closes, as `close` does.
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Every later operation raises SQLite::Exception.
  void close();

  // Stores `run` as running, whatever its outcome says; returns it with its new `id`.
  Run start_run(Run run);
  // Writes the result and stamps `finished_at` now. An unknown id changes nothing.
  void finish_run(std::int64_t run_id, double capacity_ah, double energy_wh, double last_volts,
                  std::string_view outcome = OUTCOME_DONE, std::string_view note = {});
  void add_sample(std::int64_t run_id, double volts, double amps, double ah, double wh);

  std::optional<Run> get_run(std::int64_t run_id);
  // Highest ids first.
  std::vector<Run> recent_runs(std::int64_t limit = 50);
  // The upload queue: finished "done" runs not yet marked, oldest first.
  std::vector<Run> pending_sync(std::int64_t limit = 100);
  // Stamps `synced_at` now on every id, in one transaction; nothing at all for no ids.
  void mark_synced(std::span<const std::int64_t> run_ids);
  void mark_synced(std::initializer_list<std::int64_t> run_ids) {
    mark_synced(std::span(run_ids.begin(), run_ids.size()));
  }

  // The worksheet row of `sync_id` in `destination`: the one reserved before, or else a new one,
  // the largest of 2, `first_free` and one past the highest reserved there. Never released.
  std::int64_t reserve_sheet_row(const std::string& destination, const std::string& sync_id, std::int64_t first_free);

  // Closes the runs of `serial` still marked running as failed, with the counters of their newest
  // sample; returns how many.
  int recover_interrupted(const std::string& serial);

 private:
  class Query;

  void _migrate();
  void _give_sync_ids();
  SQLite::Database& _open_database();
  Query _query(const char* sql);
  std::vector<Run> _runs(Query& query);

  mutable std::recursive_mutex _lock;     // guards _db and _statements: one operation at a time
  std::unique_ptr<SQLite::Database> _db;  // absent once closed
  std::map<const char*, std::unique_ptr<SQLite::Statement>> _statements;  // prepared once, by SQL text
};

}  // namespace stand
