#pragma once

// The program's only window, a view of the stand's runtime: the operator, the stand, the
// stand-wide actions and the upload line across the top, one card per position below. It
// refreshes every card every 200 ms, forwards every click to the runtime's actions, and lets
// itself close only once the runtime's close protocol finds every load confirmed off and every
// result saved, or once the operator has been told to check the stand by hand; it then closes
// the runtime's workers.
//
// With a spreadsheet the upload line shows the runtime's sync worker, which the send button
// wakes. Upload failures stay in that line and never become dialogs.

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stand/discharge/runtime.h"
#include "stand/gui/dialogs.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QTimer;
class QVBoxLayout;

namespace stand::gui {

class AboutBox;
class HistoryWindow;
class PositionCard;

// "Не вдалося зберегти налаштування у файл /…/nalashtuvannya.json.tmp: Каталог непорожній": a failed
// save of the configuration with the file that stood in the way and the system's reason.
std::string config_not_saved(const std::exception& failure);

struct WindowOptions {
  std::unique_ptr<Dialogs> dialogs;   // null: the platform's message boxes
  std::filesystem::path base_folder;  // "Про програму" shows it; empty: the configuration's folder
};

class MainWindow : public QWidget {
 public:
  static constexpr std::chrono::milliseconds TICK_EVERY{200};

  // The runtime belongs to start-up, which closes it after the window.
  explicit MainWindow(std::shared_ptr<StandRuntime> runtime, WindowOptions options = {});
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // The timer's work: every card, the upload line, the close protocol.
  void tick();

  // The operator's actions on one position, as its card, the stand-wide buttons, the remote desk
  // and the smoke test all make them. A start takes the position's set-points, the operator and
  // the stand of the top row; it returns the refusal's text, or empty on success, and shows the
  // refusal in a box unless `quiet`. A start saves the configuration.
  std::string start_position(int number, bool quiet = false);
  void stop_position(int number, std::string_view who = STOPPED_BY_OPERATOR);
  // One of the SET_ actions; the refusal when the position's settings are locked.
  std::optional<std::string_view> set_setpoint(int number, Action action, double value);
  // The text of a set-point's box as the operator leaves it after each key (StandRuntime::enter).
  std::optional<std::string_view> enter_setpoint(int number, Action action, const std::string& typed);

  // The send button: an upload now, if there is a spreadsheet.
  void flush_queue();
  // The upload line and its tooltip from the sync worker's state.
  void update_queue_label();
  void stop_all();
  void start_all();
  void copy_settings();
  void warn(const std::string& title, const std::string& text);
  bool ask(const std::string& title, const std::string& text);
  // The operator field without surrounding blanks.
  std::string operator_name() const;
  // The stand field without surrounding blanks, or "1" when that is empty.
  std::string stand_number() const;
  // Stores the operator and the stand into the configuration and saves it. A failure goes into
  // `status_line` and the log, and unless `quiet` into a box too: the quiet callers (the remote
  // desk, "Старт усім", the smoke test, the close) run where nobody may be there to click it.
  void save_config(bool quiet = false);
  // What start-up found wrong with the stand as a whole (loads beyond the positions), shown on
  // `status_line` for as long as the window lives; empty: nothing.
  void set_stand_notice(std::string text);
  // "Історія": shows the history window, made afresh when it was closed.
  void open_history();
  // Where the pack dialog and "Батареї" keep packs: this stand's file, or the lab's first.
  std::shared_ptr<PackShelf> pack_shelf();
  // Null while the history is not open.
  HistoryWindow* history() const;
  // "Про програму": the version and the program's files, shown until the operator closes it.
  AboutBox* open_about();
  // The close asked by the system (Ctrl+C, a service manager's stop): the same protocol, but it
  // never asks: running discharges are stopped without the question, and loads still unconfirmed
  // after MANUAL_CHECK_AFTER are left to the workers' last OFF and a line in the log, since
  // nobody may be there to answer.
  void close_on_request_of_system();
  // Stops the timer and closes the runtime's workers. Safe to call again.
  void stop_workers();

  StandRuntime& runtime() const { return *_runtime; }
  const std::shared_ptr<Config>& config() const { return _runtime->config(); }
  const std::shared_ptr<Storage>& storage() const { return _runtime->storage(); }
  const std::vector<std::shared_ptr<Slot>>& slots() const { return _runtime->slots(); }
  const std::vector<PositionCard*>& cards() const { return _cards; }
  // When the close protocol began; absent while it does not run.
  std::optional<SteadyTime> closing_at() const { return _runtime->closing_since(); }
  // The close protocol runs, or its question to the operator is open.
  bool closing() const { return _runtime->closing(); }

  // Owned through Qt's parenthood.
  QLineEdit* operator_;
  QLineEdit* stand;
  QPushButton* start_all_button;
  QPushButton* stop_all_button;
  QPushButton* copy_button;
  QLabel* sync_label;
  QPushButton* sync_button;
  // What went wrong outside any position (loads beyond the positions, a configuration that
  // could not be saved), under the top row; hidden while empty.
  QLabel* status_line;
  QPushButton* history_button;
  QToolButton* about_button;  // "?": "Про програму", narrow enough for the row's 1000 px
  QTimer* timer;
  QVBoxLayout* rows;  // the top row, the status line, the cards; later parts append their rows here

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QLayout* _top_row();
  QWidget* _card_grid();
  void _connect(QPushButton* button, const char* where, void (MainWindow::*action)());
  PositionCard* _card(int number) const;
  void _refresh_cards();

  void _show_status();

  // Close protocol (main_window_close.cpp).
  void _request_close();
  void _check_close();
  void _schedule_close();
  // `ask` for the close protocol, marking the window as closing while the question is open.
  bool _ask_about_exit(const std::string& title, const std::string& text);

  const std::shared_ptr<StandRuntime> _runtime;
  const std::unique_ptr<Dialogs> _dialogs;
  const std::filesystem::path _base_folder;
  std::vector<PositionCard*> _cards;
  QPointer<HistoryWindow> _history;  // deletes itself when closed

  std::string _stand_notice;
  std::string _save_failure;

  bool _allow_close = false;
  bool _closing_for_system = false;  // a close asked by the system: no question from here on
};

}  // namespace stand::gui
