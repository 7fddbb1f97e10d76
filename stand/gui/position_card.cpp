#include "stand/gui/position_card.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "stand/gui/discharge_curve.h"
#include "stand/gui/guarded.h"
#include "stand/gui/main_window.h"
#include "stand/gui/number_box.h"
#include "stand/link/hid.h"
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
constexpr int READOUT_POINTS = 16;       // the least: the card's least width holds it whole
constexpr int READOUT_MOST_POINTS = 60;  // on a card with the screen to itself
// The widest readout, which the readout's size is chosen by, so that its figures always fit.
constexpr std::string_view WIDEST_READOUT = "00.000 В   00.00 А";
constexpr double READOUT_SHARE_WITH_GRADES = 0.72;  // of the card's width; the rest is the grade's
constexpr double READOUT_SHARE_OF_SPARE = 0.5;      // of the height beyond the least; the rest is the curve's
constexpr int GRADE_MOST_POINTS = 40;               // read from across the room
constexpr int GRADE_LEAST_POINTS = 5;  // the reject box's two words beside the readout of the narrowest card
constexpr int GRADE_GAP = 4;           // px between the readout and the grade
constexpr int PROGRESS_STEPS = 1000;   // the bar's range: a tenth of a percent per step
constexpr int PROGRESS_HEIGHT = 4;     // px: a thin line under the capacity, not another row of text
constexpr int PANEL_LEAST_LINES = 2;   // the curve, the cell's hint or the alarm: at least this many lines
constexpr int STATUS_LINES = 2;        // a longer status is cut; its tooltip holds it whole
constexpr int BUTTON_PADDING = 14;     // px beside a button's word: the style's own least is too wide for the row
constexpr int ALARM_FRAME = 3;         // px of the red frame of a card whose load is lost
constexpr std::string_view ALARM_COLOR = "#b91c1c";

// Words on a card whose load cannot be used, and what to do.
constexpr std::string_view LINK_LOST_TITLE = "звʼязок з приладом втрачено";
constexpr std::string_view LINK_LOST_ADVICE =
    "Перевірте кабель USB і живлення приладу: програма підʼєднається до нього сама. Розряд, що йшов, "
    "записано як помилку.";
constexpr std::string_view NO_ACCESS_TITLE = "немає доступу до приладу: потрібне правило udev";
constexpr std::string_view BUSY_TITLE = "прилад зайнятий іншою програмою";
constexpr std::string_view BUSY_ADVICE = "Закрийте ту програму (або другу копію цієї) і перезапустіть цю.";
constexpr std::string_view UNOPENED_TITLE = "прилад не відкрився";
constexpr std::string_view UNOPENED_ADVICE = "Перепідʼєднайте прилад і перезапустіть програму; причина — у журналі.";

// The serial line's short word and the alarm's title and advice for a load that did not open.
struct Unopened {
  std::string_view serial_line;
  std::string_view title;
  std::string_view advice;
};
Unopened unopened_words(OpenFailure failure) {
  switch (failure) {
    case OpenFailure::NO_ACCESS: return {"немає доступу до приладу", NO_ACCESS_TITLE, hid::NO_ACCESS_ADVICE};
    case OpenFailure::BUSY: return {"прилад зайнятий іншою програмою", BUSY_TITLE, BUSY_ADVICE};
    case OpenFailure::OTHER: break;
  }
  return {"прилад не відкрився", UNOPENED_TITLE, UNOPENED_ADVICE};
}

QString alarm_text(std::string_view title, std::string_view advice) {
  return QStringLiteral("<b style=\"font-size:x-large\">%1</b><br>%2")
      .arg(qtext(title).toHtmlEscaped(), qtext(advice).toHtmlEscaped());
}

// The largest size from `most` down to `least` at which `text` in `font` fits `room`, wrapped at
// its spaces when `flags` says so; `least` when none does.
int fitting_points(QFont font, const QString& text, QSize room, int most, int least, int flags = 0) {
  for (int points = most; points > least; --points) {
    font.setPointSize(points);
    const QRect needed =
        QFontMetrics(font).boundingRect(QRect(0, 0, room.width(), 1 << 20), flags | Qt::AlignCenter, text);
    if (needed.width() <= room.width() && needed.height() <= room.height()) return points;
  }
  return least;
}

