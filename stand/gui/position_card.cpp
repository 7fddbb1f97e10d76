#include "stand/gui/position_card.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "stand/gui/discharge_curve.h"
#include "stand/gui/guarded.h"
#include "stand/gui/main_window.h"
#include "stand/gui/number_box.h"
#include "stand/results/run_columns.h"
#include "stand/util/clock.h"

namespace stand::gui {
namespace {

constexpr std::string_view OFF_UNCONFIRMED_WORD = "OFF НЕ ПІДТВЕРДЖЕНО";
constexpr std::string_view OFF_UNCONFIRMED_COLOR = "#b91c1c";
constexpr std::string_view STARTING_WORD = "перевірка та запуск";
constexpr int READOUT_POINTS = 16;
constexpr int GRADE_POINTS = 30;                 // read from across the room
constexpr qsizetype GRADE_LARGE_CHARACTERS = 4;  // a longer name, such as the reject box's,
constexpr int LONG_GRADE_POINTS = 10;            // goes on two lines beside the readout instead
constexpr int PROGRESS_STEPS = 1000;             // the bar's range: a tenth of a percent per step
constexpr int PROGRESS_HEIGHT = 5;               // px: a thin line under the capacity, not another row of text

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

std::string resistance_text(double mohm) { return fmt::format("опір {:.1f} мОм", mohm); }

// The last result of a cell, its time as the history shows times:
// "раніше: 2.850 Аг · опір 35.2 мОм · група A · 01.05.2024 14:03:09".
std::string earlier_result_text(const Run& run) {
  std::string text_ = fmt::format("раніше: {:.3f} Аг", run.capacity_ah);
  if (run.ir_mohm) text_ += " · " + resistance_text(*run.ir_mohm);
  if (!run.grade.empty()) text_ += fmt::format(" · група {}", run.grade);
  return text_ + " · " + wall_clock::operator_time(run.finished_at.value_or(run.started_at));
}

std::string_view grade_color(const Grading& grading, const std::string& name) {
  const std::optional<std::size_t> index = grading.index_of(name);
  return index ? GRADE_COLORS[*index % std::size(GRADE_COLORS)] : REJECT_GRADE_COLOR;
}

}  // namespace

PositionCard::PositionCard(int number, MainWindow& window)
    : QGroupBox(qtext(fmt::format("Позиція {}", number))), _number(number), _window(window) {
  _build();
  connect(start_button, &QPushButton::clicked, this,
          [this] { guarded(fmt::format("Пуск, позиція {}", _number), [this] { on_start(); }); });
  connect(stop_button, &QPushButton::clicked, this,
          [this] { guarded(fmt::format("Стоп, позиція {}", _number), [this] { on_stop(); }); });
  _forward(current, Action::SET_CURRENT);
  _forward(cutoff, Action::SET_CUTOFF);
  _forward(expected, Action::SET_EXPECTED);
  connect(cell, &QLineEdit::editingFinished, this,
          [this] { guarded(fmt::format("елемент, позиція {}", _number), [this] { _take_cell(); }); });
  connect(cell, &QLineEdit::returnPressed, this, [this] { _next_cell(); });
  refresh();
}

void PositionCard::_forward(QDoubleSpinBox* box, Action action) {
  connect(box, &QDoubleSpinBox::valueChanged, this, [this, action](double value) {
    guarded(fmt::format("{}, позиція {}", text(action), _number),
            [&] { _window.set_setpoint(_number, action, value); });
  });
}

// The runtime keeps the cell as it will be stored; the box shows that, and the cell's last
// result when it was tested before.
void PositionCard::_take_cell() {
  StandRuntime& runtime = _window.runtime();
  if (runtime.set_cell(_number, cell->text().toStdString())) return;  // locked: the box is disabled anyway
  const std::string& kept = runtime.cell(_number);
  if (cell->text().toStdString() != kept) cell->setText(qtext(kept));
  const std::optional<Run> earlier =
      kept.empty() || !_window.storage() ? std::nullopt : _window.storage()->latest_run_of_cell(kept);
  cell_hint->setText(earlier ? qtext(earlier_result_text(*earlier)) : QString());
  cell_hint->setVisible(earlier.has_value());
}

// A scanner ends each code with Enter: the next position's box takes the next cell.
void PositionCard::_next_cell() const {
  const std::vector<PositionCard*>& cards = _window.cards();
  const auto here = std::find(cards.begin(), cards.end(), this);
  const auto next = std::find_if(here + 1, cards.end(), [](const PositionCard* c) { return c->cell->isEnabled(); });
  if (next != cards.end()) (*next)->cell->setFocus(Qt::OtherFocusReason);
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
  lab = new QLabel;
  lab->setToolTip(QStringLiteral("внутрішній опір; ємність у відсотках від очікуваної"));
  lab->hide();
  grade = new QLabel;
  QFont large = grade->font();
  large.setBold(true);
  grade->setFont(large);
  grade->setAlignment(Qt::AlignCenter);
  grade->hide();
  cell = new QLineEdit;
  // Short enough for the narrowest card; the tooltip says the rest.
  cell->setPlaceholderText(QStringLiteral("штрихкод"));
  cell->setToolTip(QStringLiteral("Штрихкод або номер елемента. Enter переводить до наступної позиції."));
  cell_hint = new QLabel;
  cell_hint->setWordWrap(true);
  cell_hint->setStyleSheet(QStringLiteral("color: #6b7280;"));
  cell_hint->hide();
  progress = new QProgressBar;
  progress->setRange(0, PROGRESS_STEPS);
  progress->setTextVisible(false);
  progress->setFixedHeight(PROGRESS_HEIGHT);
  progress->hide();
  curve = new DischargeCurve;
  curve->hide();
  const Setpoints next = _window.runtime().setpoints(_number);
  current = spin_box(CURRENT_LIMITS, next.current_a);
  cutoff = spin_box(CUTOFF_LIMITS, next.cutoff_v);
  expected = spin_box(EXPECTED_LIMITS, next.expected_ah);
  start_button = new QPushButton(QStringLiteral("Пуск"));
  stop_button = new QPushButton(QStringLiteral("Стоп"));
  stop_button->setEnabled(false);
  status = new QLabel(QStringLiteral("очікує"));
  status->setWordWrap(true);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 2, 4, 2);
  layout->setSpacing(2);
  // The cell beside the load and the grade beside the readout: 24 cards still fit a Full HD screen.
  layout->addLayout(row({serial, nullptr, new QLabel(QStringLiteral("Елемент")), cell}));
  layout->addLayout(row({readout, nullptr, grade}));
  layout->addWidget(extra);
  layout->addWidget(progress);
  // The resistance and the state of health beside the curve rather than on a row of their own.
  auto* curve_row = new QHBoxLayout;
  curve_row->setSpacing(3);
  curve_row->addWidget(curve, 1);
  curve_row->addWidget(lab, 0, Qt::AlignTop);
  layout->addLayout(curve_row);
  layout->addWidget(cell_hint);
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

bool PositionCard::can_start() const { return _window.runtime().view(_number)->can_start(); }

std::string PositionCard::on_start(bool quiet) { return _window.start_position(_number, quiet); }

void PositionCard::on_stop(std::string_view reason) { _window.stop_position(_number, reason); }

void PositionCard::refresh() {
  const PositionView now = *_window.runtime().view(_number);
  serial->setText(now.has_load ? qtext(fmt::format("прилад {}", now.serial)) : QStringLiteral("прилад не знайдено"));

  start_button->setEnabled(now.can_start());
  stop_button->setEnabled(now.can_stop());
  current->setEnabled(now.can_edit());
  cutoff->setEnabled(now.can_edit());
  expected->setEnabled(now.can_edit());

  _show_cell(now);
  _show_setpoints(now);
  _show_readout(now);
  _show_grade(now);
  _show_status(now);
}

// Set here, remotely or nowhere yet: text the operator is still typing stays as it is.
void PositionCard::_show_cell(const PositionView& now) {
  cell->setEnabled(now.can_edit());
  const QString kept = qtext(_window.runtime().cell(now.number));
  if (!cell->hasFocus() && cell->text() != kept) cell->setText(kept);
}

// Set elsewhere (copied, set remotely, taken by a start) or as typed here: only a value that
// differs goes into a box, so that text the operator is still typing stays as it is.
void PositionCard::_show_setpoints(const PositionView& now) {
  const Setpoints next = _window.runtime().setpoints(now.number);
  for (const auto& [box, value] :
       {std::pair{current, next.current_a}, std::pair{cutoff, next.cutoff_v}, std::pair{expected, next.expected_ah}}) {
    if (box->value() == value) continue;
    const QSignalBlocker quiet(box);  // the runtime has the value already
    box->setValue(value);
  }
}

void PositionCard::_show_readout(const PositionView& now) {
  if (now.session) {
    const Progress counters = now.session->progress();
    readout->setText(qtext(volts_and_amps(counters.volts, counters.amps)));
    extra->setText(qtext(fmt::format("{:.3f} Аг · {:.2f} Вт·г · {}", counters.capacity_ah, counters.energy_wh,
                                     counters.elapsed_text())));
    progress->setValue(progress_steps(counters.capacity_ah, now.session->plan.expected_ah));
    progress->show();
    _show_lab(now, counters);
    _follow_curve(now, counters);
    return;
  }
  readout->setText(now.last ? qtext(volts_and_amps(now.last->volts, now.last->amps)) : QStringLiteral("—"));
  extra->clear();
  lab->hide();
  progress->hide();
  curve->hide();
}

// The resistance once the switch-on measured it; the state of health, the capacity against the
// expected one, once a discharge to the cutoff has measured the whole capacity.
void PositionCard::_show_lab(const PositionView& now, const Progress& counters) {
  std::vector<std::string> parts;
  if (const std::optional<double> mohm = now.session->ir_mohm()) parts.push_back(resistance_text(*mohm));
  const std::optional<Run> stored = finished(counters.state) ? now.session->run() : std::nullopt;
  if (const std::optional<double> health = stored ? state_of_health(*stored) : std::nullopt) {
    parts.push_back(fmt::format("{:.0f} %", *health));
  }
  const QString shown = qtext(fmt::format("{}", fmt::join(parts, "\n")));
  if (lab->text() != shown) lab->setText(shown);
  lab->setVisible(!parts.empty());
}

// Until the next start: the operator puts the cell into its box when the discharge ends.
void PositionCard::_show_grade(const PositionView& now) {
  const std::optional<Run> stored = now.session && now.state == State::DONE ? now.session->run() : std::optional<Run>();
  if (!stored || stored->grade.empty()) {
    grade->hide();
    return;
  }
  const QString shown = qtext(stored->grade);
  if (grade->text() != shown) {
    const bool large = shown.size() <= GRADE_LARGE_CHARACTERS;
    QFont font = grade->font();
    font.setPointSize(large ? GRADE_POINTS : LONG_GRADE_POINTS);
    grade->setFont(font);
    grade->setWordWrap(!large);
    grade->setText(shown);
  }
  set_style(grade, qtext(fmt::format("color: {};", grade_color(_window.runtime().config()->grading, stored->grade))));
  grade->show();
}

// A new session starts a new curve; a finished one keeps its curve until the next start.
void PositionCard::_follow_curve(const PositionView& now, const Progress& counters) {
  if (_curve_of.lock() != now.session) {
    curve->begin(now.session->plan.cutoff_v, now.session->plan.expected_ah);
    _curve_of = now.session;
    cell_hint->hide();  // the earlier result is no longer the cell's last
  }
  if (counters.state == State::RUNNING) curve->add(counters.capacity_ah, counters.volts);
  curve->show();
}

void PositionCard::_show_status(const PositionView& now) {
  const bool unconfirmed = !now.off_confirmed && now.state != State::RUNNING;
  std::string_view word = STATE_WORDS.at(now.state);
  if (now.busy) word = STARTING_WORD;
  if (unconfirmed) word = OFF_UNCONFIRMED_WORD;

  const std::string& message = now.message;
  status->setText(qtext(message.empty() ? std::string(word) : fmt::format("{}: {}", word, message)));

  const std::string_view color = unconfirmed ? OFF_UNCONFIRMED_COLOR : STATE_COLORS.at(now.state);
  set_style(status, qtext(fmt::format("color: {};", color)));
}

}  // namespace stand::gui
