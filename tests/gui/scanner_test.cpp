// The cell boxes as a keyboard-wedge scanner types into them: a code, then Enter or Tab, fast, one
// position after the other; then what the stored runs hold.

#include <QApplication>
#include <QLineEdit>

#include "gui/stand_fixture.h"
#include "stand/gui/number_box.h"
#include "stand/util/clock.h"

namespace stand::gui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ScannerTest : public StandTest {
 public:
  // The window shown and active, the keys going where its focus is, as a scanner's do.
  void open_for_scanning(const std::vector<bool>& loads) {
    make_stand(loads);
    open_window();
    show_window();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    ASSERT_TRUE(pump_until([&] { return all_ready(); }));
  }

  // The operator clicks into the first position's cell box.
  void click_first_cell() {
    QTest::mouseClick(card(1).cell, Qt::LeftButton);
    ASSERT_TRUE(pump_until([&] { return card(1).cell->hasFocus(); }));
  }

  // One code as a scanner types it, into whatever has the focus, ended by `ending`.
  static void scan(const char* code, Qt::Key ending) {
    type_keys(QApplication::focusWidget(), QString::fromUtf8(code));
    QTest::keyClick(QApplication::focusWidget(), ending);
  }

  // Starts the positions and reads back the cells their stored runs hold.
  std::vector<std::string> stored_cells(const std::vector<int>& numbers) {
    std::vector<std::string> cells;
    for (const int number : numbers) {
      EXPECT_EQ(card(number).on_start(true), "") << number;
      EXPECT_TRUE(pump_until([&] { return session(number) && session(number)->run().has_value(); })) << number;
      if (!session(number) || !session(number)->run()) return cells;
      cells.push_back(storage->get_run(*session(number)->run()->id)->cell);
    }
    return cells;
  }

  void stop_and_settle(const std::vector<int>& numbers) {
    for (const int number : numbers) card(number).on_stop();
    for (const int number : numbers) ASSERT_TRUE(pump_until([&] { return settled(number); })) << number;
    window->tick();
  }
};

class ScannerEnding : public ScannerTest, public ::testing::WithParamInterface<Qt::Key> {};

// "TABCELL-1⇥4⇥5⇥": the codes that follow go to the next positions' cells, never into a set-point.
TEST_P(ScannerEnding, MovesOnToTheNextPositionsCellAndNeverIntoASetPoint) {
  open_for_scanning({true, true, true});
  const Setpoints before = runtime->setpoints(1);
  click_first_cell();
  scan("TABCELL-1", GetParam());
  EXPECT_TRUE(card(2).cell->hasFocus());
  scan("4", GetParam());
  EXPECT_TRUE(card(3).cell->hasFocus());
  scan("5", GetParam());
  EXPECT_TRUE(card(3).cell->hasFocus());  // the last position keeps it, its code selected
  EXPECT_EQ(card(3).cell->selectedText().toStdString(), "5");

  EXPECT_EQ(runtime->setpoints(1), before);
  EXPECT_THAT(stored_cells({1, 2, 3}), ElementsAre("TABCELL-1", "4", "5"));
  const auto run = storage->get_run(*session(1)->run()->id);
  EXPECT_EQ(run->current_a, before.current_a);
  EXPECT_EQ(run->cutoff_v, before.cutoff_v);
}

INSTANTIATE_TEST_SUITE_P(Endings, ScannerEnding, ::testing::Values(Qt::Key_Return, Qt::Key_Tab),
                         [](const auto& row) { return std::string(row.param == Qt::Key_Tab ? "Tab" : "Enter"); });