QFont with_points(QFont font, int points) {
  font.setPointSize(points);
  return font;
}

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
  serial = new QLabel(QStringLiteral("прилад не знайдено"), this);  // in the title's line, placed by hand
  serial->setStyleSheet(QStringLiteral("color: #6b7280;"));
  serial->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  readout = new QLabel(QStringLiteral("—"));
  QFont big = readout->font();
  big.setPointSize(READOUT_POINTS);
  big.setBold(true);
  readout->setFont(big);
  extra = new QLabel;
  extra->setFixedHeight(extra->fontMetrics().height());  // a line even while empty
  lab = new QLabel;
  lab->setToolTip(QStringLiteral("внутрішній опір; ємність у відсотках від очікуваної"));
  lab->hide();
  grade = new QLabel;
  QFont large = grade->font();
  large.setBold(true);
  grade->setFont(large);
  grade->setAlignment(Qt::AlignCenter);
  grade->setWordWrap(true);
  grade->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);  // sized by `_fit_grade`, never by its name
  grade->hide();
  cell = new QLineEdit;
  // Short enough for the narrowest card; the tooltip says the rest.
  cell->setPlaceholderText(QStringLiteral("штрихкод"));
  cell->setToolTip(QStringLiteral(
      "Штрихкод або номер елемента. Enter або Tab переводить до наступної позиції, ↓ — до уставок цієї."));
  cell_hint = new QLabel;
  cell_hint->setWordWrap(true);
  cell_hint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  cell_hint->hide();
  alarm = new QLabel;
  alarm->setWordWrap(true);
  alarm->setTextFormat(Qt::RichText);
  alarm->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  alarm->setStyleSheet(qtext(fmt::format("color: {};", ALARM_COLOR)));
  progress = new QProgressBar;
  progress->setRange(0, PROGRESS_STEPS);
  progress->setTextVisible(false);
  progress->setFixedHeight(PROGRESS_HEIGHT);
  QSizePolicy kept_place = progress->sizePolicy();
  kept_place.setRetainSizeWhenHidden(true);  // a card keeps its height with or without a discharge
  progress->setSizePolicy(kept_place);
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
  status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  status->setFixedHeight(STATUS_LINES * status->fontMetrics().lineSpacing());
  status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);

  // The readout keeps the width of its widest figures and the grade takes the rest of the row,
  // both placed by `_fit_readout`.
  _readout_area = new QWidget;
  readout->setParent(_readout_area);
  grade->setParent(_readout_area);
  _readout_area->setMinimumWidth(QFontMetrics(big).horizontalAdvance(qtext(WIDEST_READOUT)));
  _least_readout_height = readout->sizeHint().height();
  _readout_area->setFixedHeight(_least_readout_height);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 2, 4, 2);
  layout->setSpacing(1);  // two rows of eight cards in the starting 1000×480
  layout->addLayout(row({new QLabel(QStringLiteral("Елемент")), cell}));
  layout->addWidget(_readout_area);
  layout->addWidget(extra);
  layout->addWidget(progress);
  layout->addWidget(_build_panel(), 1);
  // The spin boxes keep their width and the two of the right edge line up on a wide card.
  layout->addLayout(
      row({new QLabel(QStringLiteral("струм")), current, nullptr, new QLabel(QStringLiteral("поріг")), cutoff}));
  // The expected capacity beside the buttons, under a short word that the tooltip explains.
  auto* expected_label = new QLabel(QStringLiteral("ємність"));
  expected_label->setToolTip(QStringLiteral("Очікувана ємність для таймера"));
  expected->setToolTip(expected_label->toolTip());
  for (QPushButton* button : {start_button, stop_button}) {
    button->setMinimumWidth(button->fontMetrics().horizontalAdvance(button->text()) + BUTTON_PADDING);
    button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
  layout->addLayout(row({expected_label, expected, nullptr, start_button, stop_button}));
  layout->addWidget(status);
}

// The curve with the resistance beside it, the cell's hint and the alarm share one place: none of
// them widens or heightens the card, which keeps one size in every state.
QWidget* PositionCard::_build_panel() {
  _curve_page = new QWidget;
  auto* curve_row = new QHBoxLayout(_curve_page);
  curve_row->setContentsMargins(0, 0, 0, 0);
  curve_row->setSpacing(3);
  curve_row->addWidget(curve, 1);
  curve_row->addWidget(lab, 0, Qt::AlignTop);
  _hint_page = new QWidget;
  auto* hint_column = new QVBoxLayout(_hint_page);
  hint_column->setContentsMargins(0, 0, 0, 0);
  hint_column->addWidget(cell_hint, 1);
  cell_hint->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  _blank_page = new QWidget;
  panel = new QStackedWidget;
  for (QWidget* page : {_blank_page, _curve_page, _hint_page, static_cast<QWidget*>(alarm)}) {
    page->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    panel->addWidget(page);
  }
  panel->setMinimumHeight(PANEL_LEAST_LINES * fontMetrics().lineSpacing());
  panel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);

  return panel;
}

