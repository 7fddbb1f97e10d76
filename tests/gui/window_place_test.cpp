// Where the window opens: the place it had when the program closed, kept beside the
// configuration, unless that place would leave the window out of sight on today's screens.

#include "stand/gui/window_place.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <fstream>

#include "helpers/file_text.h"
#include "helpers/log_capture.h"
#include "helpers/temp_dir.h"

namespace stand::gui {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

TEST(VisiblePlace, KeepsAPlaceThatShowsItsTitleBarOnAScreenAndCentresAnyOther) {
  const QRect main(0, 0, 1920, 1050);        // 30 px of a task bar below
  const QRect right(1920, 0, 1280, 1024);    // a second screen to the right
  // From (1920 - 1000) / 2 = 460 and (1050 - 480) / 2 = 285, so the height without the task bar is
  // the one that counts.
  const QRect centred(460, 285, 1000, 480);  // 1000×480 in the middle of the main screen
  struct Row {
    const char* name;
    // The first screen counts as the main one: the row far off to the left lists both and expects
    // the middle of the first.
    QList<QRect> screens;
    QRect wanted;
    QRect placed;
  };
  // The place at x 2000 is kept with two screens and centred once the second is gone. At (1850,
  // 1020) just 70 by 30 px would show, so the window is centred, while x = 1920 -
  // MIN_VISIBLE_WIDTH leaves exactly the minimum and stays. At y -200 the lower 280 px would still
  // show, but not the title bar, so that is centred too. A window larger than the screen shrinks
  // to fit it, and without screens the place comes back unchanged.
  const Row rows[] = {
      {"on the main screen", {main}, {100, 50, 1000, 480}, {100, 50, 1000, 480}},
      {"the whole main screen", {main}, main, main},
      {"on the second screen", {main, right}, {2000, 100, 1000, 480}, {2000, 100, 1000, 480}},
      {"second screen taken away", {main}, {2000, 100, 1000, 480}, centred},
      {"far off to the left", {main, right}, {-5000, 100, 1000, 480}, centred},
      {"only a corner showing", {main}, {1850, 1020, 1000, 480}, centred},
      {"enough of the title bar",
       {main},
       {1920 - MIN_VISIBLE_WIDTH, 100, 1000, 480},
       {1920 - MIN_VISIBLE_WIDTH, 100, 1000, 480}},
      {"title bar above the screen", {main}, {100, -200, 1000, 480}, centred},
      {"larger than a smaller screen today", {QRect(0, 0, 1280, 720)}, {3000, 0, 1920, 1080}, {0, 0, 1280, 720}},
      {"no screens known", {}, {-5000, 0, 1000, 480}, {-5000, 0, 1000, 480}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(visible_place(row.wanted, row.screens), row.placed) << row.name;
  }
}

TEST(WindowPlaceFile, ReadsWhatItWroteAndTakesNothingThatIsNotAPlace) {
  testing::TempDir folder;
  const auto file = folder / WINDOW_PLACE_NAME;
  EXPECT_EQ(read_window_place(file), std::nullopt);  // a first start: no file yet, nothing logged

  // A negative x is a valid place, as on a screen to the left of the main one, and has to survive
  // the round trip.
  const WindowPlace place{.frame = QRect(-1280, 40, 1200, 700), .maximized = true};
  // The unnamed stream closes at the end of the statement, so the text is on disk before it is
  // read.
  std::ofstream(file) << window_place_text(place);
  EXPECT_EQ(::stand::testing::file_text(file),
            "{\n  \"x\": -1280,\n  \"y\": 40,\n  \"width\": 1200,\n  \"height\": 700,\n  \"maximized\": true\n}\n");
  EXPECT_EQ(read_window_place(file), place);

  // In order: empty, not JSON, JSON but no object, keys missing, a width of the wrong type, and a
  // width of zero.
  for (const char* text : {"", "not json", "[]", R"({"x": 1, "y": 2, "width": 300})",
                           R"({"x": 1, "y": 2, "width": "300", "height": 200, "maximized": false})",
                           R"({"x": 1, "y": 2, "width": 0, "height": 200, "maximized": false})"}) {
    std::ofstream(file, std::ios::trunc) << text;
    ::stand::testing::LogCapture log;
    EXPECT_EQ(read_window_place(file), std::nullopt) << text;
    EXPECT_THAT(log.messages(), Contains(HasSubstr("WARNING"))) << text;
  }
}

// Two windows, one after the other, as two starts of the program make them.
TEST(WindowPlaceFile, TheNextWindowOpensWhereTheLastOneClosed) {
  testing::TempDir folder;
  const auto file = folder / WINDOW_PLACE_NAME;
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // Taken from the screen's own corner, and of another size than the 500×300 passed below, so that
  // a second window ignoring the file would be noticed.
  const QRect moved(screen.topLeft() + QPoint(30, 20), QSize(640, 400));
  {
    QWidget first;
    show_in_place(first, file, QSize(500, 300));  // no file: the size of a first start
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&first));
    EXPECT_EQ(first.size(), QSize(500, 300));
    first.resize(moved.size());
    first.move(moved.topLeft());
    // Lets the event loop deliver the move and the resize before the window closes.
    QTest::qWait(20);
    first.close();
    remember_place(first, file);
  }
  QWidget second;
  show_in_place(second, file, QSize(500, 300));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&second));
  // pos() includes the window frame and size() does not, just as move() and resize() took them
  // above.
  EXPECT_EQ(QRect(second.pos(), second.size()), moved);
  EXPECT_EQ(read_window_place(file), (WindowPlace{.frame = moved, .maximized = false}));
}

TEST(WindowPlaceFile, AWindowLastSeenOffEveryScreenOpensInTheMiddleOfTheMainOne) {
  testing::TempDir folder;
  const auto file = folder / WINDOW_PLACE_NAME;
  std::ofstream(file) << window_place_text({.frame = QRect(-9000, -9000, 400, 300)});
  QWidget window;
  show_in_place(window, file, QSize(500, 300));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // The size still comes from the file, not from the 500×300 of a first start; the position alone
  // is replaced.
  EXPECT_EQ(window.size(), QSize(400, 300));
  EXPECT_TRUE(screen.contains(QRect(window.pos(), window.size()))) << window.pos().x() << "," << window.pos().y();
}

}  // namespace
}  // namespace stand::gui
