// The spreadsheet upload against the local Google of the tests, counted in requests rather than
// seconds: a flush of 50 runs makes one look at the worksheet's claims, one read of A:H and one
// batch of values (the first flush also the token exchange and the connect), and a flush with
// nothing waiting on a connected worksheet makes none. A count other than these ends the
// benchmark with an error. The times are those of a local peer: they show the program's own
// work and the database's commits (one reservation per run), not Google's latency.
// STAND_BENCH_DIR places the database, as for storage_bench.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include "fakes/fake_google.h"
#include "stand/upload/sync.h"

namespace stand {
namespace {

constexpr int RUNS = Syncer::BATCH;

// A folder for one benchmark's files, removed at its end.
class Folder {
 public:
  Folder() {
    const char* chosen = std::getenv("STAND_BENCH_DIR");
    const std::filesystem::path base = chosen ? chosen : std::filesystem::temp_directory_path();
    _path = base / fmt::format("stand-sheets-bench-{}", std::random_device{}());
    std::filesystem::create_directories(_path);
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
  }
  std::filesystem::path operator/(const char* name) const { return _path / name; }

 private:
  std::filesystem::path _path;
};

// A results database, a local Google and the syncer between them.
struct Upload {
  Upload() {
    google.write_key_file(folder / "key.json");
    syncer = std::make_shared<Syncer>(
        storage, std::make_shared<GoogleSheet>(folder / "key.json", testing::FakeGoogle::SPREADSHEET_KEY, "Результати",
                                               storage, SheetsEndpoint{.api_root = google.api_root()}));
  }

  void add_finished_runs(int count) {
    for (int i = 0; i < count; ++i) {
      const Run run = storage->start_run(Run{.serial = fmt::format("SN-{}", i), .operator_ = "bench"});
      storage->finish_run(*run.id, {.capacity_ah = 2.5 + i / 1000.0});
    }
  }

  Folder folder;
  testing::FakeGoogle google;
  std::shared_ptr<Storage> storage = std::make_shared<Storage>(folder / "stand.db");
  std::shared_ptr<Syncer> syncer;
};

// Counts the requests of one flush against what it must cost; false (with the benchmark ended
// in error) when they differ.
bool flush_counted(benchmark::State& state, Upload& upload, int sent, int tokens, int sheets_calls, int reads,
                   int batches) {
  upload.google.reset_counts();
  state.ResumeTiming();
  const SyncResult result = upload.syncer->flush();
  state.PauseTiming();
  const testing::FakeCounts counts = upload.google.counts();
  state.counters["token"] = counts.token;
  state.counters["sheets_calls"] = counts.sheets_calls();
  state.counters["reads"] = counts.values_get;
  state.counters["batches"] = counts.values_batch_update;
  if (!result.ok() || result.sent != sent) {
    state.SkipWithError(fmt::format("the flush sent {} of {}: {}", result.sent, sent, result.error).c_str());
    return false;
  }
  if (counts.token != tokens || counts.sheets_calls() != sheets_calls || counts.values_get != reads ||
      counts.values_batch_update != batches) {
    state.SkipWithError(fmt::format("requests: {} token, {} sheets calls, {} reads, {} batches", counts.token,
                                    counts.sheets_calls(), counts.values_get, counts.values_batch_update)
                            .c_str());
    return false;
  }
  return true;
}

// The first flush of a new program: the token, the connect (the spreadsheet, the new worksheet,
// the header read and written, the layout with the claim), then the look at the claims, the read
// and the batch.
void BM_FirstFlushOf50Runs(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto upload = std::make_unique<Upload>();
    upload->add_finished_runs(RUNS);
    const bool counted = flush_counted(state, *upload, RUNS, 1, 8, 2, 1);
    upload.reset();
    if (!counted) break;  // timing must not resume after an error
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstFlushOf50Runs)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FlushOf50RunsOnAConnectedSheet(benchmark::State& state) {
  Upload upload;
  upload.syncer->flush();  // connects
  for (auto _ : state) {
    state.PauseTiming();
    upload.add_finished_runs(RUNS);
    const bool counted = flush_counted(state, upload, RUNS, 0, 3, 1, 1);
    if (!counted) break;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FlushOf50RunsOnAConnectedSheet)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_FlushWithNothingWaiting(benchmark::State& state) {
  Upload upload;
  upload.syncer->flush();  // connects
  for (auto _ : state) {
    state.PauseTiming();
    const bool counted = flush_counted(state, upload, 0, 0, 0, 0, 0);
    if (!counted) break;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FlushWithNothingWaiting)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace stand
