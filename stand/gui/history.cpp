/*
 * Lists finished and running tests by a filter, draws the curves of the selected ones and exports
 * them. A changed filter or a timer tick leads to reload(), which reads this stand's database at
 * once, or in the lab's view starts a read on another thread that a polling timer collects later.
 * Both ways end in _show_runs(), which refills the model, restores the selection by run id and
 * redraws the curves. Rows on screen are the sorting proxy's and must be mapped before they index
 * the model, so runs are passed around as ids. All widgets and the model are touched on the
 * window's thread only; the reading threads work on copies.
 */
#include "stand/gui/history.h"

#include <fmt/format.h>

#include <QCalendarWidget>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QSplitter>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <future>
#include <utility>

#include "stand/gui/guarded.h"
#include "stand/gui/history_model.h"
#include "stand/gui/pack_dialog.h"
#include "stand/packs/bdf.h"
#include "stand/results/backup.h"
#include "stand/results/csv_export.h"
#include "stand/results/run_columns.h"
#include "stand/results/xlsx_export.h"
#include "stand/util/files.h"
#include "stand/util/text.h"
#include "stand/util/threads.h"
#include "stand/version.h"

namespace stand::gui {
namespace {

// The order of the combo box below "усі". Each entry carries its Outcome as item data, which
// filter() reads, so reordering these changes only what the operator sees.
constexpr std::array OUTCOME_CHOICES = {Outcome::RUNNING, Outcome::DONE, Outcome::STOPPED, Outcome::FAILED};
const QDate NO_DATE(2000, 1, 1);        // the date edits' minimum, shown as "—": no bound
constexpr int TEXT_FILTER_WIDTH = 200;  // px, of the serial's and the cell's fields
constexpr int WIDTH_FROM_ROWS = 50;
constexpr int LABEL_SPACING = 3;  // px, between a filter's label and its field
// The first heights of the list and the chart, px: a share of the window each, about 5 to 4.
constexpr int TABLE_HEIGHT = 330;
constexpr int CHART_HEIGHT = 270;

// A date filter's calendar opens at its date, and without one at this month: the year 2000 of
// "no bound" is of no use to pick from.
class CalendarOpensAtToday : public QObject {
 public:
  // The edit is the parent, so the filter is destroyed with it and _edit stays valid for as long
  // as events arrive.
  explicit CalendarOpensAtToday(QDateEdit* edit) : QObject(edit), _edit(edit) {}

  bool eventFilter(QObject* calendar, QEvent* event) override {
    // Acts at the moment the popup appears, and only while no date is set; a chosen date keeps its
    // own month. Only the page shown changes, not the edit's date, so opening the calendar sets no
    // bound.
    if (event->type() == QEvent::Show && _edit->date() == NO_DATE) {
      const QDate today = QDate::currentDate();
      static_cast<QCalendarWidget*>(calendar)->setCurrentPage(today.year(), today.month());
    }
    // False lets the calendar handle the event itself; true would swallow its show event.
    return false;
  }

 private:
  QDateEdit* _edit;
};

// NO_DATE has to be both the minimum and the starting date: Qt shows the special text only while
// the value equals the minimum. The calendar popup is turned on before calendarWidget() is asked
// for, as Qt has no such widget without it.
QDateEdit* date_edit() {
  auto* edit = new QDateEdit;
  edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));  // ISO, whatever the locale
  edit->setCalendarPopup(true);
  edit->setMinimumDate(NO_DATE);
  edit->setSpecialValueText(QStringLiteral("—"));
  edit->setDate(NO_DATE);
  edit->calendarWidget()->installEventFilter(new CalendarOpensAtToday(edit));
  return edit;
}

// Absent stands for no bound, so 2000-01-01 itself cannot be asked for; 2000-01-02 is the earliest
// bound the operator can set.
std::optional<std::chrono::year_month_day> day_of(const QDateEdit* edit) {
  const QDate date = edit->date();
  if (date == NO_DATE) return std::nullopt;
  return std::chrono::year(date.year()) / std::chrono::month(static_cast<unsigned>(date.month())) /
         std::chrono::day(static_cast<unsigned>(date.day()));
}

QLineEdit* text_filter(const QString& hint) {
  auto* edit = new QLineEdit;
  edit->setPlaceholderText(hint);
  edit->setClearButtonEnabled(true);
  // The hint whole, with the frame's margins, however crowded the row; the clear button shows only
  // once the hint is gone.
  edit->setMinimumWidth(edit->fontMetrics().horizontalAdvance(hint) + 2 * edit->fontMetrics().height());
  edit->setMaximumWidth(TEXT_FILTER_WIDTH);
  return edit;
}

