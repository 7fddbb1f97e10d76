/*
 * Writes the window's place to a small JSON file and brings it back at the next start. On the way
 * back the stored frame is checked against the present screens, and the window is sized and moved
 * before it is shown. An unreadable file or a failed write is logged and does not stop the
 * program.
 */
#include "stand/gui/window_place.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

#include "stand/util/files.h"
#include "stand/util/json_read.h"
#include "stand/util/json_text.h"
#include "stand/util/logging.h"
#include "stand/util/text.h"

namespace stand::gui {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("main_window"); }

// The available areas of the screens as they are now, the main one first.
QList<QRect> screen_areas() {
  // visible_place() falls back to the first entry, so the main screen has to lead.
  QList<QRect> areas;
  if (const QScreen* main = QGuiApplication::primaryScreen()) areas.push_back(main->availableGeometry());
  for (const QScreen* screen : QGuiApplication::screens()) {
    if (screen != QGuiApplication::primaryScreen()) areas.push_back(screen->availableGeometry());
  }
  return areas;
}

// The top edge must be on the screen itself, or the title bar would be out of reach. On a
// 1920x1040 area at the origin, an 800x600 window at x 1800 shows 120 px and passes; at x 1850 it
// shows 70 px and fails.
bool shows_enough_on(const QRect& wanted, const QRect& screen) {
  const QRect shown = wanted.intersected(screen);
  return wanted.top() >= screen.top() && wanted.top() < screen.bottom() && shown.width() >= MIN_VISIBLE_WIDTH &&
         shown.height() >= MIN_VISIBLE_HEIGHT;
}

}  // namespace

std::string window_place_text(const WindowPlace& place) {
  nlohmann::ordered_json json;
  json["x"] = place.frame.x();
  json["y"] = place.frame.y();
  json["width"] = place.frame.width();
  json["height"] = place.frame.height();
  json["maximized"] = place.maximized;
  return json_text::pretty(json) + "\n";
}

std::optional<WindowPlace> read_window_place(const std::filesystem::path& file) {
  std::error_code missing;
  // With an error code the check does not throw; a file that cannot be examined counts as absent,
  // without a log line.
  if (!std::filesystem::exists(file, missing)) return std::nullopt;
  try {
    const nlohmann::json json = json_read::parse(files::read_all(file));
    // at() throws on a missing key and get() on text in place of a number; both end in the warning
    // below.
    WindowPlace place{.frame = QRect(json.at("x").get<int>(), json.at("y").get<int>(), json.at("width").get<int>(),
                                     json.at("height").get<int>()),
                      .maximized = json.at("maximized").get<bool>()};
    // True when the width or the height is zero or negative.
    if (place.frame.isEmpty()) throw std::invalid_argument("розмір вікна не додатний");
    return place;
  } catch (const std::exception& e) {
    log()->warn("{}: місце вікна не прочитано, вікно відкриється на типовому: {}", strings::utf8(file), e.what());
    return std::nullopt;
  }
}

QRect visible_place(const QRect& wanted, const QList<QRect>& screens) {
  // With no screen known there is nothing to judge by, and front() below needs an entry.
  if (screens.isEmpty()) return wanted;
  for (const QRect& screen : screens) {
    if (shows_enough_on(wanted, screen)) return wanted;
  }
  const QRect& main = screens.front();
  // Each side is cut separately: 2560x900 on a 1920x1040 screen becomes 1920x900.
  QRect moved(QPoint(), wanted.size().boundedTo(main.size()));
  moved.moveCenter(main.center());
  return moved;
}

void show_in_place(QWidget& window, const std::filesystem::path& file, QSize first_size) {
  const std::optional<WindowPlace> place = read_window_place(file);
  if (!place) {
    // Only the size is set; the position is left to the window system.
    window.resize(first_size);
    window.show();
    return;
  }
  const QRect frame = visible_place(place->frame, screen_areas());
  // Done for a maximised window too, so that it has a place to return to.
  window.resize(frame.size());
  window.move(frame.topLeft());
  if (place->maximized) {
    window.showMaximized();
  } else {
    window.show();
  }
}

void remember_place(const QWidget& window, const std::filesystem::path& file) {
  // A maximised window keeps the place it returns to.
  const WindowPlace place{.frame = window.isMaximized() ? window.normalGeometry() : QRect(window.pos(), window.size()),
                          .maximized = window.isMaximized()};
  try {
    files::write_atomically(file, window_place_text(place));
  } catch (const std::exception& e) {
    log()->warn("{}: місце вікна не збережено: {}", strings::utf8(file), e.what());
  }
}

}  // namespace stand::gui
