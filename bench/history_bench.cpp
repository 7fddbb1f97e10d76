// The history window on a database of 10,000 runs and about a million samples, offscreen.
//
// Goals: the first rows shown under 100 ms after the window is opened; a run of 5,000 samples
// selected and its curve drawn under 50 ms; 10,000 runs exported as CSV under 1 s.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QChartView>
#include <QLineEdit>
#include <QTableView>

#include "history_data.h"
#include "running_stand.h"
#include "stand/gui/history.h"
#include "stand/gui/history_model.h"
#include "stand/results/csv_export.h"
#include "stand/util/files.h"

namespace {

using namespace stand;
using namespace stand::bench;

const HistorySize SIZE;  // 10,000 runs, 100 samples each, run 5,000 with 5,000

// Made once for every benchmark of the program.
struct LongHistory {
  LongHistory() {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    fill_history(folder / "stand.db", SIZE);
    storage = std::make_shared<Storage>(folder / "stand.db");
  }
  ~LongHistory() {
    storage.reset();
    std::filesystem::remove_all(folder);
  }
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "stand-history-bench";
  std::shared_ptr<Storage> storage;
  NoDialogs dialogs;
};

LongHistory& history_data() {
  static LongHistory data;
  return data;
}

void BM_OpenHistoryToFirstRows(benchmark::State& state) {
  auto& data = history_data();
  for (auto _ : state) {
    auto window = std::make_unique<gui::HistoryWindow>(data.storage, data.dialogs);
    window->resize(1100, 700);
    window->show();
    window->table->viewport()->repaint();  // the first rows on the screen
    benchmark::DoNotOptimize(window->model->rowCount());
    state.PauseTiming();
    window.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenHistoryToFirstRows)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SelectRunOf5000SamplesAndDrawItsCurve(benchmark::State& state) {
  auto& data = history_data();
  gui::HistoryWindow window(data.storage, data.dialogs);
  window.resize(1100, 700);
  window.show();
  QApplication::processEvents();
  // The long run in the list, whatever its place among the newest.
  window.serial_filter->setText(QString::fromStdString(fmt::format("DL24-{:05d}", 10'000 + SIZE.long_run % 37)));
  for (auto _ : state) {
    window.select_runs({SIZE.long_run});
    window.chart->view->repaint();
    state.PauseTiming();
    if (window.chart->empty()) state.SkipWithError("the long run has no curve");
    window.select_runs({});
    window.chart->view->repaint();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SelectRunOf5000SamplesAndDrawItsCurve)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Export10000Runs(benchmark::State& state) {
  auto& data = history_data();
  const auto file = data.folder / "istoriya.csv";
  for (auto _ : state) {
    const auto runs = data.storage->find_runs({.limit = SIZE.runs});
    files::write_atomically(file, csv::runs_file(runs));
    if (runs.size() != static_cast<std::size_t>(SIZE.runs)) state.SkipWithError("not every run was read");
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(file));
}
BENCHMARK(BM_Export10000Runs)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
