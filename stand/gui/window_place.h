#pragma once

// Where the window stood when the program closed, kept beside the configuration in a small file
// of its own, "vikno.json", so that the configuration's text stays as the operator wrote it:
//   {"x": 0, "y": 0, "width": 1920, "height": 1050, "maximized": false}
// A place that would show too little of the window on today's screens (a monitor taken away, a
// smaller resolution) is given up for the middle of the main screen.

#include <QList>
#include <QRect>
#include <QSize>
#include <filesystem>
#include <optional>
#include <string>

class QWidget;

namespace stand::gui {

inline constexpr const char* WINDOW_PLACE_NAME = "vikno.json";

// Of the window, the part that must lie on one screen for the place to be kept: enough of the
// title bar to take it with the mouse.
constexpr int MIN_VISIBLE_WIDTH = 120;  // px
constexpr int MIN_VISIBLE_HEIGHT = 40;  // px

struct WindowPlace {
  QRect frame;  // the top left of the frame, as `move` takes it, and the size inside it
  bool maximized = false;

  bool operator==(const WindowPlace&) const = default;
};

// The file's text.
std::string window_place_text(const WindowPlace& place);
// The place in `file`; absent when there is none yet or it is not a place (which is logged).
std::optional<WindowPlace> read_window_place(const std::filesystem::path& file);

// `wanted` when its top edge lies on one of `screens` with enough of it showing there; otherwise
// its size, cut to the first screen (the main one), in the middle of that screen.
QRect visible_place(const QRect& wanted, const QList<QRect>& screens);

// Shows `window` where the file says, or at `first_size` when it says nothing.
void show_in_place(QWidget& window, const std::filesystem::path& file, QSize first_size);
// Writes where `window` stands; a failure is logged, never shown: the next start merely opens
// at the place before.
void remember_place(const QWidget& window, const std::filesystem::path& file);

}  // namespace stand::gui
