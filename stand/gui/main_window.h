#pragma once

// The program's only window: the operator, the stand, the stand-wide actions and the upload line
// across the top, one card per position below. It makes the channel workers and finally closes
// them, refreshes every card every 200 ms, and lets itself close only once every load is
// confirmed off and every result is saved, or once the operator has been told to check the
// stand by hand.
//
// With a spreadsheet the window also runs the upload: one sync worker, made before the channel
// workers, woken by every finished discharge and by the send button, shown in the upload line and
// closed after the channel workers. Upload failures stay in that line and never become dialogs.

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stand/config/config.h"
#include "stand/discharge/workers.h"
#include "stand/gui/dialogs.h"
#include "stand/results/sync.h"
#include "stand/util/clock.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace stand::gui {

class HistoryWindow;
class PositionCard;

// Columns of the card grid: the cards in one row up to 6, otherwise 4 to a row.
int grid_columns(std::size_t cards);

// "Не вдалося зберегти налаштування: диск заповнено": a failed save of the configuration in words
// the operator understands; the library's own text is for the log.
std::string config_not_saved(const std::exception& failure);

struct WindowOptions {
  bool background = true;            // make a channel worker for every position with a load
  std::unique_ptr<Dialogs> dialogs;  // null: the platform's message boxes
  SteadyClock clock;                 // null: std::chrono::steady_clock
};

class MainWindow : public QWidget {
 public:
  static constexpr std::chrono::milliseconds TICK_EVERY{200};
  // How long the close protocol waits for confirmed OFFs and saved results before it asks the
  // operator to check the stand by hand.
  static constexpr std::chrono::seconds MANUAL_CHECK_AFTER{5};
  static constexpr int MAX_COLUMNS = 4;
  static constexpr int ONE_ROW_UP_TO = 6;

  // `slots` in position order. The configuration, the storage, the slots and the syncer belong to
  // start-up; `syncer` is null when no spreadsheet is configured.
  MainWindow(std::shared_ptr<Config> config, std::shared_ptr<Storage> storage, std::vector<std::shared_ptr<Slot>> slots,
             std::shared_ptr<Syncer> syncer, WindowOptions options = {});
  // A window without a spreadsheet.
  MainWindow(std::shared_ptr<Config> config, std::shared_ptr<Storage> storage, std::vector<std::shared_ptr<Slot>> slots,
             WindowOptions options = {});
  // Closes the workers (if the close protocol has not) and takes them out of the slots.
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // The timer's work: sessions of positions without a worker, every card, the upload line, the
  // close protocol.
  void tick();
  // Told once per discharge, on the thread that finished it (normally its worker's): logs it and
  // wakes `sync_worker`, if there is one.
  static void on_session_finished(DischargeSession& session, SyncWorker* sync_worker);
  // What cards give their sessions. It holds the sync worker but nothing of the window, so a worker
  // thread left to end by itself can still call it after the window is gone.
  DischargeSession::FinishHandler finish_handler() const;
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
  // "Історія": shows the history window, made afresh when it was closed.
  void open_history();
  // Null while the history is not open.
  HistoryWindow* history() const;
  // The close asked by the system (Ctrl+C, a service manager's stop): the same protocol, but it
  // never asks: running discharges are stopped without the question, and loads still unconfirmed
  // after MANUAL_CHECK_AFTER are left to the workers' last OFF and a line in the log, since
  // nobody may be there to answer.
  void close_on_request_of_system();
  // Stops the timer and closes every worker: all are asked first, then waited for against one
  // deadline. Safe to call again.
  void stop_workers();

  const std::shared_ptr<Config>& config() const { return _config; }
  const std::shared_ptr<Storage>& storage() const { return _storage; }
  const std::vector<std::shared_ptr<Slot>>& slots() const { return _slots; }
  const std::vector<PositionCard*>& cards() const { return _cards; }
  const std::shared_ptr<Syncer>& syncer() const { return _syncer; }
  // Null without a spreadsheet.
  const std::shared_ptr<SyncWorker>& sync_worker() const { return _sync_worker; }
  // When the close protocol began; absent while it does not run.
  std::optional<std::chrono::steady_clock::time_point> closing_at() const { return _closing_at; }
  // The close protocol runs, or its question to the operator is open.
  bool closing() const { return _closing_at.has_value() || _exit_question_open; }

  // The remote command that waits for the operator's answer ("" when none), kept by the remote
  // desk for the state document.
  const std::string& remote_pending() const { return _remote_pending; }
  void set_remote_pending(std::string description) { _remote_pending = std::move(description); }

  // Owned through Qt's parenthood.
  QLineEdit* operator_;
  QLineEdit* stand;
  QPushButton* start_all_button;
  QPushButton* stop_all_button;
  QPushButton* copy_button;
  QLabel* sync_label;
  QPushButton* sync_button;
  // What went wrong outside any position (a configuration that could not be saved), under the
  // top row; hidden while empty.
  QLabel* status_line;
  QPushButton* history_button;
  QTimer* timer;
  QVBoxLayout* rows;  // the top row, the status line, the cards; later parts append their rows here

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _make_workers();
  QLayout* _top_row();
  QWidget* _card_grid();
  void _connect(QPushButton* button, const char* where, void (MainWindow::*action)());
  int _running_count() const;

  void _show_status(const std::string& text);

  // Close protocol (main_window_close.cpp).
  void _request_close();
  void _check_close();
  bool _safe_and_saved() const;
  void _schedule_close();
  // `ask` for the close protocol, marking the window as closing while the question is open.
  bool _ask_about_exit(const std::string& title, const std::string& text);

  const std::shared_ptr<Config> _config;
  const std::shared_ptr<Storage> _storage;
  const std::vector<std::shared_ptr<Slot>> _slots;
  const std::shared_ptr<Syncer> _syncer;
  const std::unique_ptr<Dialogs> _dialogs;
  const SteadyClock _clock;
  // Shared with every finish handler given out, which may outlive the window.
  std::shared_ptr<SyncWorker> _sync_worker;
  std::vector<std::unique_ptr<ChannelWorker>> _workers;  // in slot order, each also in its slot
  std::vector<PositionCard*> _cards;
  QPointer<HistoryWindow> _history;  // deletes itself when closed

  std::optional<std::chrono::steady_clock::time_point> _closing_at;
  bool _allow_close = false;
  bool _exit_question_open = false;
  bool _closing_for_system = false;  // a close asked by the system: no question from here on
  std::string _remote_pending;
};

}  // namespace stand::gui
