// The results database's own cost over SQLite. Each operation is timed beside the very same
// statements issued through the bare SQLite interface on an identical file (WAL, synchronous
// FULL); the layer may cost at most 1.2 times the bare call. With files on a disk the fsync
// of every commit dominates both; with STAND_BENCH_DIR on a memory file system (/dev/shm) the
// fsync is free and what remains is the layer's own work. The upload queue is read from a
// database of 10,000 runs, through its partial index.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "stand/results/storage.h"
#include "stand/results/storage_sql.h"

namespace stand {
namespace {

namespace sql = storage_sql;

constexpr int QUEUE_RUNS = 10'000;

void check(int code, sqlite3* db, const char* what) {
  if (code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE) {
    fmt::print(stderr, "{}: {}\n", what, sqlite3_errmsg(db));
    std::abort();
  }
}

// One connection through the bare interface, set up as Storage sets up its own.
class Bare {
 public:
  explicit Bare(const std::filesystem::path& file) {
    check(sqlite3_open(file.c_str(), &_db), _db, "open");
    sqlite3_busy_timeout(_db, Storage::BUSY_TIMEOUT_MS);
    check(sqlite3_exec(_db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), _db, "wal");
    check(sqlite3_exec(_db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr), _db, "full");
  }
  ~Bare() {
    for (auto* statement : _statements) sqlite3_finalize(statement);
    sqlite3_close(_db);
  }
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;

  sqlite3* db() const { return _db; }
  sqlite3_stmt* prepare(const char* text) {
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v2(_db, text, -1, &statement, nullptr), _db, text);
    _statements.push_back(statement);
    return statement;
  }
  void exec(const std::string& text) { check(sqlite3_exec(_db, text.c_str(), nullptr, nullptr, nullptr), _db, "exec"); }

