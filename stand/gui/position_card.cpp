#include "stand/gui/position_card.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QKeyEvent>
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
constexpr std::string_view NEEDS_OPERATOR_COLOR = "#b91c1c";  // red
constexpr std::string_view HINT_COLOR = "#6b7280";            // grey
// A box whose text the runtime cannot take: a number outside the range, not a number, a cell
// another position holds.
constexpr const char* MISTYPED_STYLE = "background-color: #fecaca; color: #7f1d1d;";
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
NumberBox* spin_box(const SetpointLimits& limits, double value) {
  auto* box = new NumberBox(limits);
  box->setValue(value);
  box->setAlignment(Qt::AlignRight);
  box->setFocusPolicy(Qt::ClickFocus);                           // never the next stop of a scanner's Tab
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
void set_style(QWidget* widget, const QString& style) {
  if (widget->styleSheet() != style) widget->setStyleSheet(style);
}

// Focus into `box` from the keyboard, its text selected, so that whatever comes next replaces it.
template <typename Box>
void enter_by_key(Box* box) {
  box->setFocus(Qt::TabFocusReason);
  box->selectAll();
}

std::string volts_and_amps(double volts, double amps) { return fmt::format("{:.3f} В   {:.2f} А", volts, amps); }

std::string resistance_text(double mohm) { return fmt::format("опір {:.1f} мОм", mohm); }

std::string finished_time(const Run& run) {
  return wall_clock::operator_time(run.finished_at.value_or(run.started_at));
}

// A discharge to the cutoff, its time as the history shows times:
// "2.850 Аг · опір 35.2 мОм · група A · 01.05.2024 14:03:09".
std::string result_text(const Run& run) {
  std::string text_ = fmt::format("{:.3f} Аг", run.capacity_ah);
  if (run.ir_mohm) text_ += " · " + resistance_text(*run.ir_mohm);
  if (!run.grade.empty()) text_ += fmt::format(" · група {}", run.grade);
  return text_ + " · " + finished_time(run);
}

// What the cell's runs tell of it: the newest discharge to the cutoff, since only that one
// measured the whole capacity, after the newest run when that one was stopped or failed. Empty
// for a cell never tested.
std::string earlier_runs_text(const CellRuns& runs) {
  std::vector<std::string> parts;
  if (runs.latest && runs.latest->outcome != Outcome::DONE) {
    parts.push_back(fmt::format("{} · {}", outcome_words(runs.latest->outcome), finished_time(*runs.latest)));
  }
  if (runs.latest_done)
    parts.push_back(parts.empty() ? result_text(*runs.latest_done) : "до порогу: " + result_text(*runs.latest_done));
  return parts.empty() ? "" : fmt::format("раніше: {}", fmt::join(parts, "; "));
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
  connect(cell, &QLineEdit::returnPressed, this,
          [this] { guarded(fmt::format("елемент, позиція {}", _number), [this] { _after_code(); }); });
  for (QWidget* box : std::initializer_list<QWidget*>{cell, current, cutoff}) box->installEventFilter(this);
  refresh();
}

void PositionCard::_forward(NumberBox* box, Action action) {
  box->on_text_changed([this, action](const QString& typed) {
    guarded(fmt::format("{}, позиція {}", text(action), _number),
            [&] { _window.enter_setpoint(_number, action, typed.toStdString()); });
  });
}

// A scanner ends a code with Tab as often as with Enter: neither may reach a set-point box, which
// a numeric code would set. ↓, which no scanner sends, leads from the cell to the set-points.
bool PositionCard::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QGroupBox::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return QGroupBox::eventFilter(watched, event);
  if (watched == cell && key->key() == Qt::Key_Tab) {
    guarded(fmt::format("елемент, позиція {}", _number), [this] { _after_code(); });
    return true;
  }
  if (watched == cell && key->key() == Qt::Key_Down) {
    enter_by_key(current);
    return true;
  }
  if ((watched == current || watched == cutoff) && key->key() == Qt::Key_Tab) {
    enter_by_key(watched == current ? cutoff : expected);
    return true;
  }
  return QGroupBox::eventFilter(watched, event);
}

// The runtime keeps the cell as it will be stored; the box shows that, and what the cell's
// earlier runs tell of it, or at once that another position holds it.
void PositionCard::_take_cell() {
  StandRuntime& runtime = _window.runtime();
  if (runtime.set_cell(_number, cell->text().toStdString())) return;  // locked: the box is disabled anyway
  const std::string& kept = runtime.cell(_number);
  if (cell->text().toStdString() != kept) cell->setText(qtext(kept));
  _earlier_of = kept;
  _earlier = kept.empty() || !_window.storage() ? "" : earlier_runs_text(_window.storage()->runs_of_cell(kept));
  _show_cell(*runtime.view(_number));
}

