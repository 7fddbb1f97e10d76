// The window's tests run real widgets without a screen.

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "stand/gui/numbers_locale.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  stand::gui::keep_numbers_locale_free();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