// A filter close behind its label, so that the row, which gains the stand's filter in the lab's
// view, still fits the window's opening width.
QLayout* labelled(QLabel* label, QWidget* field) {
  auto* pair = new QHBoxLayout;
  pair->setSpacing(LABEL_SPACING);
  pair->addWidget(label);
  pair->addWidget(field, 1);
  return pair;
}

// The local date in ISO form, such as "2024-03-05", so that the exports' suggested names sort by
// day.
std::string today() { return QDate::currentDate().toString(Qt::ISODate).toStdString(); }

// Whether a read beside the window has ended, with its result or its failure.
template <typename Result>
bool ready(const std::future<Result>& future) {
  // valid() comes first because waiting on a future without a state is undefined. The wait of zero
  // seconds only polls, so the window's thread never blocks here. After get() the future is
  // invalid again and this is false.
  return future.valid() && future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Runs `read` on a thread of its own. Unlike one of std::async, the future never waits for the
// read when it is dropped: a window closed during a read that hangs on the server closes at once,
// and the read ends by itself, holding only what it captured.
template <typename Read>
auto beside_window(Read read) {
  // The packaged task can only be moved, so a shared pointer lets the thread's closure hold it for
  // as long as it runs. Whatever `read` throws is stored in the future and thrown again by get(),
  // on the thread that collects it.
  auto task = std::make_shared<std::packaged_task<std::invoke_result_t<Read&>()>>(std::move(read));
  auto result = task->get_future();
  NamedThread("lab-read", [task] { (*task)(); });  // left running when it outlives this line
  return result;
}

// The list's heading. Qt keeps room for the sort arrow on every section, which over twenty
// columns adds up to a third of the window's width; here only the sorted section keeps it.
class RunsHeading : public QHeaderView {
 public:
  RunsHeading() : QHeaderView(Qt::Horizontal) {
    setSectionsClickable(true);
    setHighlightSections(true);
    connect(this, &QHeaderView::sortIndicatorChanged, this, [this](int section) { _make_room_for_arrow(section); });
  }

 protected:
  // Takes off what Qt's common style adds for the arrow, the section's height plus the header
  // margin: at a height of 24 px and a margin of 4 px, an unsorted section asks for 28 px less.
  // With no column sorted the indicator's section is -1, so every section is narrowed.
  QSize sectionSizeFromContents(int section) const override {
    QSize size = QHeaderView::sectionSizeFromContents(section);
    if (isSortIndicatorShown() && section != sortIndicatorSection())
      size.rwidth() -= size.height() + style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, this);
    return size;
  }

 private:
  // Only widens: a column the operator has made wider stays so, and one that loses the arrow keeps
  // its width. The section is -1 when the sort is cleared, and then there is nothing to widen.
  void _make_room_for_arrow(int section) {
    if (section < 0) return;
    if (const int wanted = sectionSizeFromContents(section).width(); sectionSize(section) < wanted)
      resizeSection(section, wanted);
  }
};

}  // namespace

