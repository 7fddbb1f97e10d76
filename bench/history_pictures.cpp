// The pictures of the history by which its look is judged: the history window over 200 runs with
// three of them selected, and the main window at the 1000 x 480 of start-up with four positions
// discharging, their progress bars at different fills. Offscreen, as the benchmarks run.
//
//   history_pictures HISTORY.png MAIN.png

#include <fmt/format.h>

#include <QApplication>
#include <QTest>
#include <cstdio>
#include <cstdlib>

#include "history_data.h"
#include "running_stand.h"
#include "stand/gui/history.h"
#include "stand/gui/numbers_locale.h"

namespace {

using namespace stand;
using namespace stand::bench;

constexpr std::int64_t PICTURE_RUNS = 200;

bool save(QWidget& widget, const char* path) {
  QTest::qWait(200);  // the layout and the first paint
  if (widget.grab().save(QString::fromUtf8(path), "PNG")) return true;
  std::fprintf(stderr, "cannot write %s\n", path);
  return false;
}

bool history_picture(const char* path) {
  const auto folder = std::filesystem::temp_directory_path() / "stand-history-pictures";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  fill_history(folder / "stand.db",
               {.runs = PICTURE_RUNS, .samples_per_run = 120, .long_run = PICTURE_RUNS - 1, .long_samples = 400});
  auto storage = std::make_shared<Storage>(folder / "stand.db");
  NoDialogs dialogs;
  gui::HistoryWindow window(storage, dialogs);
  window.resize(1280, 720);  // as the main window opens it
  window.show();
  window.select_runs({PICTURE_RUNS, PICTURE_RUNS - 1, PICTURE_RUNS - 3});
  const bool saved = save(window, path);
  std::filesystem::remove_all(folder);
  return saved;
}

// Fast loads with small expected capacities: after a few seconds the bars stand at different fills.
bool main_window_picture(const char* path) {
  int number = 0;
  RunningStand stand(QSize(1000, 480), 4, [&number](SimulatedLoad& sim, Position& position) {
    sim.speed = 40.0;
    position.expected_ah = 0.05 * ++number;
  });
  QTest::qWait(3000);
  stand.window->tick();
  return save(*stand.window, path);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  gui::keep_numbers_locale_free();
  if (argc != 3) {
    std::fprintf(stderr, "usage: history_pictures HISTORY.png MAIN.png\n");
    return 2;
  }
  return history_picture(argv[1]) && main_window_picture(argv[2]) ? 0 : 1;
}