 private:
  sqlite3* _db = nullptr;
  std::vector<sqlite3_stmt*> _statements;
};

void bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::filesystem::path bench_folder() {
  const char* chosen = std::getenv("STAND_BENCH_DIR");
  const std::filesystem::path base = chosen ? chosen : std::filesystem::temp_directory_path();
  auto folder = base / fmt::format("stand-bench-{}", std::random_device{}());
  std::filesystem::create_directories(folder);
  return folder;
}

// The files of one benchmark run: a pair for the side-by-side writes, one for the queue.
struct Files {
  std::filesystem::path folder = bench_folder();
  std::filesystem::path layer = folder / "layer.db";
  std::filesystem::path bare = folder / "bare.db";
  std::filesystem::path queue = folder / "queue.db";
  ~Files() { std::filesystem::remove_all(folder); }
};

Files* files = nullptr;

// Every reservation is a new one: the benchmark calls each function several times on one file.
std::string next_sync_id() {
  static std::int64_t count = 0;
  return fmt::format("run-{}", ++count);
}

std::int64_t first_run(Storage& storage) { return *storage.start_run(Run{.serial = "SN-1"}).id; }

// Times `layer` and `bare` in alternation, each going first every other time so that both meet
// the same disk, and reports each side's mean and their ratio; the Time column is the two
// together.
template <typename Layer, typename Raw>
void side_by_side(benchmark::State& state, Layer&& layer, Raw&& bare) {
  using Clock = std::chrono::steady_clock;
  Clock::duration layer_total{}, bare_total{};
  const auto timed = [](auto& call) {
    const auto start = Clock::now();
    call();
    return Clock::now() - start;
  };
  bool layer_first = true;
  for (auto _ : state) {
    if (layer_first) {
      layer_total += timed(layer);
      bare_total += timed(bare);
    } else {
      bare_total += timed(bare);
      layer_total += timed(layer);
    }
    layer_first = !layer_first;
  }
  const auto mean_us = [&](Clock::duration total) {
    return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(state.iterations());
  };
  state.counters["layer_us"] = mean_us(layer_total);
  state.counters["bare_us"] = mean_us(bare_total);
  state.counters["ratio"] = mean_us(layer_total) / mean_us(bare_total);
}

// A storage on the layer's file and a bare connection on a file of the same schema.
struct Pair {
  Pair() {
    { Storage prepare_schema(files->bare); }
    bare = std::make_unique<Bare>(files->bare);
    run = first_run(storage);
    bare->exec("INSERT INTO runs (serial, started_at, sync_id) VALUES ('SN-1', '2024-05-01T10:00:00', 'bare-" +
               std::to_string(run) + "')");
    bare_run = sqlite3_last_insert_rowid(bare->db());
  }
  Storage storage{files->layer};
  std::unique_ptr<Bare> bare;
  std::int64_t run = 0;
  std::int64_t bare_run = 0;
};

void AddSample(benchmark::State& state) {
  Pair pair;
  sqlite3_stmt* insert = pair.bare->prepare(sql::ADD_SAMPLE);
  const Sample sample{.volts = 3.7, .amps = 1.0, .ah = 0.5, .wh = 1.9};
  side_by_side(
      state, [&] { pair.storage.add_sample(pair.run, sample); },
      [&] {
        sqlite3_bind_int64(insert, 1, pair.bare_run);
        bind_text(insert, 2, wall_clock::local_iso_now());
        sqlite3_bind_double(insert, 3, 3.7);
        sqlite3_bind_double(insert, 4, 1.0);
        sqlite3_bind_double(insert, 5, 0.5);
        sqlite3_bind_double(insert, 6, 1.9);
        sqlite3_bind_int64(insert, 7, wall_clock::utc_offset(std::chrono::system_clock::now()).count());
        check(sqlite3_step(insert), pair.bare->db(), "add sample");
        sqlite3_reset(insert);
      });
}

void FinishRun(benchmark::State& state) {
  Pair pair;
  sqlite3_stmt* update = pair.bare->prepare(sql::FINISH_RUN);
  const std::string outcome(text(Outcome::DONE)), note = "готово";
  RunResult result{.energy_wh = 10.5, .last_volts = 2.79, .outcome = Outcome::DONE, .note = note};
  // a new capacity each time: SQLite skips rewriting a row whose bytes did not change
  double bare_capacity = 0.0;
  side_by_side(
      state,
      [&] {
        result.capacity_ah += 0.001;
        pair.storage.finish_run(pair.run, result);
      },
      [&] {
        bind_text(update, 1, wall_clock::local_iso_now());
        sqlite3_bind_double(update, 2, bare_capacity += 0.001);
        sqlite3_bind_double(update, 3, 10.5);
        sqlite3_bind_double(update, 4, 2.79);
        bind_text(update, 5, outcome);
        bind_text(update, 6, note);
        sqlite3_bind_null(update, 7);
        sqlite3_bind_null(update, 8);
        bind_text(update, 9, "");
        sqlite3_bind_int64(update, 10, wall_clock::utc_offset(std::chrono::system_clock::now()).count());
        sqlite3_bind_int64(update, 11, pair.bare_run);
        check(sqlite3_step(update), pair.bare->db(), "finish run");
        sqlite3_reset(update);
      });
}

// Each call reserves a new row, the costly case.
void ReserveSheetRow(benchmark::State& state) {
  Pair pair;
  sqlite3_stmt* reserved = pair.bare->prepare(sql::RESERVED_ROW);
  sqlite3_stmt* reserve = pair.bare->prepare(sql::RESERVE_ROW);
  const std::string destination = "sheet/1";
  side_by_side(
      state, [&] { benchmark::DoNotOptimize(pair.storage.reserve_sheet_row(destination, next_sync_id(), 2)); },
      [&] {
        const std::string sync_id = next_sync_id();
        bind_text(reserved, 1, destination);
        bind_text(reserved, 2, sync_id);
        const bool found = sqlite3_step(reserved) == SQLITE_ROW;
        sqlite3_reset(reserved);
        if (found) std::abort();
        bind_text(reserve, 1, destination);
        bind_text(reserve, 2, sync_id);
        sqlite3_bind_int64(reserve, 3, 2);
        check(sqlite3_step(reserve), pair.bare->db(), "reserve");
        benchmark::DoNotOptimize(sqlite3_column_int64(reserve, 0));
        check(sqlite3_step(reserve), pair.bare->db(), "reserve commit");
        sqlite3_reset(reserve);
      });
}

// `pending` of the 10,000 finished, successful runs are not yet uploaded; the rest are.
void fill_queue(int pending) {
  std::filesystem::remove(files->queue);
  { Storage prepare_schema(files->queue); }
  Bare bare(files->queue);
  bare.exec("BEGIN");
  sqlite3_stmt* insert = bare.prepare(
      "INSERT INTO runs (serial, stand, position, operator, started_at, finished_at, current_set, cutoff_volts, "
      "capacity_ah, energy_wh, last_volts, outcome, note, synced_at, sync_id) "
      "VALUES (?, '1', ?, 'Олена', '2024-05-01T10:00:00', '2024-05-01T13:00:00', 1.0, 2.8, 2.9, 10.7, 2.79, 'done', "
      "'', ?, ?)");
  for (int i = 0; i < QUEUE_RUNS; ++i) {
    bind_text(insert, 1, fmt::format("SN-{}", i % 24));
    sqlite3_bind_int(insert, 2, i % 24 + 1);
    if (i < QUEUE_RUNS - pending)
      bind_text(insert, 3, "2024-05-01T13:01:00");
    else
      sqlite3_bind_null(insert, 3);
    bind_text(insert, 4, new_sync_id());
    check(sqlite3_step(insert), bare.db(), "fill");
    sqlite3_reset(insert);
  }
  bare.exec("COMMIT");
}

std::string text_at(sqlite3_stmt* row, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column))) : std::string();
}

