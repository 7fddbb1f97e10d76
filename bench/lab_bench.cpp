// The upload into the lab database: 1,000 finished runs of 600 samples each, from one stand's
// database into a throw-away PostgreSQL on this computer (scripts/lab-server), 50 runs with
// their samples per flush as the sync worker sends them. One iteration is one flush of 50; the
// time per iteration is the seconds per flush (goal: under 1 s), items_per_second the runs per
// second. STAND_BENCH_DIR places the results database.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "helpers/finished_runs.h"
#include "helpers/lab_server.h"
#include "helpers/temp_dir.h"
#include "stand/upload/lab_sink.h"
#include "stand/upload/sync.h"

namespace stand {
namespace {

constexpr int RUNS = 1000;
constexpr int SAMPLES_PER_RUN = 600;
constexpr int FLUSHES = RUNS / Syncer::BATCH;

void BM_LabFlushOf50(benchmark::State& state) {
  testing::LabServer server(LAB_SERVER_SCRIPT);
  testing::TempDir folder;
  const auto file = folder / "stand.db";
  testing::add_finished_runs(file, {.runs = RUNS, .samples_per_run = SAMPLES_PER_RUN});
  auto storage = std::make_shared<Storage>(file);
  const LabDatabase lab = server.settings("bench");
  Syncer syncer(storage, std::make_shared<LabSink>(lab, server.password_file, storage), Syncer::BATCH,
                Destination::LAB);
  for (auto _ : state) {
    const SyncResult result = syncer.flush();
    if (!result.ok() || result.sent != Syncer::BATCH) {
      state.SkipWithError(fmt::format("the flush sent {}: {}", result.sent, result.error).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * Syncer::BATCH);
  state.counters["samples_per_run"] = SAMPLES_PER_RUN;
}
BENCHMARK(BM_LabFlushOf50)->Iterations(FLUSHES)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace stand
