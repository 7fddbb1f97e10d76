#pragma once

// Remote assistance in the main window: the bridge client's status and pairing code, the button
// that switches access off, and the commands the client accepted, applied one at a time through
// the window's own operator actions, never to a load directly. Whether a command passes is the
// desk's rule over the runtime (remote::desk_rule): on live loads only "stop" passes without the
// operator, and every other command becomes a question in the window that only a click at the
// stand can allow; when every position runs on a simulated load, every valid command passes at
// once; and no command does what the operator could not do at that moment.

#include <QObject>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "stand/gui/main_window.h"
#include "stand/remote/remote.h"

class QFrame;
class QLabel;
class QPushButton;
class QTimer;

namespace stand::gui {

constexpr std::string_view COMMAND_PASSED = "Команду передано інтерфейсу; результат перевіряйте за станом каналу";
constexpr std::string_view QUESTION_WAITS = "попередній запит ще чекає на оператора";
constexpr std::string_view CONFIRM_EXPIRED = "час на підтвердження вийшов";
constexpr std::string_view OPERATOR_DENIED = "оператор відхилив запит";
constexpr std::string_view ACCESS_SWITCHED_OFF = "оператор вимкнув доступ";

// Only the person at the stand may allow the action.
class OperatorRequired : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "встановити струм 2.5 А на позиції 1": the command as the operator reads it.
std::string describe(const remote::RemoteCommand& command);

// Applies one command through the window's operator actions (GUI thread only); the text of
// success. Fails with OperatorRequired for one that needs the operator and with
// std::invalid_argument for one the stand cannot take now.
std::string apply_command(MainWindow& window, const remote::RemoteCommand& command, bool operator_confirmed = false);

class RemoteDesk : public QObject {
 public:
  static constexpr std::chrono::milliseconds UPDATE_EVERY{100};

  // Adds the desk's rows to the window, empties the runtime's `remote_pending` and starts the
  // timer. The status row goes at the bottom; a question, which waits for the operator, is a
  // coloured bar across the top with the time left to answer. Owned by the window, as its child.
  RemoteDesk(MainWindow& window, std::shared_ptr<support::SupportRecorder> recorder,
             std::shared_ptr<remote::RemoteClient> client, SteadyClock clock = nullptr);

  // One tick: the status line, the question's countdown or its deadline, one command.
  void update();
  void handle(const remote::QueuedCommand& item);
  // Opens the question for `command`, unless one is open already.
  void ask(const remote::RemoteCommand& command, const std::string& reason);
  // Closes the open question and records `kind` with the command, `message` and `details`.
  void finish_question(std::string_view kind, std::string_view message,
                       support::Json details = support::Json::object());
  void on_allow();
  void on_deny();
  // "Вимкнути доступ": the client stops, the open question is closed as denied, and nothing the
  // client had taken in acts any more.
  void switch_off();
  void show_question(bool visible);
  // Stops the timer and switches access off; an open question stays unanswered, and can no
  // longer be allowed.
  void close();

  // The command that waits for the operator, if any.
  std::optional<remote::RemoteCommand> pending() const {
    return _question ? std::optional(_question->command) : std::nullopt;
  }

  // Owned through Qt's parenthood.
  QLabel* label;
  QPushButton* disconnect;
  QFrame* question_bar;  // hidden while no question is open
  QLabel* question;
  QLabel* countdown;  // "лишилось 2:59"
  QPushButton* allow;
  QPushButton* deny;
  QTimer* timer;

 private:
  struct Question {
    remote::RemoteCommand command;
    std::chrono::steady_clock::time_point deadline;
  };

  QFrame* _question_bar();
  void _show_countdown();

  MainWindow& _window;
  const std::shared_ptr<support::SupportRecorder> _recorder;
  const std::shared_ptr<remote::RemoteClient> _client;
  const SteadyClock _clock;
  std::optional<Question> _question;  // at most one at a time
  bool _switched_off = false;         // no command is handled or allowed any more
};

// Makes the bridge client in the runtime's mode with its other settings at their defaults (the
// bridge as the environment may name it: `remote_options_from_environment`), the desk over it,
// and starts the client's thread.
RemoteDesk* attach_remote(MainWindow& window, std::shared_ptr<support::SupportRecorder> recorder);

}  // namespace stand::gui
