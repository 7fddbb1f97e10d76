/*
 * Turns commands received by the bridge client into operator actions of the window, on a timer in
 * the GUI thread. Each tick refreshes the status line, expires an overdue question and hands at
 * most one queued command to handle(). There the desk's rule lets the command through, refuses it
 * or demands the operator, in which case ask() stores it as the single open question. Allowing it
 * runs the same apply_command() again, this time with the operator's consent. Each way of closing
 * a question goes through finish_question(), which keeps the question bar, the runtime's pending
 * text and the record in step.
 */
#include "stand/gui/remote_desk.h"

#include <fmt/format.h>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "stand/gui/dialogs.h"
#include "stand/gui/guarded.h"

namespace stand::gui {

using remote::RemoteCommand;
using support::Json;

namespace {

// Amber, as nothing else in the window is: a question is the one thing that waits for the
// operator's click.
constexpr const char* QUESTION_BAR_STYLE =
    "#remote_question { background: #fef3c7; border: 2px solid #d97706; border-radius: 4px; }"
    "#remote_question QLabel { color: #78350f; font-weight: bold; }";

// "лишилось 2:59": whole seconds, rounded up so that the last second still shows.
std::string time_left_text(std::chrono::steady_clock::duration left) {
  // Rounding up makes 178.2 s left read as 179, shown as 2:59; a deadline already past is held at
  // 0:00 instead of going negative.
  const auto seconds = std::max<long long>(0, std::chrono::ceil<std::chrono::seconds>(left).count());
  return fmt::format("лишилось {}:{:02}", seconds / 60, seconds % 60);
}

}  // namespace

std::string describe(const RemoteCommand& command) {
  const int position = command.position;
  const double value = command.value.value_or(0.0);
  switch (command.action) {
    case Action::START: return fmt::format("запустити розряд на позиції {}", position);
    case Action::STOP: return fmt::format("зупинити розряд на позиції {}", position);
    case Action::SET_CURRENT: return fmt::format("встановити струм {:g} А на позиції {}", value, position);
    case Action::SET_CUTOFF: return fmt::format("встановити поріг напруги {:g} В на позиції {}", value, position);
    // Leaves the switch for the return below, so that the function ends in a return on every path.
    case Action::SET_EXPECTED: break;
  }
  return fmt::format("встановити очікувану ємність {:g} Аг на позиції {}", value, position);
}

std::string apply_command(MainWindow& window, const RemoteCommand& command, bool operator_confirmed) {
  // The rule is asked before anything touches the window, and its reason becomes the exception's
  // text, which handle() passes on to the client and to the record.
  const remote::DeskDecision decision = remote::desk_rule(window.runtime(), command, operator_confirmed);
  if (decision.verdict == remote::Verdict::ASK) throw OperatorRequired(std::string(decision.reason));
  if (decision.verdict == remote::Verdict::REFUSE) throw std::invalid_argument(std::string(decision.reason));
  switch (command.action) {
    case Action::START:
      // Quiet: no box may open from the desk's timer, and a refusal is the command's failure.
      if (const std::string refusal = window.start_position(command.position, true); !refusal.empty())
        throw std::invalid_argument(refusal);
      break;
    case Action::STOP: window.stop_position(command.position, STOPPED_REMOTELY); break;
    case Action::SET_CURRENT:
    case Action::SET_CUTOFF:
    case Action::SET_EXPECTED:
      // Here a returned value means refusal and an empty optional means success; the refusal
      // becomes an exception like that of a failed start.
      if (const auto refusal = window.set_setpoint(command.position, command.action, command.value.value_or(0.0)))
        throw std::invalid_argument(std::string(*refusal));
      break;
  }
  return std::string(COMMAND_PASSED);
}

RemoteDesk::RemoteDesk(MainWindow& window, std::shared_ptr<support::SupportRecorder> recorder,
                       std::shared_ptr<remote::RemoteClient> client, SteadyClock clock)
    : QObject(&window),
      _window(window),
      _recorder(std::move(recorder)),
      _client(std::move(client)),
      _clock(clock ? std::move(clock) : monotonic_clock()) {
  // Clears the pending text first, because a new desk has no question open.
  _window.runtime().set_remote_pending("");

  label = new QLabel(QStringLiteral("Міст: підключення…"));
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setAccessibleName(QStringLiteral("Стан віддаленої підтримки"));
  disconnect = new QPushButton(QStringLiteral("Вимкнути доступ"));
  connect(disconnect, &QPushButton::clicked, this, [this] { guarded("Вимкнути доступ", [this] { switch_off(); }); });
  auto* status_row = new QHBoxLayout;
  status_row->addWidget(label, 1);
  status_row->addWidget(disconnect);

  window.rows->addLayout(status_row);
  // _question_bar() creates the question, countdown and both buttons, so it must run before the
  // timer's first tick, which writes to the countdown.
  window.rows->insertWidget(0, _question_bar());
  show_question(false);

  timer = new QTimer(&window);
  timer->setInterval(UPDATE_EVERY);
  connect(timer, &QTimer::timeout, this, [this] { guarded("RemoteDesk::update", [this] { update(); }); });
  timer->start();
}

QFrame* RemoteDesk::_question_bar() {
  question_bar = new QFrame;
  question_bar->setObjectName(QStringLiteral("remote_question"));
  question_bar->setStyleSheet(QLatin1String(QUESTION_BAR_STYLE));
  question = new QLabel;
  question->setWordWrap(true);
  question->setAccessibleName(QStringLiteral("Запит віддаленої підтримки"));
  countdown = new QLabel;
  countdown->setAccessibleName(QStringLiteral("Час на відповідь"));
  allow = new QPushButton(QStringLiteral("Дозволити"));
  deny = new QPushButton(QStringLiteral("Відхилити"));
  connect(allow, &QPushButton::clicked, this, [this] { guarded("Дозволити", [this] { on_allow(); }); });
  connect(deny, &QPushButton::clicked, this, [this] { guarded("Відхилити", [this] { on_deny(); }); });
  auto* row = new QHBoxLayout(question_bar);
  row->addWidget(question, 1);
  row->addWidget(countdown);
  row->addWidget(allow);
  row->addWidget(deny);
  return question_bar;
}

void RemoteDesk::update() {
  const std::string code = _client->code();
  label->setText(qtext(code.empty() ? _client->status() : fmt::format("{} · Код: {}", _client->status(), code)));
  if (_switched_off) return;
  // Expiry comes before the next command is taken, so a command arriving in the same tick finds
  // the place free and can open its own question.
  if (_question && _question->deadline < _clock()) finish_question("remote_command_expired", CONFIRM_EXPIRED);
  _show_countdown();
  if (const auto item = _client->next_command()) handle(*item);
}

void RemoteDesk::_show_countdown() {
  countdown->setText(_question ? qtext(time_left_text(_question->deadline - _clock())) : QString());
}

// Each command is completed towards the client exactly once, at once. One that needs the operator
// is therefore answered as not applied, with the reason and its description; what the operator
// decides later goes to the recorder only.
void RemoteDesk::handle(const remote::QueuedCommand& item) {
  bool ok = false;
  std::string message;
  try {
    // "stop" never waits behind a question: it is what the support engineer may always do.
    if (_question && item.command.action != remote::ALWAYS_ALLOWED) throw OperatorRequired(std::string(QUESTION_WAITS));
    message = apply_command(_window, item.command);
    ok = true;
  } catch (const OperatorRequired& refusal) {
    ask(item.command, refusal.what());
    message = fmt::format("{}: {}", refusal.what(), describe(item.command));
  } catch (const std::exception& failure) {
    message = failure.what();
  }
  _client->complete(item.id, ok, message);
  _recorder->event(
      "remote_command",
      {{"command", remote::json_of(item.command)}, {"id", item.id}, {"applied", ok}, {"message", message}});
}

void RemoteDesk::ask(const RemoteCommand& command, const std::string& reason) {
  if (_question) return;
  // The deadline comes from the same injected clock that update() compares it with.
  _question = Question{command, _clock() + remote::CONFIRM_SECONDS};
  const std::string description = describe(command);
  question->setText(qtext(fmt::format("Віддалена допомога просить {}. Дозволити?", description)));
  _show_countdown();
  show_question(true);
  _window.runtime().set_remote_pending(description);
  _recorder->event("remote_command_requested", {{"command", remote::json_of(command)}, {"reason", reason}});
}

void RemoteDesk::finish_question(std::string_view kind, std::string_view message, Json details) {
  // Copied before the reset below destroys the command; without an open question the record
  // carries a null command.
  const Json command = _question ? remote::json_of(_question->command) : Json();
  _question.reset();
  show_question(false);
  question->clear();
  countdown->clear();
  _window.runtime().set_remote_pending("");
  Json record = {{"command", command}, {"message", message}};
  // Merged last, so a key in `details` replaces "command" or "message" of the same name.
  record.update(details);
  _recorder->event(kind, std::move(record));
}

void RemoteDesk::on_allow() {
  if (!_question || _switched_off) return;
  try {
    // The desk's rule and the window's checks run again, since the position may have changed while
    // the question waited. A refusal now closes the question as failed, so the operator's consent
    // is used up by one attempt.
    const std::string applied = apply_command(_window, _question->command, true);
    finish_question("remote_command_allowed", applied);
  } catch (const std::exception& failure) {
    finish_question("remote_command_failed", failure.what());
  }
}

void RemoteDesk::on_deny() {
  if (_question) finish_question("remote_command_denied", OPERATOR_DENIED);
}

void RemoteDesk::switch_off() {
  // Set first, so that update() takes no further command. The timer keeps running, and the status
  // line still follows the client.
  _switched_off = true;
  _client->close();
  if (_question) finish_question("remote_command_denied", ACCESS_SWITCHED_OFF);
}

void RemoteDesk::show_question(bool visible) { question_bar->setVisible(visible); }

// Unlike switch_off(), this neither records an outcome nor clears the pending text. The question
// may remain set, which is why on_allow() checks `_switched_off` as well.
void RemoteDesk::close() {
  _switched_off = true;
  timer->stop();
  _client->close();
}

RemoteDesk* attach_remote(MainWindow& window, std::shared_ptr<support::SupportRecorder> recorder) {
  // The client gets a copy of the recorder pointer, because the desk's construction below moves
  // the original away.
  auto client = std::make_shared<remote::RemoteClient>(
      recorder, remote::remote_options_from_environment(std::string(text(window.runtime().mode()))));
  auto* desk = new RemoteDesk(window, std::move(recorder), client);
  // Started only once the desk exists, so the pending text is already cleared and the timer set up
  // before the client begins its work.
  client->start();
  return desk;
}

}  // namespace stand::gui
