// The safe close: the window closes only once the runtime finds every load confirmed off and
// every result saved, or once the operator, asked after the runtime's MANUAL_CHECK_AFTER, says
// the stand is disconnected.
// A close asked by the system asks nothing at all: nobody may be at the stand to answer, and a
// service manager waits for the program's end, not for a click.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QTimer>
#include <string>

#include "stand/gui/guarded.h"
#include "stand/gui/main_window.h"
#include "stand/util/logging.h"

namespace stand::gui {
namespace {

// Answers every box still open with its escape answer ("Ні", "OK"): the nested event loop of a
// box the operator left open would otherwise keep the program from ending.
void dismiss_open_boxes() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QDialog*>(window);
    if (box && box->isVisible() && box->isModal()) box->reject();
  }
}

// Which positions the operator has to go to, and what to do there.
std::string manual_check_text(const StandRuntime::Unsettled& unsettled) {
  std::string text;
  if (!unsettled.not_off.empty()) {
    text += fmt::format("Вимкнення не підтверджене на позиціях: {}. Відключіть ці елементи вручну. ",
                        fmt::join(unsettled.not_off, ", "));
  }
  if (!unsettled.not_saved.empty()) {
    text += fmt::format("Результат не записаний на позиціях: {}; його може бути втрачено. ",
                        fmt::join(unsettled.not_saved, ", "));
  }
  return text + (unsettled.not_off.empty() ? "Вийти?" : "Елементи відключено, вийти?");
}

}  // namespace

void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();  // an error on the way keeps the window, and the workers, alive
  guarded("MainWindow::closeEvent", [&] {
    if (_allow_close) {
      stop_workers();
      save_config(true);  // the window is going: a failure is left in the log
      event->accept();
      return;
    }
    _request_close();
  });
}

void MainWindow::close_on_request_of_system() {
  guarded("MainWindow::close_on_request_of_system", [&] {
    _closing_for_system = true;  // also for a protocol the operator began
    dismiss_open_boxes();
    if (_allow_close) {
      close();
      return;
    }
    _request_close();
  });
}

void MainWindow::_request_close() {
  if (_runtime->closing_since()) return;  // the protocol already runs
  if (!_closing_for_system && _runtime->running_count() > 0 &&
      !_ask_about_exit("Розряд ще йде", "Вимкнути навантаження і вийти?"))
    return;
  _runtime->begin_close();
  _refresh_cards();
  _check_close();
}

void MainWindow::_check_close() {
  switch (_runtime->close_state()) {
    case CloseState::OPEN:
    case CloseState::WAITING: return;
    case CloseState::SAFE:
      _runtime->end_close();
      _allow_close = true;
      _schedule_close();
      return;
    case CloseState::MANUAL_CHECK: break;
  }
  // Ended before asking: the timer goes on firing under the modal box and must find no protocol
  // running.
  _runtime->end_close();
  if (_closing_for_system) {
    // The workers still try one last OFF each on their way out.
    logging::get("main_window")
        ->error(
            "програму закрито на вимогу системи, хоча не всі вимкнення або записи підтверджені: "
            "перевірте стенд вручну");
    _allow_close = true;
    _schedule_close();
    return;
  }
  if (_ask_about_exit("Потрібна ручна перевірка", manual_check_text(_runtime->unsettled()))) {
    _allow_close = true;
    _schedule_close();
  }
}

bool MainWindow::_ask_about_exit(const std::string& title, const std::string& text) {
  struct OpenWhileAsking {
    StandRuntime& runtime;
    ~OpenWhileAsking() { runtime.set_close_question(false); }
  };
  _runtime->set_close_question(true);
  const OpenWhileAsking asking{*_runtime};
  return ask(title, text);
}

// Through the event loop, so that closeEvent runs again after the current handler has returned.
void MainWindow::_schedule_close() {
  QTimer::singleShot(0, this, [this] { guarded("MainWindow::close", [this] { close(); }); });
}

}  // namespace stand::gui