// The order matters. The rows of widgets are built before anything is connected to them, and
// count_label before _action_row(), which places it. Both timers exist before the first reload().
// The lab switch starts unchecked, so that first read is the local one and finishes within the
// call, and _fit_columns() then measures real rows.
HistoryWindow::HistoryWindow(std::shared_ptr<const Storage> storage, Dialogs& dialogs, QWidget* parent,
                             std::shared_ptr<const RunReader> lab, std::string reject_grade, PackKeeping keeping)
    : QWidget(parent, Qt::Window),
      _storage(std::move(storage)),
      _lab(std::move(lab)),
      _reject_grade(std::move(reject_grade)),
      _keeping(std::move(keeping)),
      _dialogs(dialogs) {
  setWindowTitle(QStringLiteral("Історія тестів"));
  model = new RunsModel(this);
  sorted = new QSortFilterProxyModel(this);
  sorted->setSourceModel(model);
  sorted->setSortRole(RunsModel::SORT_ROLE);
  table = new QTableView;
  // Set before the model and the header's settings below: these belong to the header object in
  // place, and exchanging it later would lose them.
  table->setHorizontalHeader(new RunsHeading);
  table->setModel(sorted);
  // Newest first as read until the operator clicks a heading; a click again turns the order round.
  table->horizontalHeader()->setSortIndicator(-1, Qt::DescendingOrder);
  // Enabling the sort sorts at once by the header's indicator. The -1 set above makes the proxy
  // keep the model's own order; set afterwards, it would come too late for that first sort.
  table->setSortingEnabled(true);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table->setAlternatingRowColors(true);
  table->verticalHeader()->hide();
  table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 6);
  // The note, last, takes what width the others leave and shows the rest in its tooltip: sized to
  // its longest text, it would push the list sideways.
  table->horizontalHeader()->setSectionResizeMode(static_cast<int>(RunColumn::NOTE), QHeaderView::Stretch);
  // Shown in the tooltips of the position and the load instead (the exports keep the column).
  table->setColumnHidden(static_cast<int>(RunColumn::CALIBRATION), true);
  // Column widths from the first rows only: measuring every listed row costs more than the read.
  table->horizontalHeader()->setResizeContentsPrecision(WIDTH_FROM_ROWS);
  chart = new CurveChart;
  count_label = new QLabel;

  auto* split = new QSplitter(Qt::Vertical);
  split->addWidget(table);
  split->addWidget(chart);
  split->setSizes({TABLE_HEIGHT, CHART_HEIGHT});
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->addLayout(_filter_row());
  layout->addWidget(split, 1);
  layout->addLayout(_action_row());

  // One slot for the filters and the timer: each changed letter reads the list again. The lab
  // switch has a slot of its own, since it must empty the list before reading.
  const auto reread = [this] { guarded("HistoryWindow::reload", [this] { reload(); }); };
  connect(serial_filter, &QLineEdit::textChanged, this, reread);
  connect(cell_filter, &QLineEdit::textChanged, this, reread);
  connect(stand_filter, &QLineEdit::textChanged, this, reread);
  connect(lab_switch, &QCheckBox::toggled, this,
          [this] { guarded("HistoryWindow: уся лабораторія", [this] { _switch_view(); }); });
  connect(position_filter, &QSpinBox::valueChanged, this, reread);
  connect(outcome_filter, &QComboBox::currentIndexChanged, this, reread);
  connect(from_date, &QDateEdit::dateChanged, this, reread);
  connect(to_date, &QDateEdit::dateChanged, this, reread);
  // Connected after setModel(), which gives the table a new selection model; a connection made
  // earlier would stay with the old one.
  connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { guarded("HistoryWindow: вибір тестів", [this] { _show_curves(); }); });
  connect(export_button, &QPushButton::clicked, this, [this] { guarded("Експорт CSV", [this] { export_csv(); }); });
  connect(excel_button, &QPushButton::clicked, this, [this] { guarded("Експорт Excel", [this] { export_xlsx(); }); });
  connect(chart_button, &QPushButton::clicked, this, [this] { guarded("Зберегти графік", [this] { save_chart(); }); });
  connect(pack_button, &QPushButton::clicked, this,
          [this] { guarded("Скласти батарею", [this] { open_pack_dialog(); }); });
  connect(analysis_button, &QPushButton::clicked, this,
          [this] { guarded("Експорт для аналізу", [this] { export_for_analysis(); }); });
  connect(backup_button, &QPushButton::clicked, this,
          [this] { guarded("Зберегти копію бази", [this] { save_database_copy(); }); });

  timer = new QTimer(this);
  timer->setInterval(REREAD_EVERY);
  connect(timer, &QTimer::timeout, this, reread);
  timer->start();
  // Not started here: a lab read starts it and _take_lab_reads() stops it once no read is left to
  // collect.
  _lab_poll = new QTimer(this);
  _lab_poll->setInterval(LAB_POLL);
  connect(_lab_poll, &QTimer::timeout, this,
          [this] { guarded("HistoryWindow: лабораторна база", [this] { _take_lab_reads(); }); });
  reload();
  _fit_columns();
}

// Relies on the note being the last column. reload() does not call this, so widths the operator
// has dragged survive the re-reads.
void HistoryWindow::_fit_columns() {
  // Not the note's: it takes the width the others leave.
  for (int column = 0; column < static_cast<int>(RunColumn::NOTE); ++column) table->resizeColumnToContents(column);
}

