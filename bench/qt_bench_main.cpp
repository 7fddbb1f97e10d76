// The main of the benchmarks that need a QApplication before anything runs: offscreen unless a
// platform is given, and with numbers kept locale-free as the program keeps them.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>

#include "stand/gui/numbers_locale.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  stand::gui::keep_numbers_locale_free();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
