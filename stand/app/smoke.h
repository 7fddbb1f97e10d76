#pragma once

// The unattended smoke test: the whole program in a throw-away folder on two simulated loads
// with small cells, both started as an operator would, a result in JSON with an image of the
// window beside it, and the folder removed in every case.

#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stand/link/simulator.h"
#include "stand/results/storage.h"
#include "stand/util/clock.h"

class QTimer;

namespace stand::gui {
class MainWindow;
}

namespace stand::app {

constexpr int SMOKE_LOADS = 2;
constexpr double SMOKE_CELL_AH = 0.2;
constexpr double SMOKE_CURRENT_A = 1.0;
constexpr double SMOKE_CUTOFF_V = 4.0;  // high on the cell's curve, so that the small cells end soon

struct SmokeResult {
  bool ok = false;
  bool started = false;
  std::string error = "перевірку не завершено";
  std::string platform;
  bool frozen = false;
  std::string environment;
  // Added once the check completes.
  std::optional<std::vector<std::string>> outcomes;
  std::optional<std::vector<double>> capacities;
  std::optional<bool> loads_off;
};

// The result as the report file holds it: keys in order, two-space indent, UTF-8 as it is.
std::string smoke_report_text(const SmokeResult& result);

class SmokeTest {
 public:
  static constexpr std::chrono::seconds DEADLINE{20};
  static constexpr std::chrono::milliseconds CHECK_EVERY{100};

  // Why `report` cannot take the result, or nothing when it can: the image goes beside it under
  // the same name with ".png", so the report itself must not be that file.
  static std::optional<std::string> check_report_path(const std::optional<std::filesystem::path>& report);

  // Makes the folder "dl24-smoke-…" in the system's temporary folder.
  explicit SmokeTest(std::optional<std::filesystem::path> report, SteadyClock clock = monotonic_clock());
  // Removes the folder with everything in it, if `finish` has not.
  ~SmokeTest();
  SmokeTest(const SmokeTest&) = delete;
  SmokeTest& operator=(const SmokeTest&) = delete;

  std::filesystem::path folder() const;
  const SmokeResult& result() const { return _result; }

  // Gives every simulated load a small new cell, so both discharges end within seconds.
  static void use_small_cells(const std::vector<std::shared_ptr<SimulatedLoad>>& loads);

  // Starts the check every CHECK_EVERY, owned by `window`, until DEADLINE from now.
  void arm(gui::MainWindow& window, std::vector<std::shared_ptr<SimulatedLoad>> loads);
  // One check: starts both positions once every worker is ready; once both finished and saved,
  // or at the deadline, writes the result and ends the event loop (0 when it passed, else 1).
  void check_smoke();

  // The end of the run: the report, when one was asked for; then the folder goes. Returns why the
  // report or its image could not be written, or nothing when both were (or none was asked for).
  std::optional<std::string> finish();

 private:
  bool _all_ready() const;
  bool _all_finished() const;
  void _start_positions();
  void _complete(bool finished);
  void _end(int code);
  std::filesystem::path _image_path() const;

  const std::optional<std::filesystem::path> _report;
  const SteadyClock _clock;
  QTemporaryDir _folder;
  SmokeResult _result;
  gui::MainWindow* _window = nullptr;
  std::vector<std::shared_ptr<SimulatedLoad>> _loads;
  QTimer* _timer = nullptr;  // owned by the window
  SteadyTime _deadline{};
  std::optional<std::string> _image_failure;
};

}  // namespace stand::app
