// The history window over a real database filled by discharge sessions on simulated loads:
// its list and filters, the curves, the export, the re-read of a running discharge; and the
// main window's way in to it and the cards' progress bars.

#include "stand/gui/history.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QCalendarWidget>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QLineSeries>
#include <QProgressBar>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyle>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QValueAxis>

#include "gui/history_fixture.h"
#include "gui/stand_fixture.h"
#include "helpers/file_text.h"
#include "helpers/xlsx_read.h"
#include "stand/gui/history_model.h"
#include "stand/results/csv_export.h"
#include "stand/util/clock.h"
#include "stand/util/files.h"
#include "stand/util/text.h"

namespace stand::gui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Stores discharges in a test database, opens a HistoryWindow on it and checks what its table,
// chart, dialogs and exported files show; the last two tests drive the main window instead. The
// history reads the storage when it is made, when a filter changes and on reload(), so a run
// stored later needs one of these to appear. File dialogs take their reply from answers.files,
// which has to be filled before the export, and answers.shown records what the operator saw.
// Literal run ids rely on a fresh database counting from 1. The window is declared last so that it
// goes before the dialogs it uses.
class HistoryTest : public StandTest {
 protected:
  // Run 1: a discharge of SIM-A on position 2 to its cutoff; run 2: SIM-B on position 5 stopped
  // by the operator after five minutes.
  void store_two_runs() {
    // The comma, the quotes and the line break in the note make it a hard case for the one-line
    // table cell and for the quoting in the CSV.
    auto done = discharges.start("SIM-A", 2, "перший, \"зразок\"\nрядок два");
    // 0.5 Ah at 1 A lasts at most half an hour, that is 180 ticks of 10 s, so the default limit of
    // 1000 ticks leaves the end to the cutoff.
    discharges.run(*done);
    // A failed ASSERT leaves only this helper, and the calling test goes on with whatever was
    // stored so far.
    ASSERT_EQ(done->state(), State::DONE);
    auto stopped = discharges.start("SIM-B", 5);
    // 30 ticks of 10 s at 1 A take about 0.083 Ah, far from the cutoff, so the session is still
    // running when stop() ends it.
    discharges.run(*stopped, 30);
    stopped->stop();
    ASSERT_EQ(stopped->state(), State::STOPPED);
  }

  // Call it after the runs are stored, because the list is read while the window is made. The
  // window is not shown, so tests that need real geometry show it themselves. A second call
  // replaces the window and leaves earlier references dangling.
  HistoryWindow& open_history() {
    history = std::make_unique<HistoryWindow>(storage, answers);
    return *history;
  }

  // A cell as the table shows it, in the table's order.
  std::string cell(int row, RunColumn column) {
    // Goes through the model the table itself displays, so that `row` is the row on the screen
    // even after a sort. The cast makes the order of RunColumn's values the order of the columns.
    const QAbstractItemModel& shown = *history->table->model();
    return shown.data(shown.index(row, static_cast<int>(column))).toString().toStdString();
  }
  std::vector<std::string> column_texts(RunColumn column) {
    std::vector<std::string> texts;
    for (int row = 0; row < history->table->model()->rowCount(); ++row) texts.push_back(cell(row, column));
    return texts;
  }
  // The operator's click on a column's heading.
  void click_heading(RunColumn column) {
    QHeaderView& heading = *history->table->horizontalHeader();
    const int section = static_cast<int>(column);
    // The section's left edge in viewport coordinates plus half its width: a section at 120 that
    // is 60 wide is clicked at 150. The middle keeps clear of the edges, where a press would start
    // resizing the column.
    const QPoint middle(heading.sectionViewportPosition(section) + heading.sectionSize(section) / 2,
                        heading.height() / 2);
    // The click goes to the viewport because a header is a scroll area and its viewport is what
    // receives the mouse.
    QTest::mouseClick(heading.viewport(), Qt::LeftButton, {}, middle);
  }

  // Copies the base fixture's storage pointer while the test object is being built, so the base
  // must have its storage by then.
  SimulatedDischarges discharges{storage};
  ScriptedDialogs answers;
  std::unique_ptr<HistoryWindow> history;
};