int PositionCard::least_height() const {
  return minimumSizeHint().height() - _readout_area->height() + _least_readout_height;
}

void PositionCard::resizeEvent(QResizeEvent* event) {
  QGroupBox::resizeEvent(event);
  _fit_readout();
  _place_serial();
}

void PositionCard::_fit_readout() {
  const bool graded = !_window.runtime().config()->grading.grades.empty();
  const int width = _readout_area->width();
  const QString widest = qtext(WIDEST_READOUT);
  QFont font = readout->font();
  const int spare = std::max(0, height() - least_height());
  const QSize room(graded ? static_cast<int>(width * READOUT_SHARE_WITH_GRADES) : width,
                   _least_readout_height + static_cast<int>(spare * READOUT_SHARE_OF_SPARE));
  font.setPointSize(fitting_points(font, widest, room, READOUT_MOST_POINTS, READOUT_POINTS));
  if (font != readout->font()) readout->setFont(font);
  const int height = readout->sizeHint().height();
  if (_readout_area->height() != height) _readout_area->setFixedHeight(height);
  _place_readout();
}

// The readout as wide as its figures, the grade in the rest of the row.
void PositionCard::_place_readout() {
  const int width = _readout_area->width();
  const int height = _readout_area->height();
  const int readout_width = std::min(width, readout->fontMetrics().horizontalAdvance(readout->text()) + 2);
  const QRect readout_at(0, 0, readout_width, height);
  const QRect grade_at(readout_width + GRADE_GAP, 0, std::max(0, width - readout_width - GRADE_GAP), height);
  if (readout->geometry() == readout_at && grade->geometry() == grade_at) return;
  readout->setGeometry(readout_at);
  grade->setGeometry(grade_at);
  _fit_grade();
}

// As large as the room beside the readout holds, on two lines when that makes it larger.
void PositionCard::_fit_grade() {
  if (grade->text().isEmpty()) return;
  grade->setToolTip(grade->text());
  const int points = fitting_points(grade->font(), grade->text(), grade->size(), GRADE_MOST_POINTS, GRADE_LEAST_POINTS,
                                    Qt::TextWordWrap);
  if (grade->font().pointSize() != points) grade->setFont(with_points(grade->font(), points));
}

// At the right end of the title's line, which the title leaves empty.
void PositionCard::_place_serial() {
  const QRect title = _title_line();
  const int left = title.right() + 8;
  serial->setGeometry(left, title.top(), std::max(0, width() - left - 6), title.height());
}

void PositionCard::paintEvent(QPaintEvent* event) {
  QGroupBox::paintEvent(event);
  if (!_alarmed) return;
  QPainter painter(this);
  painter.setPen(QPen(QColor(qtext(ALARM_COLOR)), ALARM_FRAME));
  const int inset = ALARM_FRAME / 2;
  // Below the title line, so that it never crosses the position's name or the load's serial.
  painter.drawRect(rect().adjusted(inset, _title_line().bottom() + ALARM_FRAME, -inset - 1, -inset - 1));
}

QRect PositionCard::_title_line() const {
  QStyleOptionGroupBox option;
  initStyleOption(&option);
  return style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, this);
}

bool PositionCard::can_start() const { return _window.runtime().view(_number)->can_start(); }

std::string PositionCard::on_start(bool quiet) { return _window.start_position(_number, quiet); }

void PositionCard::on_stop(std::string_view reason) { _window.stop_position(_number, reason); }

void PositionCard::refresh() {
  const PositionView now = *_window.runtime().view(_number);
  _show_load(now);

  start_button->setEnabled(now.can_start());
  stop_button->setEnabled(now.can_stop());
  current->setEnabled(now.can_edit());
  cutoff->setEnabled(now.can_edit());
  expected->setEnabled(now.can_edit());

  _show_cell(now);
  _show_setpoints(now);
  _show_readout(now);
  _place_readout();
  _show_grade(now);
  _show_status(now);
  _show_panel();
}

