// What the support recorder costs the threads that feed it:
// - `event` from eight threads at once while the writer writes, which must never wait for the
//   disk (goal: under 5 µs a call);
// - one capture of a 24-position window on the GUI thread, the snapshot and the window's PNG
//   handed to the recorder (goal: under 40 ms), offscreen, at the size start-up gives the window.

#include <benchmark/benchmark.h>

#include "helpers/temp_dir.h"
#include "running_stand.h"
#include "stand/app/startup.h"
#include "stand/gui/support_view.h"
#include "stand/support/recorder.h"

namespace {

using namespace stand;

// One recorder for every thread of a run, writing into a folder removed at exit.
support::SupportRecorder& shared_recorder() {
  static testing::TempDir folder;
  static support::SupportRecorder recorder(folder.path());
  return recorder;
}

// A warning as the log capture hands it over from a worker thread.
void BM_Event(benchmark::State& state) {
  support::SupportRecorder& recorder = shared_recorder();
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
BENCHMARK(BM_Event)->Threads(1)->Threads(8);

// The capture that carries an image: every other second.
void BM_CaptureWithImageOf24Positions(benchmark::State& state) {
  bench::RunningStand stand(QSize(app::WINDOW_WIDTH, app::WINDOW_HEIGHT));
  testing::TempDir folder;
  support::SupportRecorder recorder(folder.path());
  for (auto _ : state) {
    recorder.publish(stand.runtime->snapshot(), gui::png_of(*stand.window));
  }
  recorder.close();
}
BENCHMARK(BM_CaptureWithImageOf24Positions)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