QLayout* HistoryWindow::_filter_row() {
  // Each field has its label before it: the hint only says that a part will do.
  serial_filter = text_filter(QStringLiteral("номер або частина"));
  cell_filter = text_filter(QStringLiteral("номер або частина"));
  stand_filter = text_filter(QStringLiteral("назва або частина"));
  stand_filter->setVisible(false);
  lab_switch = new QCheckBox(QStringLiteral("Уся лабораторія"));
  lab_switch->setToolTip(QStringLiteral("Тести всіх стендів з лабораторної бази замість тестів цього стенду"));
  // Without a lab reader the switch stays hidden and unchecked, and the window shows only this
  // stand's tests.
  lab_switch->setVisible(_lab != nullptr);
  position_filter = new QSpinBox;
  // Zero, the minimum, is shown as "усі" and read by filter() as no bound; real positions start at
  // 1.
  position_filter->setRange(0, MAX_POSITION);
  position_filter->setSpecialValueText(QStringLiteral("усі"));
  outcome_filter = new QComboBox;
  // Added without item data: currentData() is then invalid, which filter() takes as any outcome.
  outcome_filter->addItem(QStringLiteral("усі"));
  for (const Outcome outcome : OUTCOME_CHOICES)
    outcome_filter->addItem(qtext(outcome_words(outcome)), static_cast<int>(outcome));
  from_date = date_edit();
  to_date = date_edit();

  auto* stand_label = new QLabel(QStringLiteral("Стенд"));
  stand_label->setVisible(false);
  connect(lab_switch, &QCheckBox::toggled, stand_label, &QLabel::setVisible);
  connect(lab_switch, &QCheckBox::toggled, stand_filter, &QLineEdit::setVisible);

  auto* row = new QHBoxLayout;
  row->addWidget(lab_switch);
  row->addLayout(labelled(stand_label, stand_filter), 1);
  row->addLayout(labelled(new QLabel(QStringLiteral("Прилад")), serial_filter), 1);
  row->addLayout(labelled(new QLabel(QStringLiteral("Елемент")), cell_filter), 1);
  row->addLayout(labelled(new QLabel(QStringLiteral("Позиція")), position_filter));
  row->addLayout(labelled(new QLabel(QStringLiteral("Результат")), outcome_filter));
  row->addLayout(labelled(new QLabel(QStringLiteral("Від")), from_date));
  row->addLayout(labelled(new QLabel(QStringLiteral("до")), to_date));
  row->addStretch(1);
  return row;
}

QLayout* HistoryWindow::_action_row() {
  export_button = new QPushButton(QStringLiteral("Експорт CSV…"));
  export_button->setToolTip(
      QStringLiteral("Вибрані тести, а якщо не вибрано жодного, усі в списку, для інших програм: "
                     "десяткова крапка, час у форматі ISO 8601, результати англійськими кодами"));
  excel_button = new QPushButton(QStringLiteral("Експорт Excel…"));
  excel_button->setToolTip(
      QStringLiteral("Ті самі тести як книга Excel для читання: числа, дати й слова, як у списку"));
  with_samples = new QCheckBox(QStringLiteral("і їхні виміри"));
  with_samples->setToolTip(QStringLiteral("CSV: окремим файлом «…-vymiry.csv» поруч; Excel: окремим аркушем"));
  chart_button = new QPushButton(QStringLiteral("Зберегти графік…"));
  pack_button = new QPushButton(QStringLiteral("Скласти батарею…"));
  pack_button->setToolTip(
      QStringLiteral("З елементів, тести яких підходять під фільтр (усі, не лише показані): для кожного його "
                     "найновіший завершений тест"));
  analysis_button = new QPushButton(QStringLiteral("Експорт для аналізу…"));
  analysis_button->setToolTip(QStringLiteral("Вибрані тести у формі battery-data CSV, кожен з файлом метаданих"));
  backup_button = new QPushButton(QStringLiteral("Зберегти копію бази…"));
  backup_button->setToolTip(
      QStringLiteral("Уся база результатів одним файлом, з кожним записаним результатом; можна й під час розрядів"));
  auto* row = new QHBoxLayout;
  row->addWidget(count_label, 1);
  row->addWidget(export_button);
  row->addWidget(excel_button);
  row->addWidget(with_samples);
  row->addWidget(chart_button);
  row->addWidget(pack_button);
  row->addWidget(analysis_button);
  row->addWidget(backup_button);
  return row;
}

// Builds the query from the fields as they stand, leaving out each bound that is not set: with
// position 7 and "усі" as the outcome, only the position is filled in. The stand's part counts
// only in the lab's view, so text left in the hidden field does not narrow the local list.
RunFilter HistoryWindow::filter() const {
  RunFilter wanted{.serial_part = strings::trimmed(serial_filter->text().toStdString()),
                   .cell_part = strings::trimmed(cell_filter->text().toStdString()),
                   .limit = MAX_LISTED};
  if (position_filter->value() > 0) wanted.position = position_filter->value();
  if (const QVariant outcome = outcome_filter->currentData(); outcome.isValid())
    wanted.outcome = static_cast<Outcome>(outcome.toInt());
  wanted.started_from = day_of(from_date);
  wanted.started_to = day_of(to_date);
  if (lab_view()) wanted.stand_part = strings::trimmed(stand_filter->text().toStdString());
  return wanted;
}