std::optional<std::string> optional_text_at(sqlite3_stmt* row, int column) {
  if (sqlite3_column_type(row, column) == SQLITE_NULL) return std::nullopt;
  return text_at(row, column);
}

// The same query read into the same records, the columns taken by position.
std::vector<Run> bare_pending(sqlite3_stmt* select, std::int64_t limit) {
  sqlite3_bind_int64(select, 1, limit);
  std::vector<Run> runs;
  while (sqlite3_step(select) == SQLITE_ROW) {
    runs.push_back(Run{.serial = text_at(select, 1),
                       .stand = text_at(select, 2),
                       .position = sqlite3_column_int(select, 3),
                       .operator_ = text_at(select, 4),
                       .started_at = text_at(select, 5),
                       .finished_at = optional_text_at(select, 6),
                       .current_a = sqlite3_column_double(select, 7),
                       .cutoff_v = sqlite3_column_double(select, 8),
                       .capacity_ah = sqlite3_column_double(select, 9),
                       .energy_wh = sqlite3_column_double(select, 10),
                       .last_volts = sqlite3_column_double(select, 11),
                       .outcome = parse_outcome(text_at(select, 12)).value(),
                       .note = text_at(select, 13),
                       .synced_at = optional_text_at(select, 14),
                       .id = sqlite3_column_int64(select, 0),
                       .sync_id = text_at(select, 15)});
  }
  sqlite3_reset(select);
  return runs;
}

// pending_sync(100000), as the upload line counts what is left, on 10,000 runs of which
// `state.range(0)` wait for upload.
void PendingSync(benchmark::State& state) {
  const auto pending = static_cast<std::size_t>(state.range(0));
  fill_queue(static_cast<int>(pending));
  Storage storage(files->queue);
  Bare bare(files->queue);
  sqlite3_stmt* select = bare.prepare(sql::PENDING_SYNC);
  side_by_side(
      state,
      [&] {
        if (storage.pending_sync(100'000).size() != pending) std::abort();
      },
      [&] {
        if (bare_pending(select, 100'000).size() != pending) std::abort();
      });
}

void print_queue_plan() {
  { Storage prepare_schema(files->queue); }
  Bare bare(files->queue);
  sqlite3_stmt* plan = bare.prepare((std::string("EXPLAIN QUERY PLAN ") + sql::PENDING_SYNC).c_str());
  sqlite3_bind_int64(plan, 1, 100'000);
  fmt::print("EXPLAIN QUERY PLAN {}\n", sql::PENDING_SYNC);
  while (sqlite3_step(plan) == SQLITE_ROW)
    fmt::print("  {}\n", reinterpret_cast<const char*>(sqlite3_column_text(plan, 3)));
  fmt::print("files in {}\n\n", files->folder.string());
}

BENCHMARK(AddSample)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(FinishRun)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(ReserveSheetRow)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(PendingSync)->Arg(100)->Arg(QUEUE_RUNS)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace stand

int main(int argc, char** argv) {
  stand::Files files;
  stand::files = &files;
  stand::print_queue_plan();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