// A second batch of codes replaces the first, whether the first was run or only scanned, and
// whatever its length.
TEST_F(ScannerTest, ASecondBatchReplacesTheFirstAndAFinishedRunLeavesItsBoxEmpty) {
  open_for_scanning({true, true});
  click_first_cell();
  scan("Елемент-№1", Qt::Key_Return);
  scan("Елемент-№2", Qt::Key_Return);
  EXPECT_THAT(stored_cells({1, 2}), ElementsAre("Елемент-№1", "Елемент-№2"));
  window->tick();
  EXPECT_EQ(card(1).cell->text().toStdString(), "Елемент-№1");  // locked with its run
  stop_and_settle({1, 2});

  // The run took its cell: the idle box waits for the next code.
  EXPECT_EQ(card(1).cell->text().toStdString(), "");
  EXPECT_EQ(card(2).cell->text().toStdString(), "");
  EXPECT_TRUE(card(1).cell_hint->isHidden());

  // Scanned, then scanned again before any start: the first batch was the wrong one.
  click_first_cell();
  scan("OLD-1", Qt::Key_Return);
  scan(std::string(CELL_ID_CHARACTERS, 'X').c_str(), Qt::Key_Return);  // as long as a box keeps
  click_first_cell();
  QTest::keyClick(card(1).cell, Qt::Key_A, Qt::ControlModifier);  // the operator's own select-all
  scan("NEW-1", Qt::Key_Tab);
  EXPECT_EQ(card(2).cell->selectedText().size(), static_cast<qsizetype>(CELL_ID_CHARACTERS));
  scan("NEW-2", Qt::Key_Return);
  EXPECT_THAT(stored_cells({1, 2}), ElementsAre("NEW-1", "NEW-2"));
}

// One cell cannot stand on two loads: the second box says where the first is at once, and every
// start waits until one of them is corrected.
TEST_F(ScannerTest, TheSameCellOnTwoPositionsIsShownAtOnceAndRefusesEveryStart) {
  open_for_scanning({true, true, true});
  click_first_cell();
  scan("DUP-1", Qt::Key_Return);
  scan("DUP-1", Qt::Key_Return);
  EXPECT_FALSE(card(2).cell_hint->isHidden());
  EXPECT_EQ(card(2).cell_hint->text().toStdString(), "цей елемент уже на позиції 1");
  EXPECT_THAT(card(2).cell->styleSheet().toStdString(), ::testing::HasSubstr("#fecaca"));

  EXPECT_EQ(card(2).on_start(), "елемент DUP-1 уже на позиції 1");
  EXPECT_EQ(card(1).on_start(true), "елемент DUP-1 уже на позиції 2");
  dialogs->shown.clear();
  dialogs->answers = {true};
  window->start_all();
  EXPECT_THAT(dialogs->shown, ElementsAre(Shown{"ask", "Старт усім", "Запустити розряд на позиціях: 1, 2, 3?"},
                                          Shown{"warn", "Запущено не все",
                                                "позиція 1: елемент DUP-1 уже на позиції 2\n"
                                                "позиція 2: елемент DUP-1 уже на позиції 1"}));
  EXPECT_EQ(session(1), nullptr);
  EXPECT_EQ(session(2), nullptr);
  ASSERT_TRUE(pump_until([&] { return running(3); }));
  stop_and_settle({3});

  // Corrected: both start. A cell under a running discharge is held as well.
  QTest::mouseClick(card(2).cell, Qt::LeftButton);
  QTest::keyClick(card(2).cell, Qt::Key_A, Qt::ControlModifier);
  scan("DUP-2", Qt::Key_Return);
  window->tick();
  EXPECT_TRUE(card(2).cell_hint->isHidden());
  EXPECT_THAT(stored_cells({1, 2}), ElementsAre("DUP-1", "DUP-2"));
  QTest::mouseClick(card(3).cell, Qt::LeftButton);
  QTest::keyClick(card(3).cell, Qt::Key_A, Qt::ControlModifier);
  scan("DUP-1", Qt::Key_Return);
  EXPECT_EQ(card(3).cell_hint->text().toStdString(), "цей елемент уже на позиції 1");
  EXPECT_EQ(card(3).on_start(true), "елемент DUP-1 уже на позиції 1");
  EXPECT_THAT(storage->find_runs({.position = 3}), ::testing::SizeIs(1));  // the earlier one only
}