HistoryWindow::~HistoryWindow() = default;

bool HistoryWindow::lab_view() const { return _lab && lab_switch->isChecked(); }

// A future is valid from the start of its read until get() takes the result, so a read that has
// ended but is not yet collected still counts.
bool HistoryWindow::reading() const { return _lab_runs.valid() || _lab_curves.valid(); }

// For reads made directly on the window's thread, which waits for them: the exports and the pack
// dialog. The list and the curves of the lab's view go through beside_window() instead.
const RunReader& HistoryWindow::_reader() const { return lab_view() ? *_lab : *_storage; }

// A local read is shown before this returns. A lab read is only started or queued, so a caller
// must not expect the list to be new afterwards.
void HistoryWindow::reload() {
  if (lab_view()) {
    _read_lab_runs();
    return;
  }
  // Taken before the read, because refilling the model drops the selection; _show_runs() sets it
  // again from these ids.
  const auto kept = selected_ids();
  try {
    _show_runs(_storage->find_runs(filter()), kept);
  } catch (const StorageError& error) {
    // A busy or vanished database: the list stays as last read and the next re-read tries again.
    _read_error = fmt::format("базу результатів не прочитано: {}", error.what());
    _show_count();
  }
}

// A successful read of the list is what clears an earlier error. The curves come last, so if they
// fail to load, their message replaces the count just shown.
void HistoryWindow::_show_runs(std::vector<Run> runs, const std::vector<std::int64_t>& kept) {
  _read_error.clear();
  {
    QSignalBlocker quiet(table->selectionModel());  // one redraw of the curves below, not one per change
    model->set_runs(std::move(runs));
    select_runs(kept);
  }
  // The view learns of selection changes by the signals blocked above, so it is told to repaint;
  // otherwise the old highlighting could stay on screen.
  table->viewport()->update();
  _show_count();
  _show_curves();
}

// The runs of one view are not the other's: the list starts empty and is read afresh.
void HistoryWindow::_switch_view() {
  {
    QSignalBlocker quiet(table->selectionModel());
    model->show_stands(lab_view());
    model->set_runs({});
  }
  table->resizeColumnToContents(0);  // its title changes between "№" and "Стенд"
  // With the signals blocked nothing else clears the chart, and it would keep the other view's
  // curves until the new list arrives.
  chart->show_curves({}, 0);
  reload();
}

// One read at a time: a re-read asked for while one is under way follows it, and the read under
// way, made for an older filter, is not shown.
void HistoryWindow::_read_lab_runs() {
  // Valid means a read is under way or not yet collected. Switching the lab's view on, off and on
  // again during one read ends here: its result is dropped and one new read follows, however many
  // were asked for.
  if (_lab_runs.valid()) {
    _runs_again = true;
    return;
  }
  _kept = selected_ids();
  // The thread gets its own share of the reader and a copy of the filter, and nothing of the
  // window, which may be closed before the read ends.
  _lab_runs = beside_window([lab = _lab, wanted = filter()] { return lab->find_runs(wanted); });
  _lab_poll->start();
}

void HistoryWindow::_read_lab_curves(std::vector<std::int64_t> run_ids, std::size_t left_out) {
  if (_lab_curves.valid()) {
    // The ids passed in are not kept: when the read under way ends, _show_curves() takes the
    // selection as it is by then.
    _curves_again = true;
    return;
  }
  // The runs are copied out of the model here, on the window's thread, because the model may be
  // refilled while the samples are read. Ids no longer listed are skipped.
  std::vector<Run> runs;
  for (const auto id : run_ids) {
    if (const auto row = model->row_of(id)) runs.push_back(model->run(*row));
  }
  _curves_left_out = left_out;
  _lab_curves = beside_window([lab = _lab, runs = std::move(runs)] {
    std::vector<Curve> curves;
    for (const Run& run : runs) curves.push_back({run, lab->samples_of(*run.id)});
    return curves;
  });
  _lab_poll->start();
}