// The load, or why the position has none it can use; a lost link frames the card in red.
void PositionCard::_show_load(const PositionView& now) {
  QString line = QStringLiteral("прилад не знайдено");
  QString wrong;
  if (now.has_load) {
    line = qtext(fmt::format("прилад {}", now.serial));
    if (now.link_lost) wrong = alarm_text(LINK_LOST_TITLE, LINK_LOST_ADVICE);
  } else if (now.unopened) {
    const Unopened words = unopened_words(*now.unopened);
    line = qtext(words.serial_line);
    wrong = alarm_text(words.title, words.advice);
  }
  if (serial->text() != line) {
    serial->setText(line);
    serial->setToolTip(line);
  }
  if (alarm->text() != wrong) {
    alarm->setText(wrong);
    alarm->setToolTip(wrong);  // whole, where a small card cuts it
  }
  if (_alarmed != now.link_lost) {
    _alarmed = now.link_lost;
    update();
  }
}

// The alarm before the cell's hint before the curve.
void PositionCard::_show_panel() {
  QWidget* page = _blank_page;
  if (!alarm->text().isEmpty()) {
    page = alarm;
  } else if (!cell_hint->isHidden()) {
    page = _hint_page;
  } else if (!curve->isHidden()) {
    page = _curve_page;
  }
  if (panel->currentWidget() != page) panel->setCurrentWidget(page);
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
    // A lost load's last figures would look live: blank rather than frozen.
    readout->setText(now.link_lost ? QStringLiteral("—") : qtext(volts_and_amps(counters.volts, counters.amps)));
    extra->setText(qtext(fmt::format("{:.3f} Аг · {:.2f} Вт·г · {}", counters.capacity_ah, counters.energy_wh,
                                     counters.elapsed_text())));
    progress->setValue(progress_steps(counters.capacity_ah, now.session->plan.expected_ah));
    progress->show();
    _show_lab(now, counters);
    _follow_curve(now, counters);
    return;
  }
  readout->setText(now.last && !now.link_lost ? qtext(volts_and_amps(now.last->volts, now.last->amps))
                                              : QStringLiteral("—"));
  progress->hide();
  if (now.earlier) {
    _show_earlier(now);
    return;
  }
  extra->clear();
  lab->hide();
  curve->hide();
}

// What the card showed of the position's last run before the program was closed: its figures,
// resistance, state of health and curve, and its grade (`_show_grade`).
void PositionCard::_show_earlier(const PositionView& now) {
  const Run& run = *now.earlier;
  extra->setText(qtext(fmt::format("{:.3f} Аг · {:.2f} Вт·г · {}", run.capacity_ah, run.energy_wh,
                                   shown_text(run, RunColumn::DURATION))));
  std::vector<std::string> parts;
  if (run.ir_mohm) parts.push_back(resistance_text(*run.ir_mohm));
  if (const std::optional<double> health = state_of_health(run)) parts.push_back(fmt::format("{:.0f} %", *health));
  lab->setText(qtext(fmt::format("{}", fmt::join(parts, "\n"))));
  lab->setVisible(!parts.empty());
  if (_earlier_curve_of != run.id && _window.storage()) {
    _earlier_curve_of = run.id;
    curve->begin(run.cutoff_v, run.expected_ah.value_or(run.capacity_ah));
    try {
      for (const StoredSample& sample : _window.storage()->samples_of(*run.id)) {
        curve->add(sample.values.ah, sample.values.volts);
      }
    } catch (const std::exception&) {
      // the figures stand without the curve
    }
  }
  curve->setVisible(curve->points().size() >= 2);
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
  std::optional<Run> stored = now.session && now.state == State::DONE ? now.session->run() : std::optional<Run>();
  if (!now.session && now.earlier && now.earlier->outcome == Outcome::DONE) stored = *now.earlier;
  if (!stored || stored->grade.empty()) {
    grade->hide();
    return;
  }
  const QString shown = qtext(stored->grade);
  if (grade->text() != shown) {
    grade->setText(shown);
    _fit_grade();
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
  const QString shown = qtext(parts.empty() ? std::string(word) : fmt::format("{}: {}", word, fmt::join(parts, "; ")));
  if (status->text() != shown) {
    status->setText(shown);
    status->setToolTip(shown);  // whole, where the card's two lines cut it
  }

  const std::string_view color = unconfirmed || !problems.empty() ? NEEDS_OPERATOR_COLOR : STATE_COLORS.at(now.state);
  set_style(status, qtext(fmt::format("color: {};", color)));
}

}  // namespace stand::gui