TEST_F(HistoryTest, ListsStoredRunsNewestFirstWithTheirTexts) {
  store_two_runs();
  open_history();

  ASSERT_EQ(history->model->rowCount(), 2);
  EXPECT_THAT(column_texts(RunColumn::ID), ElementsAre("2", "1"));
  EXPECT_THAT(column_texts(RunColumn::SERIAL), ElementsAre("SIM-B", "SIM-A"));
  EXPECT_THAT(column_texts(RunColumn::POSITION), ElementsAre("5", "2"));
  EXPECT_THAT(column_texts(RunColumn::OUTCOME), ElementsAre("зупинено", "завершено"));
  EXPECT_THAT(column_texts(RunColumn::CURRENT), ElementsAre("1.00", "1.00"));
  EXPECT_THAT(column_texts(RunColumn::CUTOFF), ElementsAre("3.00", "3.00"));
  EXPECT_THAT(column_texts(RunColumn::UPLOADED), ElementsAre("ні", "ні"));
  EXPECT_THAT(column_texts(RunColumn::OPERATOR), ElementsAre("Олена", "Олена"));

  const auto done = storage->get_run(1);
  EXPECT_EQ(cell(1, RunColumn::CAPACITY), fmt::format("{:.3f}", done->capacity_ah));
  EXPECT_GT(done->capacity_ah, 0.3);  // most of the 0.5 Ah cell above 3.0 V
  EXPECT_EQ(cell(1, RunColumn::LAST_VOLTS), fmt::format("{:.3f}", done->last_volts));
  EXPECT_THAT(cell(1, RunColumn::STARTED), MatchesRegex("[0-9]{2}\\.[0-9]{2}\\.[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  // The pattern above fixes the look of the time and this line its value; either check alone would
  // let the other go wrong unnoticed.
  EXPECT_EQ(cell(1, RunColumn::STARTED), wall_clock::operator_time(done->started_at));
  // one line in the table, the whole note in the tooltip
  const auto note = history->model->index(1, static_cast<int>(RunColumn::NOTE));
  EXPECT_THAT(cell(1, RunColumn::NOTE), Not(HasSubstr("\n")));
  // Asks history->model directly, which is still in the order of the read here, so row 1 is the
  // older run with the note.
  EXPECT_EQ(history->model->data(note, Qt::ToolTipRole).toString().toStdString(), done->note);
  EXPECT_EQ(history->model->headerData(static_cast<int>(RunColumn::CAPACITY), Qt::Horizontal).toString(),
            QStringLiteral("Ємність,\nАг"));
  EXPECT_EQ(history->model->headerData(static_cast<int>(RunColumn::LAST_VOLTS), Qt::Horizontal).toString(),
            QStringLiteral("Остання\nнапруга, В"));
  EXPECT_EQ(history->count_label->text(), QStringLiteral("Тестів: 2"));
}

// Numbers order as numbers (position 12 after 5), a second click turns the order round, and the
// selection and the export follow what the operator sees, not the order of the read.
TEST_F(HistoryTest, AClickOnAHeadingSortsTheListByThatColumn) {
  store_two_runs();
  auto third = discharges.start("SIM-C", 12);
  // 100 s at 1 A give about 0.028 Ah, less than run 2's 0.083 Ah and run 1's full discharge, which
  // is what makes the order by capacity below certain.
  discharges.run(*third, 10);
  third->stop();
  open_history();
  ASSERT_THAT(column_texts(RunColumn::POSITION), ElementsAre("12", "5", "2"));  // newest first, as read

  // The first click on a heading sorts upwards and the next one on the same heading downwards. As
  // text, "12" would come before "2" and "5".
  click_heading(RunColumn::POSITION);
  EXPECT_THAT(column_texts(RunColumn::POSITION), ElementsAre("2", "5", "12"));
  click_heading(RunColumn::POSITION);
  EXPECT_THAT(column_texts(RunColumn::POSITION), ElementsAre("12", "5", "2"));

  click_heading(RunColumn::CAPACITY);
  std::vector<double> capacities;
  // std::stod throws on an empty cell, so this holds only because all three sessions have ended
  // and have a capacity.
  for (const std::string& text : column_texts(RunColumn::CAPACITY)) capacities.push_back(std::stod(text));
  EXPECT_TRUE(std::is_sorted(capacities.begin(), capacities.end())) << ::testing::PrintToString(capacities);
  EXPECT_THAT(column_texts(RunColumn::SERIAL), ElementsAre("SIM-C", "SIM-B", "SIM-A"));

  history->table->selectRow(0);
  // Adds the third row to the selection; a second selectRow() would have replaced the first one.
  // Selecting whole rows matters, since the window reads the selection by run.
  history->table->selectionModel()->select(history->table->model()->index(2, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
  const std::vector<std::string> shown_ids{cell(0, RunColumn::ID), cell(2, RunColumn::ID)};
  std::vector<std::string> selected;
  for (const auto id : history->selected_ids()) selected.push_back(std::to_string(id));
  // The comparison includes the order: rows 0 and 2 are SIM-C and SIM-A, so both lists are 3, 1.
  EXPECT_EQ(selected, shown_ids);
}

TEST_F(HistoryTest, FiltersNarrowTheListAndSayWhenNothingMatches) {
  store_two_runs();
  open_history();
  struct Case {
    const char* name;
    std::function<void()> set;
    std::vector<std::string> serials;
  };
  // Spaces around the typed text and its case are ignored, so " -a " finds SIM-A. "SIM%" would
  // match both serials if the percent sign reached the query as a wildcard. The same day in 2001
  // hides everything as an upper limit and nothing as a lower one.
  const std::vector<Case> cases = {
      {"part of a serial", [&] { history->serial_filter->setText(QStringLiteral(" -a ")); }, {"SIM-A"}},
      {"position", [&] { history->position_filter->setValue(5); }, {"SIM-B"}},
      {"outcome",
       [&] { history->outcome_filter->setCurrentIndex(history->outcome_filter->findText("завершено")); },
       {"SIM-A"}},
      {"a wildcard is a character", [&] { history->serial_filter->setText(QStringLiteral("SIM%")); }, {}},
      {"a day long past", [&] { history->to_date->setDate(QDate(2001, 1, 1)); }, {}},
      {"from a day long past", [&] { history->from_date->setDate(QDate(2001, 1, 1)); }, {"SIM-B", "SIM-A"}},
  };
  for (const auto& c : cases) {
    // Puts every filter back to the value that means no limit (empty, 0, the first entry, the
    // earliest date), so that each case narrows the list by its own filter alone.
    history->serial_filter->clear();
    history->position_filter->setValue(0);
    history->outcome_filter->setCurrentIndex(0);
    history->from_date->setDate(history->from_date->minimumDate());
    history->to_date->setDate(history->to_date->minimumDate());
    c.set();  // each change re-reads at once
    EXPECT_EQ(column_texts(RunColumn::SERIAL), c.serials) << c.name;
    if (c.serials.empty()) {
      EXPECT_EQ(history->count_label->text(), QStringLiteral("Нічого не знайдено: змініть фільтр")) << c.name;
    }
  }
}

// Cells sorted for packs: each run's cell, its resistance, its state of health and its group, the
// numbers ordered as numbers (9.5 before 35.2 before 120.0, which text would turn round), and a
// cell found by a part of its id in any case.
TEST_F(HistoryTest, CellColumnsShowSortAsNumbersAndFilterByAPartOfTheId) {
  struct Tested {
    std::string id;
    std::optional<double> ir_mohm;
    Outcome outcome;
    std::string grade;
  };
  // The ids differ in case and the resistances in their number of digits, and the last run has
  // neither an id nor a resistance, which covers the empty cells. The table lists them the other
  // way round, newest first.
  for (const Tested& cell : std::vector<Tested>{{"LG-18650-0007", 35.24, Outcome::DONE, "A"},
                                                {"lg-18650-0120", 120.0, Outcome::DONE, "поза групами"},
                                                {"SAMSUNG-30Q-9", 9.5, Outcome::STOPPED, ""},
                                                {"", std::nullopt, Outcome::FAILED, ""}}) {
    // The namespace is spelled out because inside a test body plain Run would find the member
    // function of the same name in GoogleTest's Test class.
    const stand::Run started = storage->start_run(
        {.serial = "SIM-A", .position = 1, .current_a = 1.0, .cutoff_v = 3.0, .cell = cell.id, .expected_ah = 2.5});
    // 2.0 Ah out of the expected 2.5 Ah is the 80.0 % looked for below. The stopped and the failed
    // run have the same figures and must show no state of health.
    storage->finish_run(*started.id,
                        {.capacity_ah = 2.0, .outcome = cell.outcome, .ir_mohm = cell.ir_mohm, .grade = cell.grade});
  }
  open_history();

  EXPECT_THAT(column_texts(RunColumn::CELL), ElementsAre("", "SAMSUNG-30Q-9", "lg-18650-0120", "LG-18650-0007"));
  // One decimal is shown, so 35.24 reads "35.2"; a run without a measured resistance gives an
  // empty cell, not a zero.
  EXPECT_THAT(column_texts(RunColumn::RESISTANCE), ElementsAre("", "9.5", "120.0", "35.2"));
  EXPECT_THAT(column_texts(RunColumn::HEALTH), ElementsAre("", "", "80.0", "80.0"));  // done runs only
  EXPECT_THAT(column_texts(RunColumn::GRADE), ElementsAre("", "", "поза групами", "A"));
  for (const auto column : {RunColumn::CELL, RunColumn::RESISTANCE, RunColumn::HEALTH, RunColumn::GRADE}) {
    // A heading may break its title over two lines, so the breaks are turned into spaces before it
    // is compared with title().
    EXPECT_EQ(history->model->headerData(static_cast<int>(column), Qt::Horizontal).toString().replace('\n', ' '),
              qtext(title(column)));
  }
  EXPECT_EQ(title(RunColumn::CELL), "Елемент");
  EXPECT_EQ(title(RunColumn::RESISTANCE), "Опір, мОм");
  EXPECT_EQ(title(RunColumn::HEALTH), "Стан, %");
  EXPECT_EQ(title(RunColumn::GRADE), "Група");

  click_heading(RunColumn::RESISTANCE);
  // The run without a resistance comes after the numbers, so an unmeasured cell does not pass for
  // the best one.
  EXPECT_THAT(column_texts(RunColumn::RESISTANCE), ElementsAre("9.5", "35.2", "120.0", ""));

  struct Case {
    const char* typed;
    std::vector<std::string> cells;
  };
  // "18650_" is the telling case: as an SQL wildcard the underscore would match the hyphen in two
  // of the ids, while taken literally it finds none. The empty text must bring all four runs back,
  // the one without an id included.
  for (const Case& c : std::vector<Case>{{"LG-18650-0007", {"LG-18650-0007"}},
                                         {" 18650 ", {"lg-18650-0120", "LG-18650-0007"}},
                                         {"30q", {"SAMSUNG-30Q-9"}},
                                         {"18650_", {}},
                                         {"", {"", "SAMSUNG-30Q-9", "lg-18650-0120", "LG-18650-0007"}}}) {
    // Takes off the sort by resistance left from the click above; with it the rows would come in
    // another order than the expected lists, which are newest first.
    history->table->horizontalHeader()->setSortIndicator(-1, Qt::DescendingOrder);  // the order as read
    history->cell_filter->setText(QString::fromUtf8(c.typed));
    EXPECT_EQ(column_texts(RunColumn::CELL), c.cells) << c.typed;
  }
}

// As the operator types a part of a Cyrillic cell id: the case of the letters does not matter.
TEST_F(HistoryTest, CellFilterTypedInLowerCaseFindsCyrillicIds) {
  // SQLite's own LIKE and lower() fold the case of ASCII letters only, so Latin ids alone would
  // not show whether the filter handles Ukrainian ones.
  for (const char* cell : {"Елемент-01", "Елемент-02", "Елемент-03", "Інший-04"}) {
    const stand::Run started = storage->start_run({.serial = "SIM-A", .position = 1, .cell = cell});
    storage->finish_run(*started.id, {.capacity_ah = 2.0});
  }
  open_history();
  type_keys(history->cell_filter, QStringLiteral("елемент"));
  EXPECT_THAT(column_texts(RunColumn::CELL), ElementsAre("Елемент-03", "Елемент-02", "Елемент-01"));
  // The keys are typed into the field, so it has to be empty before the second word. That word is
  // in capitals against a mostly lower-case id, the reverse of the first.
  history->cell_filter->clear();
  type_keys(history->cell_filter, QStringLiteral("ІНШ"));
  EXPECT_THAT(column_texts(RunColumn::CELL), ElementsAre("Інший-04"));
}

TEST_F(HistoryTest, CurveOfAFinishedDischargeHasEveryStoredSample) {
  store_two_runs();
  open_history();
  history->select_runs({1});

  const auto stored = storage->samples_of(1);
  ASSERT_GE(stored.size(), 10u);
  const QLineSeries* curve = history->chart->curve_of(1);
  ASSERT_NE(curve, nullptr);
  // The curve is not thinned out: every stored sample is a point of its own.
  ASSERT_EQ(curve->count(), static_cast<qsizetype>(stored.size()));
  // The first sample is under load, a little below the full cell's 4.15 V open-circuit voltage.
  EXPECT_NEAR(curve->at(0).y(), Cell{}.full_volts, 0.1);
  EXPECT_NEAR(curve->points().back().y(), SimulatedDischarges::CUTOFF, 0.1);
  const auto points = curve->points();
  // Neighbouring points may share a capacity, hence "not less" rather than "greater"; a step back
  // would mean that the samples were drawn out of order.
  for (qsizetype i = 1; i < points.size(); ++i) EXPECT_GE(points[i].x(), points[i - 1].x()) << i;
  EXPECT_EQ(history->chart->capacity_axis->titleText(), QStringLiteral("Ємність, Аг"));
  EXPECT_EQ(history->chart->volts_axis->titleText(), QStringLiteral("Напруга, В"));
  // isHidden() tells whether the note itself was hidden. isVisible() would be false here in any
  // case, since the window was not shown.
  EXPECT_TRUE(history->chart->note->isHidden());
}

TEST_F(HistoryTest, SeveralRunsDrawTogetherInTheirOwnColours) {
  store_two_runs();
  open_history();
  history->select_runs({1, 2});
  // The ids come back in the order of the list, newest first, not in the order they were asked
  // for.
  EXPECT_THAT(history->selected_ids(), ElementsAre(2, 1));
  const QLineSeries* first = history->chart->curve_of(1);
  const QLineSeries* second = history->chart->curve_of(2);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->pen().color(), second->pen().color());
}

TEST_F(HistoryTest, RunWithFewerThanTwoSamplesGetsALineInsteadOfACurve) {
  // One run with a single sample and one with none: a line needs two points, so both are on the
  // wrong side of the limit, and the note gives each one's count, 1 and 0.
  const auto lone = *storage->start_run(stand::Run{.serial = "SN-ONE", .position = 1}).id;
  storage->add_sample(lone, Sample{.volts = 4.1, .amps = 1.0});
  const auto bare = *storage->start_run(stand::Run{.serial = "SN-NONE", .position = 1}).id;
  open_history();
  history->select_runs({lone, bare});

  EXPECT_EQ(history->chart->curve_of(lone), nullptr);
  EXPECT_TRUE(history->chart->empty());
  EXPECT_FALSE(history->chart->note->isHidden());
  EXPECT_THAT(history->chart->note->text().toStdString(), HasSubstr("№1 (SN-ONE): замало вимірів для кривої (1)"));
  EXPECT_THAT(history->chart->note->text().toStdString(), HasSubstr("№2 (SN-NONE): замало вимірів для кривої (0)"));
}

TEST_F(HistoryTest, RunningDischargeAppearsAndItsCurveGrowsOnTheReread) {
  store_two_runs();
  open_history();
  auto running = discharges.start("SIM-C", 3);
  // 200 s of discharge with a sample every 30 s is enough for a curve, which the unchecked
  // curve_of(id) below relies on.
  discharges.run(*running, 20);
  // The re-read timer fires only from the event loop, which has not been turned since the window
  // was opened, so the list still shows the two old runs.
  EXPECT_EQ(history->model->rowCount(), 2);  // not before the re-read

  history->reload();
  ASSERT_EQ(history->model->rowCount(), 3);
  EXPECT_EQ(cell(0, RunColumn::OUTCOME), "іде розряд");
  EXPECT_EQ(cell(0, RunColumn::CAPACITY), "");  // no result yet, rather than a measured zero
  EXPECT_EQ(cell(0, RunColumn::LAST_VOLTS), "");
  EXPECT_NE(cell(1, RunColumn::CAPACITY), "");
  const auto id = discharges.run_id(*running);
  history->select_runs({id});
  // Keeps the count, not the series: a re-read may rebuild the curves, so the series is looked up
  // again after it.
  const auto before = history->chart->curve_of(id)->count();

  discharges.run(*running, 30);
  history->reload();
  // The selection is kept by run id, so the operator does not lose the curve being watched each
  // time the timer re-reads the list.
  EXPECT_THAT(history->selected_ids(), ElementsAre(id));
  ASSERT_NE(history->chart->curve_of(id), nullptr);
  EXPECT_GT(history->chart->curve_of(id)->count(), before);
  EXPECT_EQ(history->chart->curve_of(id)->count(), static_cast<qsizetype>(storage->samples_of(id).size()));
  EXPECT_EQ(history->timer->interval(), 5000);
  EXPECT_TRUE(history->timer->isActive());
}

TEST_F(HistoryTest, RunThatVanishedLeavesTheSelectionAndTheChart) {
  store_two_runs();
  open_history();
  history->select_runs({1});
  {
    // A second connection stands in for another program changing the database. The block closes it
    // before the re-read, and the samples go first so that none is left pointing at a missing run.
    SQLite::Database db(folder / "stand.db", SQLite::OPEN_READWRITE);
    db.exec("DELETE FROM samples WHERE run_id = 1");
    db.exec("DELETE FROM runs WHERE id = 1");
  }
  history->reload();
  EXPECT_THAT(column_texts(RunColumn::ID), ElementsAre("2"));
  EXPECT_THAT(history->selected_ids(), IsEmpty());
  EXPECT_TRUE(history->chart->empty());
}

TEST_F(HistoryTest, ExportWritesTheSelectedRunsAndTheirSamples) {
  store_two_runs();
  open_history();
  history->select_runs({1});
  history->with_samples->setChecked(true);
  const auto file = folder / "вивантаження.csv";
  // The reply has to be queued before the export, which asks for the file inside the call.
  answers.files.push_back(file);
  history->export_csv();

  ASSERT_THAT(answers.shown, SizeIs(1));
  EXPECT_EQ(answers.shown[0].kind, "save");
  EXPECT_THAT(answers.shown[0].text, StartsWith("istoriya-"));  // the name offered
  const std::vector<stand::Run> selected = {*storage->get_run(1)};
  // The expected text comes from the exporter's own function, so this checks which runs were
  // chosen and that the bytes arrived whole, not the CSV format itself.
  EXPECT_EQ(::stand::testing::file_text(file), csv::runs_file(selected));
  const std::string samples = ::stand::testing::file_text(HistoryWindow::samples_file_for(file));
  EXPECT_EQ(samples, csv::samples_file(std::vector<csv::RunSamples>{{1, storage->samples_of(1)}}));
  EXPECT_EQ(HistoryWindow::samples_file_for(file), folder / "вивантаження-vymiry.csv");
}

TEST_F(HistoryTest, ExportWithoutSelectionTakesEveryListedRun) {
  store_two_runs();
  open_history();
  history->position_filter->setValue(5);
  const auto file = folder / "усі.csv";
  answers.files.push_back(file);
  history->export_csv();
  EXPECT_EQ(::stand::testing::file_text(file), csv::runs_file(history->model->runs()));
  // Without this the comparison above would also hold if the filter had left both runs, or none,
  // in the model.
  EXPECT_THAT(history->model->runs(), SizeIs(1));
  EXPECT_FALSE(std::filesystem::exists(HistoryWindow::samples_file_for(file)));  // not asked for
}

// "Експорт Excel…" as the operator finds it beside the CSV: the listed runs in the table's words,
// numbers as numbers, and the samples on a sheet of their own when asked.
TEST_F(HistoryTest, ExcelExportHoldsTheRunsAndOnRequestTheirSamples) {
  store_two_runs();
  open_history();
  EXPECT_EQ(history->excel_button->text(), QStringLiteral("Експорт Excel…"));
  history->with_samples->setChecked(true);
  const auto file = folder / "вивантаження.xlsx";
  answers.files.push_back(file);
  history->excel_button->click();

  ASSERT_THAT(answers.shown, SizeIs(1));
  EXPECT_EQ(answers.shown[0].kind, "save");
  EXPECT_THAT(answers.shown[0].text, MatchesRegex("istoriya-.*\\.xlsx"));
  const auto sheets = ::stand::testing::read_xlsx(::stand::testing::file_text(file));
  ASSERT_THAT(sheets, SizeIs(2));
  EXPECT_EQ(sheets[0].name, "Тести");
  // A heading row and two runs. Row 2 is therefore run 2 and row 3 is run 1, which the cell names
  // below depend on.
  EXPECT_EQ(sheets[0].rows, 3);
  EXPECT_EQ(sheets[0].at("A2").value, "2");  // newest first, as listed
  EXPECT_EQ(sheets[0].at("O2").value, "зупинено");
  EXPECT_EQ(sheets[0].at("O3").value, "завершено");
  const auto capacity = sheets[0].at("J3");
  EXPECT_EQ(capacity.kind, "n");
  EXPECT_EQ(capacity.format, "0.000");
  // Half of the last shown decimal, so the check holds whether the file keeps the full number or
  // one rounded to three places.
  EXPECT_NEAR(std::stod(capacity.value), storage->get_run(1)->capacity_ah, 0.0005);
  EXPECT_EQ(sheets[1].name, "Виміри");
  // One heading row, then the samples of both runs on the same sheet.
  EXPECT_EQ(sheets[1].rows, static_cast<int>(1 + storage->samples_of(1).size() + storage->samples_of(2).size()));
  EXPECT_EQ(sheets[1].at("B2").format, "dd.mm.yyyy hh:mm:ss");
  EXPECT_THAT(history->count_label->text().toStdString(), HasSubstr("вивантаження.xlsx"));

  history->with_samples->setChecked(false);
  // Each dialog uses up one reply, so the same file is queued again. The export replaces the
  // earlier workbook, and the sheet of samples must not survive from it.
  answers.files.push_back(file);
  history->export_xlsx();
  EXPECT_THAT(::stand::testing::read_xlsx(::stand::testing::file_text(file)), SizeIs(1));  // no samples asked for
}

TEST_F(HistoryTest, ExcelExportOfNothingWarnsAndWritesNothing) {
  open_history();
  history->export_xlsx();
  // The list must hold the warning alone: the operator is not asked for a file name when there is
  // nothing to write.
  EXPECT_THAT(answers.shown, ElementsAre(Shown{"warn", "Експорт Excel", "Немає тестів для експорту: змініть фільтр"}));
}

// A cell id scanned as a formula reaches the file as a text that a spreadsheet shows, not runs.
TEST_F(HistoryTest, ExportWritesACellIdThatReadsAsAFormulaAsText) {
  const stand::Run started = storage->start_run({.serial = "SIM-A", .position = 1, .cell = "=SUM(1,2)"});
  storage->finish_run(*started.id, {.capacity_ah = 2.0});
  open_history();
  const auto file = folder / "формула.csv";
  answers.files.push_back(file);
  history->export_csv();
  const std::string written = ::stand::testing::file_text(file);
  // The apostrophe in front makes the value a text, and the double quotes are there because the id
  // contains a comma. The commas in the pattern show that this is the whole field.
  EXPECT_THAT(written, HasSubstr(",\"'=SUM(1,2)\","));
  EXPECT_THAT(written, Not(HasSubstr(",\"=SUM")));
}

TEST_F(HistoryTest, ExportOfNothingOrCancelledWritesNothing) {
  open_history();
  history->export_csv();
  EXPECT_THAT(answers.shown, ElementsAre(Shown{"warn", "Експорт CSV", "Немає тестів для експорту: змініть фільтр"}));

  store_two_runs();
  // The window was opened on an empty database, so without the re-read the export would warn again
  // instead of asking for a file.
  history->reload();
  history->export_csv();  // the operator cancels the file dialog
  EXPECT_EQ(answers.shown.back().kind, "save");
  // The prefix lets through the journal files that SQLite keeps beside stand.db but catches an
  // export or a temporary file left behind.
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    EXPECT_THAT(entry.path().filename().string(), StartsWith("stand.db")) << "only the database's own files";
}

TEST_F(HistoryTest, UnwritableExportPathIsReportedAndLeavesNoFile) {
  store_two_runs();
  open_history();
  struct Case {
    const char* name;
    std::filesystem::path file;
  };
  std::ofstream(folder / "a-file") << "x";
  // The export writes to "<name>.tmp" first. A folder with something in it under that name can be
  // neither opened as a file nor simply removed, so the write fails before the target is touched.
  std::filesystem::create_directories(folder / "kept.csv.tmp" / "busy");  // the sibling cannot be made
  std::ofstream(folder / "kept.csv") << "old";
  std::filesystem::create_directories(folder / "a-folder.csv" / "busy");  // written beside, never moved over
  for (const auto& c : std::vector<Case>{{"folder is a file", folder / "a-file" / "out.csv"},
                                         {"no such folder", folder / "nowhere" / "out.csv"},
                                         {"sibling in the way", folder / "kept.csv"},
                                         {"target is a folder", folder / "a-folder.csv"}}) {
    // Starts the record anew, so that in each case entry 0 is the file dialog and entry 1 the
    // warning.
    answers.shown.clear();
    answers.files.push_back(c.file);
    history->export_csv();
    ASSERT_THAT(answers.shown, SizeIs(2)) << c.name;
    EXPECT_EQ(answers.shown[1].title, "Файл не збережено") << c.name;
    EXPECT_THAT(answers.shown[1].text, HasSubstr(strings::utf8(c.file))) << c.name;
    EXPECT_THAT(answers.shown[1].text, HasSubstr("Виберіть іншу теку")) << c.name;
  }
  // A missing folder is reported, not created, so a mistyped path leaves no trace.
  EXPECT_FALSE(std::filesystem::exists(folder / "nowhere"));
  // The old contents survive because the target is only replaced by a finished sibling file.
  EXPECT_EQ(::stand::testing::file_text(folder / "kept.csv"), "old");
  EXPECT_FALSE(std::filesystem::exists(folder / "a-folder.csv.tmp"));  // the written part is gone again
}

// The file outlives the window: it says which stand, day and cells its curves are, drawn in it
// and as the image's title.
TEST_F(HistoryTest, ChartIsSavedAsPngNamingTheStandTheDayAndTheCells) {
  store_two_runs();
  open_history();
  // The window is not shown, so it gets a definite size here for the chart to be drawn at.
  history->resize(900, 600);
  history->save_chart();
  EXPECT_THAT(answers.shown,
              ElementsAre(Shown{"warn", "Зберегти графік", "Немає кривої: виберіть у списку тести з вимірами"}));

  history->select_runs({1, 2});
  const auto file = folder / "графік.png";
  answers.files.push_back(file);
  history->save_chart();
  QImage image;
  ASSERT_TRUE(image.load(QString::fromStdString(strings::utf8(file)), "PNG"));
  EXPECT_GT(image.width(), 100);
  EXPECT_FALSE(std::filesystem::exists(files::temporary_sibling(file)));
  // The operator's time reads "dd.mm.yyyy hh:mm:ss", and its first ten characters are the day.
  const std::string day = wall_clock::operator_time(storage->get_run(1)->started_at).substr(0, 10);
  EXPECT_EQ(image.text(QStringLiteral("Title")).toStdString(), "Стенд 1 · " + day + " · елементи: SIM-B, SIM-A");
  // The title is drawn above the chart as the window shows it.
  const QImage window_view = history->chart->view->grab().toImage().convertToFormat(QImage::Format_RGB32);
  // The saved image is the chart with a strip for the caption above it, so the difference in
  // height is the strip: 640 against 600 pixels would give 40.
  const int band = image.height() - window_view.height();
  ASSERT_GT(band, 0);
  // Both sides are brought to one pixel format first, because QImage counts images of different
  // formats as unequal even when they look the same.
  EXPECT_EQ(image.copy(0, band, image.width(), window_view.height()).convertToFormat(QImage::Format_RGB32),
            window_view);
  const QImage title = image.copy(0, 0, image.width(), band).convertToFormat(QImage::Format_RGB32);
  int dark = 0;
  for (int y = 0; y < title.height(); ++y)
    for (int x = 0; x < title.width(); ++x) dark += title.pixelColor(x, y).lightness() < 128 ? 1 : 0;
  // The strip could be there and still be blank, so its dark pixels are counted; the limit is low
  // enough for any font, yet more than a stray line's few dots.
  EXPECT_GT(dark, 100);  // the letters of the caption
}

// At the size the main window opens it, every column of the list and every filter is whole, in
// the stand's own view and in the lab's, where the stand's filter joins the row.
TEST_F(HistoryTest, EveryColumnAndFilterFitsTheWindowAtItsOpeningSize) {
  auto done = discharges.start("SIM-A", 2, "зразок із довгою приміткою оператора про цей елемент");
  discharges.run(*done);
  // The JSON names only some of the values, and the tooltip expected below fills in the rest: an
  // offset of +0.0000 V and a current factor of ×1.0000. The temporary connection closes at the
  // end of the statement, before the window reads the run.
  SQLite::Database(storage->path(), SQLite::OPEN_READWRITE)
      .exec(
          R"(UPDATE runs SET calibration = '{"volts_gain": 1.012, "wiring_mohm": 30.0, "wiring_date": "2026-12-17"}')");
  history = std::make_unique<HistoryWindow>(storage, answers, nullptr, storage);  // the lab read as the stand
  history->resize(1280, 720);
  history->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(history.get()));
  // The order matters: the lab's view is reached by a click that is not undone, so the stand's
  // view has to be measured first.
  for (const bool lab : {false, true}) {
    SCOPED_TRACE(lab ? "the lab's view" : "the stand's view");
    if (lab) {
      history->lab_switch->click();
      // The lab's list is read in the background, so the test waits until the reading is over and
      // the row is there; measuring earlier would find an empty table.
      ASSERT_TRUE(pump_until([&] { return !history->reading() && history->table->model()->rowCount() == 1; }));
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(history->width(), 1280) << "the filters widened the window";
    // The calibration shows over the position and the load rather than in a column of its own.
    EXPECT_TRUE(history->table->isColumnHidden(static_cast<int>(RunColumn::CALIBRATION)));
    const QAbstractItemModel& listed = *history->table->model();
    for (const RunColumn column : {RunColumn::POSITION, RunColumn::SERIAL}) {
      EXPECT_EQ(listed.data(listed.index(0, static_cast<int>(column)), Qt::ToolTipRole).toString().toStdString(),
                "калібрування: U ×1.0120 +0.0000 В, I ×1.0000; проводка 30.0 мОм (2026-12-17)");
    }
    // A scroll range of 0 means that all the columns together fit the width of the table.
    EXPECT_EQ(history->table->horizontalScrollBar()->maximum(), 0) << "the list scrolls sideways";
    const QHeaderView& heading = *history->table->horizontalHeader();
    const int margins = 2 * heading.style()->pixelMetric(QStyle::PM_HeaderMargin);
    for (int section = 0; section + 1 < heading.count(); ++section) {  // the last, the note, elides
      if (heading.isSectionHidden(section)) continue;
      const QString title = history->table->model()->headerData(section, Qt::Horizontal).toString();
      int title_width = 0;
      // A title may take two lines, and the wider one decides: for "Остання" over "напруга, В" it
      // is the second.
      for (const QString& line : title.split(QLatin1Char('\n')))
        title_width = std::max(title_width, heading.fontMetrics().horizontalAdvance(line));
      EXPECT_GE(heading.sectionSize(section), title_width + margins) << title.toStdString() << ": the title is cut";
      const QAbstractItemModel& shown = *history->table->model();
      for (int row = 0; row < shown.rowCount(); ++row) {
        const QString value = shown.data(shown.index(row, section)).toString();
        // Values are measured in the table's font and titles in the heading's, since the two may
        // differ.
        EXPECT_GE(heading.sectionSize(section), history->table->fontMetrics().horizontalAdvance(value) + margins)
            << title.toStdString() << ": " << value.toStdString() << " is cut";
      }
    }
    for (QWidget* filter : std::initializer_list<QWidget*>{history->from_date, history->to_date,
                                                           history->outcome_filter, history->position_filter}) {
      EXPECT_GE(filter->width(), filter->sizeHint().width()) << filter->metaObject()->className() << " is squeezed";
      // The filter's right edge in window coordinates: one that starts at 1180 and is 90 wide ends
      // at 1270, inside the 1280.
      EXPECT_LE(filter->mapTo(history.get(), QPoint(filter->width(), 0)).x(), history->width());
    }
  }
  // The sorted column makes room for its arrow beside its title.
  click_heading(RunColumn::LAST_VOLTS);
  const QHeaderView& heading = *history->table->horizontalHeader();
  ASSERT_EQ(heading.sortIndicatorSection(), static_cast<int>(RunColumn::LAST_VOLTS));
  // The wider of this heading's two lines; the room for the arrow has to come on top of it and the
  // margins.
  const int title_width = heading.fontMetrics().horizontalAdvance(QStringLiteral("напруга, В"));
  EXPECT_GE(heading.sectionSize(heading.sortIndicatorSection()),
            title_width + 2 * heading.style()->pixelMetric(QStyle::PM_HeaderMargin) +
                heading.style()->pixelMetric(QStyle::PM_HeaderMarkSize));
}

// A click on a date filter's arrow opens its calendar at this month while the filter has no date,
// and at the filter's own month once it has one.
TEST_F(HistoryTest, DateFilterCalendarOpensAtTodayWithoutADate) {
  open_history().resize(1280, 720);
  history->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(history.get()));
  QDateEdit& from = *history->from_date;
  QCalendarWidget& calendar = *from.calendarWidget();
  const auto open_calendar = [&] {
    // Four pixels in from the right edge at half height lies on the drop-down arrow; a click
    // further left would only place the cursor in the date.
    QTest::mouseClick(&from, Qt::LeftButton, {}, QPoint(from.width() - 4, from.height() / 2));  // the arrow
    return pump_until([&] { return calendar.isVisible(); });
  };
  const auto shown_month = [&] { return std::pair(calendar.yearShown(), calendar.monthShown()); };

  ASSERT_TRUE(open_calendar());
  const QDate today = QDate::currentDate();
  EXPECT_EQ(shown_month(), std::pair(today.year(), today.month()));
  // The calendar sits inside a popup, so it is that window which is closed, not the calendar
  // widget.
  calendar.window()->close();

  from.setDate(QDate(2025, 3, 4));
  // The popup must be gone first, or the wait in open_calendar() could be met by the old one
  // before the new click took effect.
  ASSERT_TRUE(pump_until([&] { return !calendar.isVisible(); }));
  ASSERT_TRUE(open_calendar());
  EXPECT_EQ(shown_month(), std::pair(2025, 3));
  calendar.window()->close();
}

TEST_F(HistoryTest, HistoryButtonEndsTheTopRowAndOpensOneWindow) {
  make_stand({true});
  open_window();
  window->resize(1000, 480);
  show_window();
  EXPECT_EQ(window->size(), QSize(1000, 480));  // the button did not widen the window
  EXPECT_EQ(window->history_button->text(), QStringLiteral("Історія"));
  // The widgets may have different parents, so their edges are compared only after being mapped to
  // the main window.
  const auto right_edge = [&](QWidget* widget) { return widget->mapTo(window.get(), widget->rect().topRight()).x(); };
  for (QWidget* other : std::initializer_list<QWidget*>{window->operator_, window->copy_button, window->sync_button})
    EXPECT_GT(right_edge(window->history_button), right_edge(other));
  EXPECT_LT(window->history_button->mapTo(window.get(), QPoint(0, 0)).y(),
            card(1).mapTo(window.get(), QPoint(0, 0)).y());

  EXPECT_EQ(window->history(), nullptr);
  window->history_button->click();
  HistoryWindow* first = window->history();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());
  window->history_button->click();
  EXPECT_EQ(window->history(), first);
  first->close();  // deletes itself
  // The window is deleted through the event loop, not inside close(), so the pointer becomes null
  // only after some turns of it.
  ASSERT_TRUE(pump_until([&] { return window->history() == nullptr; }));
  window->history_button->click();  // left open: the main window's end takes it along
  EXPECT_NE(window->history(), nullptr);
}

TEST_F(HistoryTest, CardProgressBarFollowsTheCapacityUpToFull) {
  constexpr double EXPECTED = 0.05;  // Ah, the least the card takes
  make_stand({true});
  // At 2 A every poll adds 2 A × 2 s, about 0.0011 Ah or 2 % of the expected 0.05 Ah. Full is
  // reached after 90 s of the cell's life, some 4.5 s of real time.
  sims[0]->speed = 20.0;  // each 0.1 s poll is 2 s of the cell's life
  slots[0]->position->current_a = 2.0;
  // The 3 Ah cell gives more than expected long before the load's 5-minute safety timer.
  slots[0]->position->expected_ah = EXPECTED;
  open_window();
  ASSERT_TRUE(pump_until([&] { return all_ready(); }));
  EXPECT_TRUE(card(1).progress->isHidden());  // no session yet

  ASSERT_EQ(card(1).on_start(), "");
  ASSERT_TRUE(pump_until([&] { return running(1); }));
  ASSERT_TRUE(pump_until([&] {
    window->tick();
    const double share = session(1)->capacity_ah() / EXPECTED;
    // The range from 0.2 to 0.8 lasts for about 27 polls, wide enough for the loop to catch the
    // bar on its way even on a slow machine.
    return share > 0.2 && share < 0.8 && !card(1).progress->isHidden();
  }));
  const int value = card(1).progress->value();
  EXPECT_GT(value, 100);
  EXPECT_LT(value, 1000);

  ASSERT_TRUE(pump_until([&] {
    window->tick();
    // Going half as far again, to 0.075 Ah, takes the share to 150 %, so a bar that was not capped
    // would be asked for more than its maximum.
    return session(1)->capacity_ah() > 1.5 * EXPECTED;
  }));
  // The condition above ticks before it reads the capacity, which may have grown in between; one
  // more tick makes the card show the final figure.
  window->tick();
  EXPECT_EQ(card(1).progress->value(), card(1).progress->maximum());  // capped at 100 %
}

}  // namespace
}  // namespace stand::gui::testing
