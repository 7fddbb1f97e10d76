// One tick of the main window with 24 cards while all 24 positions discharge on simulated loads,
// their channel workers polling in the background every 0.1 s. Offscreen; the window is shown so
// that every changed text schedules its repaint as on a desktop.
//
// Goal: under 2 ms per tick (the timer fires every 200 ms).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "stand/gui/main_window.h"
#include "stand/gui/numbers_locale.h"
#include "stand/gui/position_card.h"
#include "stand/link/simulator.h"

namespace {

using namespace stand;
using namespace stand::gui;

constexpr int POSITIONS = 24;
constexpr int POLL_MS = 100;  // the workers' poll, the fastest the configuration allows

class NoDialogs : public Dialogs {
 public:
  void warn(QWidget*, const std::string&, const std::string&) override {}
  bool ask(QWidget*, const std::string&, const std::string&) override { return true; }
};

struct RunningStand {
  RunningStand() {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    config->operator_ = "bench";
    config->poll_seconds = POLL_MS / 1000.0;
    for (int number = 1; number <= POSITIONS; ++number) {
      auto position = config->bind(number, "SIM-" + std::to_string(number));
      DeviceInfo info = FakeTransport::default_info();
      info.serial_number = position->serial;
      auto sim = std::make_shared<FakeTransport>(info, Cell{.capacity_ah = 3.0});
      sim->speed = 10.0;  // a 3 Ah cell at 1 A lasts 18 minutes: the stand keeps running
      auto device = std::make_shared<Device>(sim, "", monotonic_clock(), [](auto) {});
      device->open();
      slots.push_back(std::make_shared<Slot>(position, device));
    }
    config->save(folder / CONFIG_NAME);
    window =
        std::make_unique<MainWindow>(config, storage, slots, WindowOptions{.dialogs = std::make_unique<NoDialogs>()});
    window->resize(1920, 1080);
    window->show();
    wait_until([&] {
      for (const auto& slot : slots) {
        if (!slot->worker->ready()) return false;
      }
      return true;
    });
    for (auto* card : window->cards()) card->on_start(true);
    wait_until([&] {
      for (const auto& slot : slots) {
        const auto session = slot->session.get();
        if (!session || session->state() != State::RUNNING) return false;
      }
      return true;
    });
    window->timer->stop();  // the benchmark ticks by itself
  }
  ~RunningStand() {
    window.reset();
    std::filesystem::remove_all(folder);
  }

  template <typename Condition>
  static void wait_until(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) std::abort();
      QTest::qWait(20);
    }
  }

  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "stand-gui-bench";
  std::shared_ptr<Config> config = std::make_shared<Config>();
  std::shared_ptr<Storage> storage = [this] {
    std::filesystem::create_directories(folder);
    return std::make_shared<Storage>(folder / "stand.db");
  }();
  std::vector<std::shared_ptr<Slot>> slots;
  std::unique_ptr<MainWindow> window;
};

void BM_TickWith24RunningPositions(benchmark::State& state) {
  RunningStand stand;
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

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  keep_numbers_locale_free();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