// The set-point boxes stand outside the scanner's way, and the card says how to reach them.
TEST_F(ScannerTest, SetPointsAreReachedByAKeyOfTheirOwnThatTheCardNames) {
  open_for_scanning({true, true});
  EXPECT_EQ(card(1).current->focusPolicy(), Qt::ClickFocus);
  EXPECT_THAT(card(1).toolTip().toStdString(), ::testing::HasSubstr("↓ з поля «Елемент»"));
  click_first_cell();
  QTest::keyClick(card(1).cell, Qt::Key_Down);
  ASSERT_TRUE(card(1).current->hasFocus());
  QTest::keyClicks(card(1).current, QStringLiteral("3"));
  QTest::keyClick(card(1).current, Qt::Key_Tab);
  ASSERT_TRUE(card(1).cutoff->hasFocus());
  QTest::keyClicks(card(1).cutoff, QStringLiteral("3,3"));
  QTest::keyClick(card(1).cutoff, Qt::Key_Tab);
  ASSERT_TRUE(card(1).expected->hasFocus());
  EXPECT_EQ(runtime->setpoints(1).current_a, 3.0);
  EXPECT_EQ(runtime->setpoints(1).cutoff_v, 3.3);
}

// ---- the hint a scan brings up: the cell's earlier runs ----

struct EarlierRuns {
  const char* name;
  std::vector<Outcome> outcomes;  // the cell's runs, oldest first
  const char* hint;               // {done} stands for the newest done run's result, {last} for the newest run's time

  friend void PrintTo(const EarlierRuns& row, std::ostream* out) { *out << row.name; }
};

class EarlierRunsTable : public ScannerTest, public ::testing::WithParamInterface<EarlierRuns> {};

TEST_P(EarlierRunsTable, TheHintShowsTheNewestDischargeToTheCutoffAndSaysWhatCameAfter) {
  const EarlierRuns& row = GetParam();
  open_for_scanning({true});
  std::optional<stand::Run> done;
  std::optional<stand::Run> last;
  double capacity = 2.0;
  for (const Outcome outcome : row.outcomes) {
    const stand::Run run = storage->start_run(stand::Run{.serial = "SIM-9", .cell = "CELL-7"});
    capacity += 0.1;
    storage->finish_run(*run.id, RunResult{.capacity_ah = capacity, .outcome = outcome, .ir_mohm = 30.0, .grade = "A"});
    last = storage->get_run(*run.id);
    if (outcome == Outcome::DONE) done = last;
  }
  click_first_cell();
  scan("CELL-7", Qt::Key_Return);

  const std::string done_text = done ? fmt::format("{:.3f} Аг · опір 30.0 мОм · група A · {}", done->capacity_ah,
                                                   wall_clock::operator_time(*done->finished_at))
                                     : "";
  const std::string expected = fmt::format(fmt::runtime(row.hint), fmt::arg("done", done_text),
                                           fmt::arg("last", wall_clock::operator_time(*last->finished_at)));
  EXPECT_FALSE(card(1).cell_hint->isHidden());
  EXPECT_EQ(card(1).cell_hint->text().toStdString(), expected);
}

const EarlierRuns EARLIER_RUNS[] = {
    {.name = "OnlyDone", .outcomes = {Outcome::DONE}, .hint = "раніше: {done}"},
    {.name = "StoppedAfterDone",
     .outcomes = {Outcome::DONE, Outcome::STOPPED},
     .hint = "раніше: зупинено · {last}; до порогу: {done}"},
    {.name = "FailedAfterDone",
     .outcomes = {Outcome::DONE, Outcome::FAILED},
     .hint = "раніше: помилка · {last}; до порогу: {done}"},
    {.name = "DoneAfterStopped", .outcomes = {Outcome::STOPPED, Outcome::DONE}, .hint = "раніше: {done}"},
    {.name = "NeverDone", .outcomes = {Outcome::STOPPED}, .hint = "раніше: зупинено · {last}"},
};

INSTANTIATE_TEST_SUITE_P(Cells, EarlierRunsTable, ::testing::ValuesIn(EARLIER_RUNS),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace stand::gui::testing
