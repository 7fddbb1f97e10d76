#include "stand/gui/remote_desk.h"

#include <fmt/format.h>

#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "stand/gui/dialogs.h"
#include "stand/gui/guarded.h"
#include "stand/gui/position_card.h"

namespace stand::gui {
namespace {

using support::Json;

PositionCard& card_for(MainWindow& window, int position) {
  const auto& cards = window.cards();
  const auto found = std::find_if(cards.begin(), cards.end(),
                                  [&](const PositionCard* card) { return card->slot()->position->number == position; });
  if (found == cards.end() || window.closing()) throw std::invalid_argument(std::string(WINDOW_UNAVAILABLE));
  return **found;
}

// Starts through the card as the operator's click does, but quietly: no box may open from the
// desk's timer, and a refusal is the command's failure, never its success.
void press_start(PositionCard& card) {
  if (!card.start_button->isEnabled()) throw std::invalid_argument(std::string(BUTTON_DISABLED));
  const std::string refusal = card.on_start(true);
  if (!refusal.empty()) throw std::invalid_argument(refusal);
}

// The card's own stop, as for the operator's click, but the stored run says who stopped it.
void press_stop(PositionCard& card) {
  if (!card.stop_button->isEnabled()) throw std::invalid_argument(std::string(BUTTON_DISABLED));
  card.on_stop(STOPPED_REMOTELY);
}

// The spin box applies its own range and decimals, as it does to what the operator types.
void set_spin_box(QDoubleSpinBox& box, double value) {
  if (!box.isEnabled()) throw std::invalid_argument(std::string(SETTINGS_LOCKED));
  box.setValue(value);
}

QDoubleSpinBox& spin_box_of(PositionCard& card, const std::string& action) {
  if (action == "current") return *card.current;
  if (action == "cutoff") return *card.cutoff;
  return *card.expected;
}

}  // namespace

std::string describe(const Json& command) {
  const std::string& action = command.at("action").get_ref<const std::string&>();
  const int position = command.at("position").get<int>();
  if (action == "start") return fmt::format("запустити розряд на позиції {}", position);
  if (action == "stop") return fmt::format("зупинити розряд на позиції {}", position);
  const double value = command.at("value").get<double>();
  if (action == "current") return fmt::format("встановити струм {:g} А на позиції {}", value, position);
  if (action == "cutoff") return fmt::format("встановити поріг напруги {:g} В на позиції {}", value, position);
  return fmt::format("встановити очікувану ємність {:g} Аг на позиції {}", value, position);
}

bool simulated(const MainWindow& window) {
  const auto& slots = window.slots();
  return !slots.empty() && std::all_of(slots.begin(), slots.end(),
                                       [](const auto& slot) { return slot->device && slot->device->simulated(); });
}

std::string apply_command(MainWindow& window, const Json& command, bool operator_confirmed) {
  const Json valid = support::validate_command(command);
  const std::string& action = valid["action"].get_ref<const std::string&>();
  if (!simulated(window) && action != support::ALWAYS_ALLOWED && !operator_confirmed)
    throw OperatorRequired(std::string(OPERATOR_CONFIRMS));
  PositionCard& card = card_for(window, valid["position"].get<int>());
  card.refresh();  // the enabled states of its widgets as they are now
  if (action == "start") {
    press_start(card);
  } else if (action == "stop") {
    press_stop(card);
  } else {
    set_spin_box(spin_box_of(card, action), valid["value"].get<double>());
  }
  return std::string(COMMAND_PASSED);
}

RemoteDesk::RemoteDesk(MainWindow& window, std::shared_ptr<support::SupportRecorder> recorder,
                       std::shared_ptr<support::RemoteClient> client, SteadyClock clock)
    : QObject(&window),
      _window(window),
      _recorder(std::move(recorder)),
      _client(std::move(client)),
      _clock(clock ? std::move(clock) : monotonic_clock()) {
  _window.set_remote_pending("");

  label = new QLabel(QStringLiteral("Міст: підключення…"));
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setAccessibleName(QStringLiteral("Стан віддаленої підтримки"));
  disconnect = new QPushButton(QStringLiteral("Вимкнути доступ"));
  connect(disconnect, &QPushButton::clicked, this, [this] { guarded("Вимкнути доступ", [this] { switch_off(); }); });
  auto* status_row = new QHBoxLayout;
  status_row->addWidget(label, 1);
  status_row->addWidget(disconnect);

  question = new QLabel;
  question->setWordWrap(true);
  question->setAccessibleName(QStringLiteral("Запит віддаленої підтримки"));
  allow = new QPushButton(QStringLiteral("Дозволити"));
  deny = new QPushButton(QStringLiteral("Відхилити"));
  connect(allow, &QPushButton::clicked, this, [this] { guarded("Дозволити", [this] { on_allow(); }); });
  connect(deny, &QPushButton::clicked, this, [this] { guarded("Відхилити", [this] { on_deny(); }); });
  auto* question_row = new QHBoxLayout;
  question_row->addWidget(question, 1);
  question_row->addWidget(allow);
  question_row->addWidget(deny);
  show_question(false);

  auto* rows = new QVBoxLayout;
  rows->addLayout(status_row);
  rows->addLayout(question_row);
  window.rows->addLayout(rows);

  timer = new QTimer(&window);
  timer->setInterval(UPDATE_EVERY);
  connect(timer, &QTimer::timeout, this, [this] { guarded("RemoteDesk::update", [this] { update(); }); });
  timer->start();
}

void RemoteDesk::update() {
  const std::string code = _client->code();
  label->setText(qtext(code.empty() ? _client->status() : fmt::format("{} · Код: {}", _client->status(), code)));
  if (_switched_off) return;
  if (_question && _question->deadline < _clock()) finish_question("remote_command_expired", CONFIRM_EXPIRED);
  if (const auto item = _client->next_command()) handle(*item);
}

void RemoteDesk::handle(const support::QueuedCommand& item) {
  bool ok = false;
  std::string message;
  try {
    // "stop" never waits behind a question: it is what the support engineer may always do.
    if (_question && item.command.value("action", "") != support::ALWAYS_ALLOWED)
      throw OperatorRequired(std::string(QUESTION_WAITS));
    message = apply_command(_window, item.command);
    ok = true;
  } catch (const OperatorRequired& refusal) {
    ask(item.command, refusal.what());
    message = fmt::format("{}: {}", refusal.what(), describe(item.command));
  } catch (const std::exception& failure) {
    message = failure.what();
  }
  _client->complete(item.id, ok, message);
  _recorder->event("remote_command",
                   {{"command", item.command}, {"id", item.id}, {"applied", ok}, {"message", message}});
}

void RemoteDesk::ask(const Json& command, const std::string& reason) {
  if (_question) return;
  _question = Question{command, _clock() + support::CONFIRM_SECONDS};
  const std::string description = describe(command);
  question->setText(qtext(fmt::format("Віддалена допомога просить {}. Дозволити?", description)));
  show_question(true);
  _window.set_remote_pending(description);
  _recorder->event("remote_command_requested", {{"command", command}, {"reason", reason}});
}

void RemoteDesk::finish_question(std::string_view kind, std::string_view message, Json details) {
  const Json command = _question ? _question->command : Json();
  _question.reset();
  show_question(false);
  question->clear();
  _window.set_remote_pending("");
  Json record = {{"command", command}, {"message", message}};
  record.update(details);
  _recorder->event(kind, std::move(record));
}

void RemoteDesk::on_allow() {
  if (!_question || _switched_off) return;
  try {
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
  _switched_off = true;
  _client->close();
  if (_question) finish_question("remote_command_denied", ACCESS_SWITCHED_OFF);
}

void RemoteDesk::show_question(bool visible) {
  question->setVisible(visible);
  allow->setVisible(visible);
  deny->setVisible(visible);
}

void RemoteDesk::close() {
  _switched_off = true;
  timer->stop();
  _client->close();
}

RemoteDesk* attach_remote(MainWindow& window, std::shared_ptr<support::SupportRecorder> recorder, SupportMode mode) {
  auto client = std::make_shared<support::RemoteClient>(
      recorder, support::remote_options_from_environment(std::string(text(mode))));
  auto* desk = new RemoteDesk(window, std::move(recorder), client);
  client->start();
  return desk;
}

}  // namespace stand::gui
