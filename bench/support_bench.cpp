// What the support recorder costs the threads that hand it events: `event` from many threads at
// once while the writer writes, which must never wait for the disk.

#include <benchmark/benchmark.h>

#include "stand/support/recorder.h"
#include "support/temp_dir.h"

namespace stand::support {
namespace {

// One recorder for every thread of a run, writing into a folder removed at exit.
SupportRecorder& shared_recorder() {
  static testing::TempDir folder;
  static SupportRecorder recorder(folder.path());
  return recorder;
}

// A warning as the log capture hands it over from a worker thread.
void Event(benchmark::State& state) {
  SupportRecorder& recorder = shared_recorder();
  const auto dropped_before = recorder.dropped_events();
  for (auto _ : state) {
    recorder.event("log", {{"level", "WARNING"},
                           {"source", "workers"},
                           {"thread", "load-3"},
                           {"message", "позиція 3: навантаження не відповіло, повтор"}});
  }
  if (state.thread_index() == 0) {
    // Beyond the queue's room an event only enters the recent ring: the share that found none.
    state.counters["dropped"] = benchmark::Counter(static_cast<double>(recorder.dropped_events() - dropped_before),
                                                   benchmark::Counter::kAvgIterations);
  }
}
BENCHMARK(Event)->Threads(1)->Threads(8);

}  // namespace
}  // namespace stand::support
