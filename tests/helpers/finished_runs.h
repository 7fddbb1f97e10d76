#pragma once

// Finished runs with their samples written straight into a results database in one transaction,
// for the lab database's tests and benchmark: thousands of samples through Storage would commit
// one by one. The schema is the program's own.

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "stand/results/storage.h"

namespace stand::testing {

struct FinishedRuns {
  std::string stand = "1";
  int runs = 10;
  int samples_per_run = 20;
  std::string day = "2026-03-02";  // of the first start; each next run starts a day later
  std::string outcome = "done";
};

// Appends the runs to `file`; returns the id of the first.
inline std::int64_t add_finished_runs(const std::filesystem::path& file, const FinishedRuns& what) {
  Storage(file).close();
  SQLite::Database db(file, SQLite::OPEN_READWRITE);
  SQLite::Transaction transaction(db);
  SQLite::Statement run(db,
                        "INSERT INTO runs (serial, stand, position, operator, started_at, finished_at, current_set, "
                        "cutoff_volts, capacity_ah, energy_wh, last_volts, outcome, note, sync_id, cell, ir_mohm, "
                        "grade, expected_ah) VALUES (?, ?, ?, 'Олена', "
                        "strftime('%Y-%m-%dT%H:%M:%S', ?, '+' || ? || ' days', '+8 hours'), "
                        "strftime('%Y-%m-%dT%H:%M:%S', ?, '+' || ? || ' days', '+10 hours'), 1.0, 2.8, ?, ?, 2.79, ?, "
                        "'', ?, ?, ?, ?, 3.0)");
  SQLite::Statement sample(db, "INSERT INTO samples (run_id, at, volts, amps, ah, wh) VALUES (?, ?, ?, 1.0, ?, ?)");
  std::int64_t first = 0;
  for (int i = 0; i < what.runs; ++i) {
    const double capacity = 2.5 + 0.001 * i;
    run.bind(1, fmt::format("DL24-{:04d}", i % 7));
    run.bind(2, what.stand);
    run.bind(3, i % 4 + 1);
    run.bind(4, what.day);
    run.bind(5, i);
    run.bind(6, what.day);
    run.bind(7, i);
    run.bind(8, capacity);
    run.bind(9, capacity * 3.7);
    run.bind(10, what.outcome);
    run.bind(11, new_sync_id());
    run.bind(12, fmt::format("{}-{:05d}", what.stand, i));
    run.bind(13, 40.0 + i % 10);
    run.bind(14, i % 2 == 0 ? "A" : "B");
    run.exec();
    run.reset();
    const std::int64_t id = db.getLastInsertRowid();
    if (i == 0) first = id;
    for (int k = 0; k < what.samples_per_run; ++k) {
      const double ah = capacity * k / what.samples_per_run;
      sample.bind(1, id);
      sample.bind(2, fmt::format("{}T08:{:02d}:{:02d}", what.day, k / 60 % 60, k % 60));
      sample.bind(3, 4.1 - 1.3 * k / what.samples_per_run);
      sample.bind(4, ah);
      sample.bind(5, ah * 3.7);
      sample.exec();
      sample.reset();
    }
  }
  transaction.commit();
  return first;
}

}  // namespace stand::testing
