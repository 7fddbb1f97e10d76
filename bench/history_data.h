#pragma once

// A results database with a long history for the history window's benchmark and its pictures:
// runs of every outcome on 24 positions, two hours apart, each with a discharge curve of samples,
// written with raw SQL in one transaction, since a million inserts through Storage would commit
// one by one.

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>

#include "stand/results/storage.h"
#include "stand/util/clock.h"

namespace stand::bench {

struct HistorySize {
  int runs = 10'000;
  int samples_per_run = 100;
  std::int64_t long_run = 5'000;  // this run has `long_samples` samples instead
  int long_samples = 5'000;
};

inline void fill_history(const std::filesystem::path& file, const HistorySize& size) {
  Storage(file).close();  // the schema, as the program makes it
  SQLite::Database db(file, SQLite::OPEN_READWRITE);
  SQLite::Transaction transaction(db);
  SQLite::Statement run(
      db,
      "INSERT INTO runs (id, serial, stand, position, operator, started_at, finished_at, current_set, "
      "cutoff_volts, capacity_ah, energy_wh, last_volts, outcome, note, synced_at, sync_id) VALUES "
      "(?, ?, '1', ?, ?, ?, ?, ?, 2.8, ?, ?, ?, ?, ?, ?, ?)");
  SQLite::Statement sample(db, "INSERT INTO samples (run_id, at, volts, amps, ah, wh) VALUES (?, ?, ?, ?, ?, ?)");
  constexpr std::array outcomes = {"done", "done", "done", "stopped", "failed"};
  constexpr std::array operators = {"Олена", "Тарас", "Марія Коваль"};
  const auto begin = std::chrono::sys_days(std::chrono::year(2023) / 1 / 1);
  for (int i = 1; i <= size.runs; ++i) {
    const int count = i == size.long_run ? size.long_samples : size.samples_per_run;
    const bool done = outcomes[i % outcomes.size()] == std::string_view("done");
    const double amps = 0.5 + 0.5 * (i % 4);
    const double capacity = (done ? 2.4 : 1.1) + 0.05 * (i % 13);
    const wall_clock::Time started = begin + std::chrono::hours(2) * i;
    const wall_clock::Time finished = started + std::chrono::seconds(static_cast<long>(capacity / amps * 3600));
    run.bind(1, i);
    run.bind(2, fmt::format("DL24-{:05d}", 10'000 + i % 37));
    run.bind(3, i % 24 + 1);
    run.bind(4, operators[i % operators.size()]);
    run.bind(5, wall_clock::local_iso(started));
    run.bind(6, wall_clock::local_iso(finished));
    run.bind(7, amps);
    run.bind(8, capacity);
    run.bind(9, capacity * 3.6);
    run.bind(10, done ? 2.79 : 3.41);
    run.bind(11, outcomes[i % outcomes.size()]);
    run.bind(12, done ? "елемент дорозрядився до порога" : "зупинив оператор, \"партія 7\"");
    if (i % 2 == 0) {
      run.bind(13, wall_clock::local_iso(finished + std::chrono::minutes(1)));
    } else {
      run.bind(13);
    }
    run.bind(14, fmt::format("{:032x}", i));
    run.exec();
    run.reset();
    for (int k = 0; k < count; ++k) {
      const double share = static_cast<double>(k) / count;  // of the run's capacity
      const double ah = capacity * share;
      // A lithium cell's curve: a quick first drop, a long plateau, a knee at the end.
      const double volts = 4.15 - 0.25 * std::min(share * 10, 1.0) - 0.5 * share - 0.6 * std::pow(share, 8.0);
      sample.bind(1, i);
      sample.bind(2, wall_clock::local_iso(started + std::chrono::seconds(30) * k));
      sample.bind(3, volts);
      sample.bind(4, amps);
      sample.bind(5, ah);
      sample.bind(6, ah * 3.7);
      sample.exec();
      sample.reset();
    }
  }
  transaction.commit();
}

}  // namespace stand::bench
