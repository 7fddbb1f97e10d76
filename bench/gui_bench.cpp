// One tick of the main window with 24 cards while all 24 positions discharge on simulated loads,
// their channel workers polling in the background every 0.1 s. Offscreen; the window is shown so
// that every changed text schedules its repaint as on a desktop.
//
// Goal: under 2 ms per tick (the timer fires every 200 ms).

#include <benchmark/benchmark.h>

#include <QTest>

#include "running_stand.h"

namespace {

using namespace stand::bench;

void BM_TickWith24RunningPositions(benchmark::State& state) {
  RunningStand stand(QSize(1920, 1080));
  for (auto _ : state) {
    stand.window->tick();
    // Outside the figure: the repaints the tick scheduled, and one poll of every worker, so
    // that each measured tick finds new values on every card as the real 200 ms tick does.
    state.PauseTiming();
    QTest::qWait(POLL_MS);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TickWith24RunningPositions)->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace
