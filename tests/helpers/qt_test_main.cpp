// Test programs of the window and of start-up run real widgets without a screen.

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "stand/gui/numbers_locale.h"

// Qt is not built for ThreadSanitizer: what its own pool threads do inside Qt (painting, fonts)
// is invisible to it and shows up as races between Qt's allocations. Calls made from inside Qt's
// libraries are left out; every access of our own code is still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n";
}

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  stand::gui::keep_numbers_locale_free();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
