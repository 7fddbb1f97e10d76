#pragma once

// A whole stand in a window for the window's benchmarks: 24 positions (or as many as asked) discharging on simulated
// loads, the runtime's channel workers polling in the background every 0.1 s, the window shown offscreen
// so that every changed text schedules its repaint as on a desktop, and its timer stopped so
// that a benchmark does the window's work itself. Needs a QApplication.

#include <QSize>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "stand/gui/main_window.h"
#include "stand/gui/position_card.h"
#include "stand/link/simulator.h"

namespace stand::bench {

using namespace stand::gui;

constexpr int POSITIONS = 24;
constexpr int POLL_MS = 100;  // the workers' poll, the fastest the configuration allows

class NoDialogs : public Dialogs {
 public:
  void warn(QWidget*, const std::string&, const std::string&) override {}
  bool ask(QWidget*, const std::string&, const std::string&) override { return true; }
  std::optional<std::filesystem::path> save_file(QWidget*, const std::string&, const std::filesystem::path&,
                                                 const std::string&) override {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> choose_folder(QWidget*, const std::string&,
                                                     const std::filesystem::path&) override {
    return std::nullopt;
  }
  bool print(QWidget*, const std::string&, const std::function<void(QPagedPaintDevice&)>&) override { return false; }
};

// Lets a user of the stand change a position's load and set-points before the starts.
using Adjust = std::function<void(SimulatedLoad& sim, Position& position)>;

struct RunningStand {
  explicit RunningStand(QSize size, int positions = POSITIONS, const Adjust& adjust = {}) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    config->operator_ = "bench";
    config->poll_seconds = POLL_MS / 1000.0;
    for (int number = 1; number <= positions; ++number) {
      auto position = config->bind(number, "SIM-" + std::to_string(number));
      DeviceInfo info = SimulatedLoad::default_info();
      info.serial_number = position->serial;
      auto sim = std::make_shared<SimulatedLoad>(info, Cell{.capacity_ah = 3.0});
      sim->speed = 10.0;  // a 3 Ah cell at 1 A lasts 18 minutes: the stand keeps running
      if (adjust) adjust(*sim, *position);
      auto device = std::make_shared<Device>(sim, "", monotonic_clock(), [](auto) {});
      device->open();
      slots.push_back(std::make_shared<Slot>(position, device));
    }
    config->save(folder / CONFIG_NAME);
    runtime = std::make_shared<StandRuntime>(config, storage, slots);
    window = std::make_unique<MainWindow>(runtime, WindowOptions{.dialogs = std::make_unique<NoDialogs>()});
    window->resize(size);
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
    runtime.reset();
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
  std::shared_ptr<StandRuntime> runtime;
  std::unique_ptr<MainWindow> window;
};

}  // namespace stand::bench
