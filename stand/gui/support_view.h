#pragma once

// Once a second the runtime's state document of the stand goes to the support recorder, every
// other second with a PNG image of the window itself (never of the screen). A
// status row at the bottom of the window tells the operator whether recording works and opens
// the session folder with one click.

#include <QObject>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "stand/support/recorder.h"

class QLabel;
class QPushButton;
class QTimer;
class QWidget;

namespace stand::gui {

class MainWindow;

constexpr std::string_view RECORDING_TEXT = "Локальна діагностика: запис";
constexpr std::string_view WRITE_FAILED_TEXT = "Не вдалося записати діагностику";
constexpr std::string_view CAPTURE_FAILED_TEXT = "Помилка знімка діагностики";
constexpr std::string_view OPEN_FOLDER_TEXT = "Відкрити звіт діагностики";

// `widget` with its children, rendered as PNG in memory; absent when encoding fails.
std::optional<support::Png> png_of(QWidget& widget);

class SupportView : public QObject {
 public:
  static constexpr std::chrono::milliseconds CAPTURE_EVERY{1000};

  // Appends the status row to the window's layout, starts the timer and captures once at once.
  // Owned by the window, as its child.
  SupportView(MainWindow& window, std::shared_ptr<support::SupportRecorder> recorder);

  // One capture; a failure is recorded as "capture_error" and shown, never raised.
  void capture();
  // Stops the timer, captures the stand as it was left, and closes the recorder.
  void close();

  // Captures made so far; the image goes with the 1st, 3rd, 5th...
  int ticks() const { return _ticks; }

  // Owned through Qt's parenthood.
  QLabel* status;
  QPushButton* button;
  QTimer* timer;

 private:
  void _capture();
  void _capture_failed(const std::string& failure);
  void _open_folder() const;

  MainWindow& _window;
  const std::shared_ptr<support::SupportRecorder> _recorder;
  int _ticks = 0;
};

}  // namespace stand::gui
