#include "stand/gui/position_card.h"

#include <fmt/format.h>

#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "stand/gui/guarded.h"
#include "stand/gui/main_window.h"
#include "stand/gui/number_box.h"

namespace stand::gui {
namespace {

constexpr std::string_view OFF_UNCONFIRMED_WORD = "OFF НЕ ПІДТВЕРДЖЕНО";
constexpr std::string_view OFF_UNCONFIRMED_COLOR = "#b91c1c";
constexpr std::string_view STARTING_WORD = "перевірка та запуск";
constexpr int READOUT_POINTS = 16;
constexpr int PROGRESS_STEPS = 1000;  // the bar's range: a tenth of a percent per step
constexpr int PROGRESS_HEIGHT = 5;    // px: a thin line under the capacity, not another row of text

// The share of the expected capacity that came out, in steps of the bar, full at 100 %.
int progress_steps(double capacity_ah, double expected_ah) {
  if (!(expected_ah > 0.0)) return 0;
  const double share = std::clamp(capacity_ah / expected_ah, 0.0, 1.0);
  return static_cast<int>(std::lround(share * PROGRESS_STEPS));
}

// The range goes in before the value, so a configured value outside it shows clamped, and the
// spin box rounds it to its decimals: what the operator sees is what a start stores.
QDoubleSpinBox* spin_box(const SetpointLimits& limits, double value) {
  auto* box = new NumberBox(limits);
  box->setValue(value);
  box->setAlignment(Qt::AlignRight);
  box->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);  // may narrow, never widen
  return box;
}

// A row of widgets; nullptr stands for the stretch that takes the spare width.
QHBoxLayout* row(std::initializer_list<QWidget*> widgets) {
  auto* layout = new QHBoxLayout;
  layout->setSpacing(3);
  for (auto* widget : widgets) widget ? layout->addWidget(widget) : layout->addStretch(1);
  return layout;
}

// Setting a style sheet restyles the widget even when nothing changed, which 24 cards every
// 200 ms cannot afford.
void set_style(QLabel* label, const QString& style) {
  if (label->styleSheet() != style) label->setStyleSheet(style);
}

std::string volts_and_amps(double volts, double amps) { return fmt::format("{:.3f} В   {:.2f} А", volts, amps); }

}  // namespace

PositionCard::PositionCard(std::shared_ptr<Slot> slot, MainWindow& window)
    : QGroupBox(qtext(fmt::format("Позиція {}", slot->position->number))), _slot(std::move(slot)), _window(window) {
  _build();
  connect(start_button, &QPushButton::clicked, this,
          [this] { guarded(fmt::format("Пуск, позиція {}", _slot->position->number), [this] { on_start(); }); });
  connect(stop_button, &QPushButton::clicked, this,
          [this] { guarded(fmt::format("Стоп, позиція {}", _slot->position->number), [this] { on_stop(); }); });
  refresh();
}

void PositionCard::_build() {
  serial = new QLabel(QStringLiteral("прилад не знайдено"));
  serial->setStyleSheet(QStringLiteral("color: #6b7280;"));
  readout = new QLabel(QStringLiteral("—"));
  QFont big = readout->font();
  big.setPointSize(READOUT_POINTS);
  big.setBold(true);
  readout->setFont(big);
  extra = new QLabel;
  progress = new QProgressBar;
  progress->setRange(0, PROGRESS_STEPS);
  progress->setTextVisible(false);
  progress->setFixedHeight(PROGRESS_HEIGHT);
  progress->hide();
  const Position& position = *_slot->position;
  current = spin_box(CURRENT_LIMITS, position.current);
  cutoff = spin_box(CUTOFF_LIMITS, position.cutoff);
  expected = spin_box(EXPECTED_LIMITS, position.expected_ah);
  start_button = new QPushButton(QStringLiteral("Пуск"));
  stop_button = new QPushButton(QStringLiteral("Стоп"));
  stop_button->setEnabled(false);
  status = new QLabel(QStringLiteral("очікує"));
  status->setWordWrap(true);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 2, 4, 2);
  layout->setSpacing(2);
  layout->addWidget(serial);
  layout->addWidget(readout);
  layout->addWidget(extra);
  layout->addWidget(progress);
  // The spin boxes keep their width and the two of the right edge line up on a wide card.
  layout->addLayout(
      row({new QLabel(QStringLiteral("струм")), current, nullptr, new QLabel(QStringLiteral("поріг")), cutoff}));
  auto* expected_label = new QLabel(QStringLiteral("Очікувана ємність для таймера"));
  expected_label->setWordWrap(true);  // on a narrow card two lines keep four cards side by side
  layout->addLayout(row({expected_label, expected}));
  layout->addLayout(row({start_button, stop_button}));
  layout->addWidget(status);
  layout->addStretch(1);
}