// The next position's box takes the next code; after the last position the last box's code is
// selected, so that a code scanned again replaces it rather than joining it.
void PositionCard::_after_code() {
  _take_cell();
  const std::vector<PositionCard*>& cards = _window.cards();
  const auto here = std::find(cards.begin(), cards.end(), this);
  const auto next = std::find_if(here + 1, cards.end(), [](const PositionCard* c) { return c->cell->isEnabled(); });
  enter_by_key(next != cards.end() ? (*next)->cell : cell);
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
  cell->setToolTip(QStringLiteral(
      "Штрихкод або номер елемента. Enter або Tab переводить до наступної позиції, ↓ — до уставок цієї."));
  cell_hint = new QLabel;
  cell_hint->setWordWrap(true);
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
  for (const auto& [box, limits] :
       {std::pair{current, CURRENT_LIMITS}, std::pair{cutoff, CUTOFF_LIMITS}, std::pair{expected, EXPECTED_LIMITS}}) {
    box->setToolTip(qtext(limits.range_words()));
  }
  setToolTip(QStringLiteral("Уставки: клацніть поле, або ↓ з поля «Елемент», далі Tab до наступної уставки."));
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

// The cell of the running discharge, or the one set for the next start (here, remotely or nowhere
// yet: a start takes it along, so a finished run leaves the box empty for the next code). Text
// the operator is still typing stays as it is.
void PositionCard::_show_cell(const PositionView& now) {
  const StandRuntime& runtime = _window.runtime();
  const bool editable = now.can_edit();
  cell->setEnabled(editable);
  const std::string& kept = editable || !now.session ? runtime.cell(now.number) : now.session->plan.cell;
  if (!cell->hasFocus() && cell->text() != qtext(kept)) cell->setText(qtext(kept));

  const std::optional<int> elsewhere = editable ? runtime.cell_elsewhere(now.number) : std::nullopt;
  std::string hint;
  if (elsewhere) {
    hint = fmt::format("цей елемент уже на позиції {}", *elsewhere);
  } else if (editable && kept == _earlier_of) {
    hint = _earlier;
  }
  if (cell_hint->text() != qtext(hint)) cell_hint->setText(qtext(hint));
  cell_hint->setVisible(!hint.empty());
  set_style(cell_hint, qtext(fmt::format("color: {};", elsewhere ? NEEDS_OPERATOR_COLOR : HINT_COLOR)));
  set_style(cell, elsewhere ? QLatin1String(MISTYPED_STYLE) : QString());
}

// Set elsewhere (copied, set remotely, taken by a start) or as typed here: only a value that
// differs goes into a box, so that text the operator is still typing stays as it is; a box whose
// text is no value turns red and keeps it.
void PositionCard::_show_setpoints(const PositionView& now) {
  const StandRuntime& runtime = _window.runtime();
  const Setpoints next = runtime.setpoints(now.number);
  for (const auto& [box, action, value] :
       {std::tuple{current, Action::SET_CURRENT, next.current_a}, std::tuple{cutoff, Action::SET_CUTOFF, next.cutoff_v},
        std::tuple{expected, Action::SET_EXPECTED, next.expected_ah}}) {
    const bool mistyped = !runtime.setpoint_problem(now.number, action).empty();
    set_style(box, mistyped ? QLatin1String(MISTYPED_STYLE) : QString());
    if (mistyped || (!box->holds_no_value() && box->value() == value)) continue;
    const QSignalBlocker quiet(box);  // the runtime has the value already
    box->show_value(value);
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
  }
  if (counters.state == State::RUNNING) curve->add(counters.capacity_ah, counters.volts);
  curve->show();
}

void PositionCard::_show_status(const PositionView& now) {
  const bool unconfirmed = !now.off_confirmed && now.state != State::RUNNING;
  std::string_view word = STATE_WORDS.at(now.state);
  if (now.busy) word = STARTING_WORD;
  if (unconfirmed) word = OFF_UNCONFIRMED_WORD;

  // A box that holds no value says what it needs, here where the refusal of a start would.
  std::vector<std::string> problems;
  for (const Action action : {Action::SET_CURRENT, Action::SET_CUTOFF, Action::SET_EXPECTED}) {
    std::string problem = _window.runtime().setpoint_problem(now.number, action);
    if (!problem.empty()) problems.push_back(std::move(problem));
  }
  std::vector<std::string> parts = problems;
  if (!now.message.empty()) parts.insert(parts.begin(), now.message);
  status->setText(qtext(parts.empty() ? std::string(word) : fmt::format("{}: {}", word, fmt::join(parts, "; "))));

  const std::string_view color = unconfirmed || !problems.empty() ? NEEDS_OPERATOR_COLOR : STATE_COLORS.at(now.state);
  set_style(status, qtext(fmt::format("color: {};", color)));
}

}  // namespace stand::gui