// Called by the polling timer. The list is taken before the curves: showing it asks for curves
// again, and if an older curve read is still uncollected, this sets _curves_again, so the block
// below drops those curves and reads the new selection's.
void HistoryWindow::_take_lab_reads() {
  if (ready(_lab_runs)) {
    try {
      // Collected even when it will not be shown: get() empties the future, and without that no
      // further read could start. A failed read throws here, and the list stays as it was.
      auto runs = _lab_runs.get();
      if (lab_view() && !_runs_again) _show_runs(std::move(runs), _kept);
    } catch (const std::runtime_error& error) {
      _read_error = error.what();  // "лабораторна база недоступна; …"
      _show_count();
    }
    // The flag is cleared even when the local view is showing, so that it cannot cause an extra
    // read after a later switch back.
    if (std::exchange(_runs_again, false) && lab_view()) _read_lab_runs();
  }
  if (ready(_lab_curves)) {
    try {
      auto curves = _lab_curves.get();
      if (lab_view() && !_curves_again) chart->show_curves(curves, _curves_left_out);
    } catch (const std::runtime_error& error) {
      _read_error = error.what();
      _show_count();
    }
    if (std::exchange(_curves_again, false) && lab_view()) _show_curves();
  }
  // Asked last, since the steps above may have started new reads that still need the timer.
  if (!reading()) _lab_poll->stop();
}

// An error takes precedence over the count and stays until _show_runs() clears it. The query stops
// at MAX_LISTED, so a list of that length is taken as cut off, even if exactly that many tests
// match.
void HistoryWindow::_show_count() {
  if (!_read_error.empty()) {
    count_label->setText(qtext(_read_error));
    count_label->setStyleSheet(QStringLiteral("color: #b91c1c;"));
    return;
  }
  count_label->setStyleSheet({});
  const auto listed = static_cast<std::int64_t>(model->rowCount());
  if (listed == 0) {
    count_label->setText(QStringLiteral("Нічого не знайдено: змініть фільтр"));
  } else if (listed >= MAX_LISTED) {
    count_label->setText(
        qtext(fmt::format("Показано {} найновіших тестів; звузьте фільтр, щоб побачити старіші", listed)));
  } else {
    count_label->setText(qtext(fmt::format("Тестів: {}", listed)));
  }
}