PositionCard::Situation PositionCard::_situation() const {
  Situation now;
  now.session = _slot->session.get();
  const ChannelWorker* worker = _slot->worker;
  now.state = now.session ? now.session->state() : State::IDLE;
  now.running = now.state == State::RUNNING;
  now.busy = worker && worker->busy();
  now.ready = worker ? worker->ready() : true;
  now.off = worker ? worker->off_confirmed() : (now.session ? now.session->off_confirmed() : true);
  now.pending = now.session && now.session->pending_save();
  return now;
}

bool PositionCard::can_start() const { return _situation().startable(_slot->device != nullptr); }

std::string PositionCard::on_start(bool quiet) {
  if (!_slot->device) return _refuse(quiet, "Немає приладу", "На цій позиції прилад не знайдено");
  const std::string operator_name = _window.operator_name();
  if (operator_name.empty()) return _refuse(quiet, "Немає оператора", "Спершу вкажіть, хто працює");

  const Plan plan{.operator_ = operator_name,
                  .stand = _window.stand_number(),
                  .position = _slot->position->number,
                  .current = current->value(),
                  .cutoff = cutoff->value(),
                  .expected_ah = expected->value()};
  auto session = std::make_shared<DischargeSession>(_slot->device, plan, _window.storage(), _window.finish_handler());
  try {
    plan.validate();
    if (_slot->worker) {
      _slot->worker->start(session);
    } else {
      _slot->session.set(session);  // a start that fails leaves its failed session shown
      session->start();
    }
  } catch (const std::exception& e) {
    refresh();
    return _refuse(quiet, "Прилад не прийняв команду", e.what());
  }

  _slot->session.set(session);
  Position& position = *_slot->position;
  position.current = plan.current;
  position.cutoff = plan.cutoff;
  position.expected_ah = plan.expected_ah;
  _window.save_config(quiet);
  refresh();
  return {};
}

std::string PositionCard::_refuse(bool quiet, std::string_view title, std::string_view text) {
  if (!quiet) _window.warn(std::string(title), std::string(text));
  return std::string(text);
}

void PositionCard::on_stop(std::string_view reason) {
  if (_slot->worker) {
    _slot->worker->stop(reason);
  } else if (const auto session = _slot->session.get()) {
    session->stop(reason);
  }
  refresh();
}

void PositionCard::refresh() {
  const Situation now = _situation();
  const bool has_device = _slot->device != nullptr;
  serial->setText(has_device ? qtext(fmt::format("прилад {}", _slot->device->serial()))
                             : QStringLiteral("прилад не знайдено"));

  start_button->setEnabled(now.startable(has_device));
  stop_button->setEnabled(has_device && (now.running || now.busy || !now.off));
  const bool editable = !now.running && !now.busy;
  current->setEnabled(editable);
  cutoff->setEnabled(editable);
  expected->setEnabled(editable);

  _show_readout(now);
  _show_status(now);
}

void PositionCard::_show_readout(const Situation& now) {
  if (now.session) {
    const Progress counters = now.session->progress();
    readout->setText(qtext(volts_and_amps(counters.volts, counters.amps)));
    extra->setText(qtext(fmt::format("{:.3f} Аг · {:.2f} Вт·г · {}", counters.capacity_ah, counters.energy_wh,
                                     counters.elapsed_text())));
    progress->setValue(progress_steps(counters.capacity_ah, now.session->plan.expected_ah));
    progress->show();
    return;
  }
  const auto last = _slot->worker ? _slot->worker->last() : std::nullopt;
  readout->setText(last ? qtext(volts_and_amps(last->volts, last->amps)) : QStringLiteral("—"));
  extra->clear();
  progress->hide();
}

void PositionCard::_show_status(const Situation& now) {
  const bool unconfirmed = !now.off && !now.running;
  std::string_view word = STATE_WORDS.at(now.state);
  if (now.busy) word = STARTING_WORD;
  if (unconfirmed) word = OFF_UNCONFIRMED_WORD;

  std::string message;
  if (_slot->worker) {
    message = _slot->worker->message();
  } else if (now.session) {
    message = now.session->message();
  }
  status->setText(qtext(message.empty() ? std::string(word) : fmt::format("{}: {}", word, message)));

  const std::string_view color = unconfirmed ? OFF_UNCONFIRMED_COLOR : STATE_COLORS.at(now.state);
  set_style(status, qtext(fmt::format("color: {};", color)));
}

}  // namespace stand::gui
