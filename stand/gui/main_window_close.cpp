// The safe close: the window closes only once every load is confirmed off and every result is
// saved, or once the operator, asked after MANUAL_CHECK_AFTER, says the stand is disconnected.
// A close asked by the system asks nothing at all: nobody may be at the stand to answer, and a
// service manager waits for the program's end, not for a click.

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QTimer>

#include "stand/gui/guarded.h"
#include "stand/gui/main_window.h"
#include "stand/gui/position_card.h"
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
  if (_closing_at) return;  // the protocol already runs
  if (!_closing_for_system && _running_count() > 0 &&
      !_ask_about_exit("Розряд ще йде", "Вимкнути навантаження і вийти?"))
    return;
  for (auto* card : _cards) card->on_stop(STOPPED_AT_CLOSE);
  _closing_at = _clock();
  _check_close();
}

void MainWindow::_check_close() {
  if (!_closing_at) return;
  if (_safe_and_saved()) {
    _allow_close = true;
    _closing_at.reset();
    _schedule_close();
    return;
  }
  if (_clock() - *_closing_at <= MANUAL_CHECK_AFTER) return;
  // Cleared before asking: the timer goes on firing under the modal box and must find no
  // protocol running.
  _closing_at.reset();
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
  if (_ask_about_exit(
          "Потрібна ручна перевірка",
          "Не всі вимкнення або записи підтверджені. Відключіть елементи вручну. Незбережені результати можуть бути "
          "втрачені. Елементи відключено, вийти?")) {
    _allow_close = true;
    _schedule_close();
  }
}

bool MainWindow::_safe_and_saved() const {
  for (const auto& slot : _slots) {
    const auto session = slot->session.get();
    const bool safe =
        slot->worker ? slot->worker->off_confirmed() && !slot->worker->busy() : !session || session->off_confirmed();
    if (!safe || (session && session->pending_save())) return false;
  }
  return true;
}

bool MainWindow::_ask_about_exit(const std::string& title, const std::string& text) {
  struct OpenWhileAsking {
    bool& open;
    ~OpenWhileAsking() { open = false; }
  };
  _exit_question_open = true;
  const OpenWhileAsking asking{_exit_question_open};
  return ask(title, text);
}

// Through the event loop, so that closeEvent runs again after the current handler has returned.
void MainWindow::_schedule_close() {
  QTimer::singleShot(0, this, [this] { guarded("MainWindow::close", [this] { close(); }); });
}

}  // namespace stand::gui