// Replaces the selection; an empty list clears it, and ids not listed are passed over. Each row is
// selected from its first to its last column, hidden one included, because selectedRows() reports
// only rows selected in full.
void HistoryWindow::select_runs(const std::vector<std::int64_t>& run_ids) {
  QItemSelection selection;
  for (const auto id : run_ids) {
    if (const auto row = model->row_of(id)) {
      selection.select(sorted->mapFromSource(model->index(*row, 0)),
                       sorted->mapFromSource(model->index(*row, model->columnCount() - 1)));
    }
  }
  table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

// In the order seen on screen, as Qt promises none for selectedRows(). The exports follow this
// order, and _show_curves() keeps the topmost runs when too many are selected.
std::vector<std::int64_t> HistoryWindow::selected_ids() const {
  auto rows = table->selectionModel()->selectedRows();
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  std::vector<std::int64_t> ids;
  for (const auto& index : rows) ids.push_back(model->run(sorted->mapToSource(index).row()).id.value_or(0));
  return ids;
}

std::vector<Curve> HistoryWindow::_curves_of(const std::vector<std::int64_t>& run_ids) const {
  std::vector<Curve> curves;
  for (const auto id : run_ids) {
    if (const auto row = model->row_of(id)) curves.push_back({model->run(*row), _storage->samples_of(id)});
  }
  return curves;
}

void HistoryWindow::_show_curves() {
  auto ids = selected_ids();
  // The sizes are unsigned, so the comparison guards the subtraction from wrapping round. With
  // MAX_CURVES + 3 runs selected, 3 are left out, the lowest in the list, and the chart is told
  // that number.
  const std::size_t left_out = ids.size() > MAX_CURVES ? ids.size() - MAX_CURVES : 0;
  ids.resize(ids.size() - left_out);
  if (lab_view()) {
    _read_lab_curves(std::move(ids), left_out);
    return;
  }
  try {
    chart->show_curves(_curves_of(ids), left_out);
  } catch (const StorageError& error) {
    _read_error = fmt::format("виміри не прочитано: {}", error.what());
    _show_count();
  }
}

// Returns copies, taken before the file dialog opens: the re-read timer goes on ticking behind it
// and may refill the model. With nothing selected this is the whole list as read, newest first,
// not in the order of a clicked heading.
std::vector<Run> HistoryWindow::_runs_to_export() const {
  const auto ids = selected_ids();
  if (ids.empty()) return model->runs();
  std::vector<Run> runs;
  for (const auto id : ids) runs.push_back(model->run(*model->row_of(id)));
  return runs;
}

// Only the last extension goes: "istoriya-2024-03-05.csv" gives "istoriya-2024-03-05-vymiry.csv"
// in the same folder.
std::filesystem::path HistoryWindow::samples_file_for(const std::filesystem::path& runs_file) {
  auto name = runs_file.stem();
  name += "-vymiry.csv";
  return runs_file.parent_path() / name;
}

std::filesystem::path HistoryWindow::_suggested(const std::string& name) const { return _last_folder / name; }

// The tests are written before their samples are read, so a failure there leaves a complete file
// of tests, and the warning says so. _write() has already warned when it returns false. The folder
// is remembered only once everything asked for is saved.
void HistoryWindow::export_csv() {
  const auto runs = _runs_to_export();
  if (runs.empty()) {
    _dialogs.warn(this, "Експорт CSV", "Немає тестів для експорту: змініть фільтр");
    return;
  }
  const auto file =
      _dialogs.save_file(this, "Експорт CSV", _suggested(fmt::format("istoriya-{}.csv", today())), "CSV (*.csv)");
  if (!file) return;
  if (!_write(*file, csv::runs_file(runs))) return;
  if (with_samples->isChecked()) {
    std::vector<csv::RunSamples> samples;
    try {
      samples = _samples_of(runs);
    } catch (const std::runtime_error& error) {
      _dialogs.warn(this, "Виміри не збережено",
                    fmt::format("Тести збережено, а їхні виміри не прочитано з бази: {}", error.what()));
      return;
    }
    if (!_write(samples_file_for(*file), csv::samples_file(samples))) return;
  }
  _last_folder = file->parent_path();
  count_label->setText(qtext(fmt::format("Збережено: {}", strings::utf8(*file))));
}

void HistoryWindow::export_xlsx() {
  const auto runs = _runs_to_export();
  if (runs.empty()) {
    _dialogs.warn(this, "Експорт Excel", "Немає тестів для експорту: змініть фільтр");
    return;
  }
  const auto file =
      _dialogs.save_file(this, "Експорт Excel", _suggested(fmt::format("istoriya-{}.xlsx", today())), "Excel (*.xlsx)");
  if (!file) return;
  // Tests and samples share one file here, so the samples are read and the book is built before
  // anything is written: a failure in either leaves the chosen file untouched. The value stays
  // absent when samples were not asked for.
  std::optional<std::vector<csv::RunSamples>> samples;
  if (with_samples->isChecked()) {
    try {
      samples = _samples_of(runs);
    } catch (const std::runtime_error& error) {
      _dialogs.warn(this, "Файл не збережено", fmt::format("Виміри не прочитано з бази: {}", error.what()));
      return;
    }
  }
  std::string book;
  try {
    book = xlsx::workbook(runs, samples);
  } catch (const std::runtime_error& error) {
    _dialogs.warn(this, "Файл не збережено",
                  fmt::format("{}. Звільніть місце на диску й спробуйте ще раз.", error.what()));
    return;
  }
  if (!_write(*file, book)) return;
  _last_folder = file->parent_path();
  count_label->setText(qtext(fmt::format("Збережено: {}", strings::utf8(*file))));
}

// One read per run, in the order of `runs`, from the database of the view showing. Each run must
// have an id, as one read from a database does.
std::vector<csv::RunSamples> HistoryWindow::_samples_of(const std::vector<Run>& runs) const {
  std::vector<csv::RunSamples> samples;
  samples.reserve(runs.size());
  for (const auto& run : runs) samples.push_back({*run.id, _reader().samples_of(*run.id)});
  return samples;
}

void HistoryWindow::save_chart() {
  if (chart->empty()) {
    _dialogs.warn(this, "Зберегти графік", "Немає кривої: виберіть у списку тести з вимірами");
    return;
  }
  const auto file =
      _dialogs.save_file(this, "Зберегти графік", _suggested(fmt::format("grafik-{}.png", today())), "PNG (*.png)");
  if (!file) return;
  // Kept in a variable because the string_view below only points into its bytes.
  const QByteArray png = chart->png();
  if (!_write(*file, std::string_view(png.constData(), static_cast<std::size_t>(png.size())))) return;
  _last_folder = file->parent_path();
}

// Takes the filter but not the list's limit or selection, so matching tests too old to be listed
// are offered as well. Returns null after a failed read. The dialog is not modal and deletes
// itself when closed, so the returned pointer must not be used after that.
PackDialog* HistoryWindow::open_pack_dialog() {
  RunFilter every_run = filter();
  every_run.limit = packs::EVERY_RUN;
  std::vector<Run> runs;
  PackDialog::Shelf shelf{.shelf = _keeping.shelf,
                          .operator_ = _keeping.operator_ ? _keeping.operator_() : std::string()};
  try {
    runs = _reader().find_runs(every_run);
    if (shelf.shelf) shelf.kept = shelf.shelf->saved_packs();
  } catch (const std::runtime_error& error) {  // the local database's StorageError, the lab's LabError
    _dialogs.warn(this, "Скласти батарею", fmt::format("Тести не прочитано з бази: {}", error.what()));
    return nullptr;
  }
  auto* dialog = new PackDialog(runs, _storage->path(), _reject_grade, _dialogs, this, std::move(shelf));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->show();
  return dialog;
}

// Unlike the CSV and Excel exports, an empty selection is refused here instead of meaning the
// whole list.
void HistoryWindow::export_for_analysis() {
  const auto ids = selected_ids();
  if (ids.empty()) {
    _dialogs.warn(this, "Експорт для аналізу", "Виберіть у списку тести, криві яких потрібні для аналізу");
    return;
  }
  const auto folder = _dialogs.choose_folder(this, "Експорт для аналізу", _last_folder);
  if (!folder) return;
  try {
    for (const auto id : ids)
      bdf::write_run(*folder, model->run(*model->row_of(id)), _reader().samples_of(id), version(), _storage->path());
  } catch (const ReplacesDatabase& refusal) {  // first: it is a runtime_error too
    _dialogs.warn(this, "Файл не збережено", refusal.what());
    return;
  } catch (const std::filesystem::filesystem_error& error) {  // first: it is a runtime_error too
    _dialogs.warn(this, "Файл не збережено",
                  files::failure_words("Не вдалося записати", error) + ". Виберіть іншу теку.");
    return;
  } catch (const std::runtime_error& error) {  // the local database's StorageError, the lab's LabError
    _dialogs.warn(this, "Експорт для аналізу", fmt::format("Виміри не прочитано з бази: {}", error.what()));
    return;
  }
  _last_folder = *folder;
  count_label->setText(qtext(fmt::format("Збережено для аналізу тестів: {} у {}", ids.size(), strings::utf8(*folder))));
}

// Copies this stand's database whole, in the lab's view too; neither the filter nor the selection
// plays a part.
void HistoryWindow::save_database_copy() {
  const auto file = _dialogs.save_file(this, "Зберегти копію бази",
                                       _suggested(fmt::format("kopiya-bazy-{}.db", today())), "База SQLite (*.db)");
  if (!file) return;
  try {
    backup_database(_storage->path(), *file);
  } catch (const ReplacesDatabase& refusal) {  // first: it is a runtime_error too
    _dialogs.warn(this, "Файл не збережено", refusal.what());
    return;
  } catch (const std::filesystem::filesystem_error& error) {  // first: it is a runtime_error too
    _dialogs.warn(this, "Файл не збережено",
                  files::failure_words("Не вдалося записати", error, *file) + ". Виберіть іншу теку.");
    return;
  } catch (const StorageError& error) {
    _dialogs.warn(this, "Файл не збережено",
                  fmt::format("{}. Виберіть іншу теку або звільніть місце на диску.", error.what()));
    return;
  }
  _last_folder = file->parent_path();
  count_label->setText(qtext(fmt::format("Збережено копію бази: {}", strings::utf8(*file))));
}

// Writes one exported file, and warns the operator itself on failure, so callers just return on
// false. The check against the database comes before the write: once the chosen file had been
// replaced, refusing would be too late. Exceptions other than the two caught here pass on to the
// caller.
bool HistoryWindow::_write(const std::filesystem::path& file, std::string_view content) {
  try {
    refuse_replacing_database(file, _storage->path());
    files::write_atomically(file, content);
    return true;
  } catch (const ReplacesDatabase& refusal) {
    _dialogs.warn(this, "Файл не збережено", refusal.what());
    return false;
  } catch (const std::filesystem::filesystem_error& error) {
    _dialogs.warn(
        this, "Файл не збережено",
        files::failure_words("Не вдалося записати", error, file) + ". Виберіть іншу теку або інше імʼя файлу.");
    return false;
  }
}

}  // namespace stand::gui
