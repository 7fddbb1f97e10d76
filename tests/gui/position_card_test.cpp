// The card shows what its slot publishes: one table of situations, the refusals of a start, and
// the set-points as shown, stored and saved.

#include <QApplication>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextDocumentFragment>
#include <set>

#include "gui/stand_fixture.h"
#include "helpers/write_lock.h"
#include "stand/gui/discharge_curve.h"
#include "stand/util/clock.h"

namespace stand::gui::testing {
namespace {

using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The status line's text colours. The table compares them as the card's whole style sheet, for
// example "color: #6b7280;", so a new shade in the card has to be repeated here. RED is also the
// pixel looked for in the frame of a card whose load is lost.
constexpr const char* GREY = "#6b7280";
constexpr const char* BLUE = "#1d4ed8";
constexpr const char* AMBER = "#b45309";
constexpr const char* RED = "#b91c1c";

// The helpers are public because the rows of the tables below reach them from plain functions,
// which are given the test as an argument and are not members of it. They look at position 1 only.
class CardTest : public StandTest {
 public:
  std::string status() { return card(1).status->text().toStdString(); }
  std::string color() { return card(1).status->styleSheet().toStdString(); }

  // Waits for the workers first, because a start on one that is not ready is refused with a text.
  // With true, on_start() returns a refusal without showing a box, and an empty string means it
  // was accepted. Acceptance is not yet a discharge: the checks in the worker can still fail it,
  // as the row StartRefusedByTheCell shows.
  void start_card() {
    ASSERT_TRUE(pump_until([&] { return all_ready(); }));
    ASSERT_EQ(card(1).on_start(true), "");
  }
  // A failed ASSERT in start_card() leaves only that function, so the wait here still runs after
  // it. The failure stays recorded, and a caller that must not go on has to ask HasFatalFailure().
  void start_and_run() {
    start_card();
    ASSERT_TRUE(pump_until([&] { return running(1); }));
  }
  // Kept in the fixture so that a lock taken inside an arrangement outlasts it and still holds
  // while the card is checked. It is released at the latest with the fixture's own members, which
  // go before those of StandTest.
  std::unique_ptr<::stand::testing::WriteLock> db_lock;  // another program holding the database
};

// One situation and what the card must show in it. The rows are written with designated
// initializers, so they have to name the fields in the order declared here, and a field left out
// takes its default.
struct CardCase {
  const char* name;
  bool load = true;
  bool interrupted_run = false;          // an earlier program left a run of this load open
  // A plain function pointer: the lambdas in the table cannot capture anything and work through
  // the test they are given. Null means that opening the window is enough to bring the situation
  // about.
  void (*arrange)(CardTest&) = nullptr;  // brings the position into the situation
  ::testing::Matcher<std::string> status;
  const char* color;
  bool start;
  bool stop;
  bool spin_boxes;

  // GoogleTest finds this by the type of its argument and prints the row's name in its messages
  // instead of the bytes of the struct.
  friend void PrintTo(const CardCase& row, std::ostream* out) { *out << row.name; }
};

class CardTable : public CardTest, public ::testing::WithParamInterface<CardCase> {};

TEST_P(CardTable, ShowsTheSituationOfItsSlot) {
  const CardCase& row = GetParam();
  make_stand({row.load});
  // Stored before the window opens, and under the serial the first simulated load reports, so that
  // the program finds an unfinished run of this very load when it starts and closes it as an
  // error.
  if (row.interrupted_run) storage->start_run(stand::Run{.serial = "SIM-1"});
  open_window();
  if (row.arrange) row.arrange(*this);
  // An ASSERT inside the arrangement returns from the lambda alone. Without this line the checks
  // below would run on a situation that was never reached and bury the real failure under their
  // own.
  if (HasFatalFailure()) return;

  // The arrangements wait on the worker and the session, not on the card, so the card is brought
  // up to date here before anything is read from it.
  card(1).refresh();
  // What the worker published, for a row that fails only now and then.
  SCOPED_TRACE(row.load ? fmt::format("worker: «{}», busy {}, OFF confirmed {}", worker(1).message(), worker(1).busy(),
                                      worker(1).off_confirmed())
                        : "no load");
  EXPECT_THAT(status(), row.status);
  EXPECT_EQ(color(), fmt::format("color: {};", row.color));
  EXPECT_EQ(card(1).start_button->isEnabled(), row.start);
  EXPECT_EQ(card(1).stop_button->isEnabled(), row.stop);
  EXPECT_EQ(card(1).current->isEnabled(), row.spin_boxes);
  EXPECT_EQ(card(1).cutoff->isEnabled(), row.spin_boxes);
  EXPECT_EQ(card(1).expected->isEnabled(), row.spin_boxes);
  // The button and can_start() have to agree: both are checked against the same field of the row.
  EXPECT_EQ(card(1).can_start(), row.start);
}

// Read across the rows, the buttons follow a pattern. Stop is on while a start or discharge is
// under way, and also whenever OFF is unconfirmed, even after the session has finished. Start
// needs a ready load and no result still waiting to be saved, so the last row has neither button.
// The set-points are locked only in the two rows with a start or a discharge in progress.
const CardCase CARD_CASES[] = {
    {.name = "NoLoad",
     .load = false,
     .status = Eq("очікує"),
     .color = GREY,
     .start = false,
     .stop = false,
     .spin_boxes = true},
    {.name = "LoadNotAnswering",
     .arrange =
         [](CardTest& t) {
           t.sims[0]->broken = true;
           // The worker's first message, that it is checking the load, does not count. Stopping at
           // it would read the card before the missing load had been noticed.
           ASSERT_TRUE(t.pump_until(
               [&] { return !t.worker(1).message().empty() && t.worker(1).message() != "перевірка приладу"; }));
         },
     .status = Eq("OFF НЕ ПІДТВЕРДЖЕНО: немає підтвердження OFF: Прилад зник зі шини"),
     .color = RED,
     .start = false,
     .stop = true,
     .spin_boxes = true},
    {.name = "IdleWithOffConfirmed",
     .arrange = [](CardTest& t) { ASSERT_TRUE(t.pump_until([&] { return t.all_ready(); })); },
     .status = Eq("очікує"),
     .color = GREY,
     .start = true,
     .stop = false,
     .spin_boxes = true},
    {.name = "IdleAfterClosingAnInterruptedRun",
     .interrupted_run = true,
     .arrange = [](CardTest& t) { ASSERT_TRUE(t.pump_until([&] { return t.all_ready(); })); },
     .status = Eq("очікує: перерваний тест збережено як помилку"),
     .color = GREY,
     .start = true,
     .stop = false,
     .spin_boxes = true},
    {.name = "StartUnderWayInTheWorker",
     .interrupted_run = true,
     .arrange =
         [](CardTest& t) {
           ASSERT_TRUE(t.pump_until([&] { return t.all_ready(); }));
           // The gate is shut only after the load is ready, since the worker has to get that far
           // by itself. The start is then accepted at once and caught halfway in the worker, and
           // holding() tells that it has really arrived there. Otherwise the state between
           // accepted and running would pass too quickly to be checked.
           t.gate.set_open(false);
           ASSERT_EQ(t.card(1).on_start(true), "");
           ASSERT_TRUE(t.pump_until([&] { return t.gate.holding(); }));
         },
     .status = Eq("перевірка та запуск: перерваний тест збережено як помилку"),
     .color = GREY,
     .start = false,
     .stop = true,
     .spin_boxes = false},
    {.name = "Running",
     .arrange = [](CardTest& t) { t.start_and_run(); },
     .status = Eq("розряд"),
     .color = BLUE,
     .start = false,
     .stop = true,
     .spin_boxes = false},
    {.name = "StoppedAndSaved",
     .arrange =
         [](CardTest& t) {
           t.start_and_run();
           t.card(1).on_stop();
           ASSERT_TRUE(t.pump_until([&] { return t.settled(1); }));
         },
     .status = Eq("зупинено: зупинив оператор"),
     .color = AMBER,
     .start = true,
     .stop = false,
     .spin_boxes = true},
    {.name = "StartRefusedByTheCell",
     .arrange =
         [](CardTest& t) {
           // The start itself is accepted, so start_card() passes. The refusal comes later, when
           // the cell is measured: 4.15 V is already below the 4.2 V cutoff. That is why it
           // appears as the card's status and not as the text returned by on_start().
           t.card(1).cutoff->setValue(4.2);  // above the full cell's 4.15 V
           t.start_card();
           ASSERT_TRUE(t.pump_until([&] { return t.settled(1); }));
         },
     .status = Eq("помилка: не вдалося почати: напруга елемента вже нижча або дорівнює порогу"),
     .color = RED,
     .start = true,
     .stop = false,
     .spin_boxes = true},
    {.name = "FinishedWithoutConfirmedOff",
     .arrange =
         [](CardTest& t) {
           t.start_and_run();
           t.sims[0]->broken = true;
           // The session can finish a moment before the worker publishes its message. Waiting for
           // both to carry the same text keeps the check from meeting a finished session beside an
           // older message.
           ASSERT_TRUE(t.pump_until(
               [&] { return finished(t.session(1)->state()) && t.worker(1).message() == t.session(1)->message(); }));
         },
     .status = Eq("OFF НЕ ПІДТВЕРДЖЕНО: втрачено звʼязок: Прилад зник зі шини; OFF НЕ ПІДТВЕРДЖЕНО. Відключіть "
                  "навантаження вручну. Прилад зник зі шини"),
     .color = RED,
     .start = false,
     .stop = true,
     .spin_boxes = true},
    {.name = "FinishedWithTheResultWaitingToBeSaved",
     .arrange =
         [](CardTest& t) {
           t.start_and_run();
           // Locked after the discharge has begun and before the stop, so that what cannot be
           // written is the result of this stop. The other order would disturb the start instead.
           t.db_lock = std::make_unique<::stand::testing::WriteLock>(t.folder / "stand.db");
           t.card(1).on_stop();
           // All four conditions are needed. The result must be finished and still unsaved, OFF
           // must be confirmed, since otherwise the card would show the red warning instead, and
           // the worker must already carry the session's message.
           ASSERT_TRUE(t.pump_until([&] {
             const auto session = t.session(1);
             return finished(session->state()) && session->pending_save() && t.worker(1).off_confirmed() &&
                    t.worker(1).message() == session->message();
           }));
         },
     .status = AllOf(StartsWith("зупинено: зупинив оператор; "), HasSubstr("; результат очікує локального запису: ")),
     .color = AMBER,
     .start = false,
     .stop = false,
     .spin_boxes = true},
};

// The row's name becomes the end of the test's name, so it has to be unique in the table and made
// of ASCII letters and digits.
INSTANTIATE_TEST_SUITE_P(Situations, CardTable, ::testing::ValuesIn(CARD_CASES),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(CardTest, APositionWithoutALoadShowsSoAndRefusesAStart) {
  make_stand({false});
  open_window();
  EXPECT_EQ(card(1).title().toStdString(), "Позиція 1");
  EXPECT_EQ(card(1).serial->text().toStdString(), "прилад не знайдено");
  EXPECT_EQ(card(1).readout->text().toStdString(), "—");
  EXPECT_EQ(card(1).extra->text().toStdString(), "");
}

TEST_F(CardTest, ReadoutsFollowTheWorkerAndThenTheSession) {
  make_stand({true});
  open_window();
  // Being ready does not say that a reading is there to show, so the wait also asks for the
  // worker's last one.
  ASSERT_TRUE(pump_until([&] { return all_ready() && worker(1).last(); }));
  card(1).refresh();
  EXPECT_EQ(card(1).serial->text().toStdString(), "прилад SIM-1");
  EXPECT_EQ(card(1).readout->text().toStdString(), "4.150 В   0.00 А");  // a full cell, idle
  EXPECT_EQ(card(1).extra->text().toStdString(), "");

  ASSERT_EQ(card(1).on_start(true), "");
  ASSERT_TRUE(pump_until([&] { return running(1); }));
  card(1).refresh();
  const Progress progress = session(1)->progress();
  EXPECT_EQ(card(1).readout->text().toStdString(), fmt::format("{:.3f} В   {:.2f} А", progress.volts, progress.amps));
  EXPECT_THAT(card(1).extra->text().toStdString(), StartsWith(fmt::format("{:.3f} Аг · ", progress.capacity_ah)));
  // The last digit of the seconds is left open: "0:00:0" fits any time below ten seconds after the
  // start.
  EXPECT_THAT(card(1).extra->text().toStdString(), HasSubstr(" Вт·г · 0:00:0"));
}

TEST_F(CardTest, TheCurveFollowsTheDischargeStaysAfterItAndStartsAfreshWithTheNext) {
  make_stand({true});
  sims[0]->speed = 600.0;  // ten minutes of discharge in a second
  open_window();
  ASSERT_TRUE(pump_until([&] { return all_ready(); }));
  card(1).refresh();
  EXPECT_TRUE(card(1).curve->isHidden());

  ASSERT_EQ(card(1).on_start(true), "");
  // The condition refreshes the card itself, so that the curve takes in what has been drawn
  // meanwhile. Five points give the loop below four pairs to compare; with a single point it would
  // check nothing.
  ASSERT_TRUE(pump_until([&] {
    card(1).refresh();
    return card(1).curve->points().size() >= 5;
  }));
  EXPECT_FALSE(card(1).curve->isHidden());
  // Read after the last refresh. The discharge may have gone on since then, so its charge can be
  // ahead of the curve's newest point but not behind it, hence "at most" in the check below.
  const Progress now = session(1)->progress();
  const std::vector<QPointF> points = card(1).curve->points();
  for (std::size_t i = 1; i < points.size(); ++i) EXPECT_GT(points[i].x(), points[i - 1].x()) << i;
  EXPECT_LE(points.back().x(), now.capacity_ah);
  for (const QPointF& point : points) {
    EXPECT_GT(point.y(), 2.8);  // above the cutoff while running, below the full cell's open voltage
    EXPECT_LT(point.y(), Cell{}.full_volts);
  }

  card(1).on_stop();
  ASSERT_TRUE(pump_until([&] { return settled(1); }));
  card(1).refresh();
  const std::vector<QPointF> kept = card(1).curve->points();
  card(1).refresh();
  EXPECT_EQ(card(1).curve->points(), kept);  // a finished discharge keeps its curve
  EXPECT_FALSE(card(1).curve->isHidden());

  ASSERT_EQ(card(1).on_start(true), "");
  ASSERT_TRUE(pump_until([&] { return running(1); }));
  card(1).refresh();
  ASSERT_FALSE(card(1).curve->points().empty());
  // A curve that was continued would end further right than the old one, and one left untouched
  // would end at the same charge. Only a count begun again from zero ends short of it.
  EXPECT_LT(card(1).curve->points().back().x(), kept.back().x());  // counted from the new start
}

TEST(DischargeCurve, KeepsABoundedCurveFromTheFirstToTheNewestPointAndOnlyGrowingCharge) {
  DischargeCurve curve;
  curve.begin(2.8, 3.0);
  curve.add(0.1, 4.0);
  curve.add(0.1, 3.9);   // no charge drawn since: no new point
  curve.add(0.05, 3.9);  // a smaller count: none either
  EXPECT_EQ(curve.points(), (std::vector<QPointF>{{0.1, 4.0}}));

  // Five times as many points as the curve may hold, each with 0.001 more charge than the one
  // before, so none is turned away for lack of growth. The curve has to thin itself, yet keep at
  // least half its limit and both ends. The newest point is computed below with the loop's own
  // expression for its last step.
  const int many = 5 * DischargeCurve::MAX_POINTS;
  for (int i = 1; i <= many; ++i) curve.add(0.1 + i * 0.001, 4.0 - i * 0.0002);
  const auto& points = curve.points();
  EXPECT_LE(points.size(), static_cast<std::size_t>(DischargeCurve::MAX_POINTS));
  EXPECT_GE(points.size(), static_cast<std::size_t>(DischargeCurve::MAX_POINTS / 2));
  EXPECT_EQ(points.front(), QPointF(0.1, 4.0));
  EXPECT_EQ(points.back(), QPointF(0.1 + many * 0.001, 4.0 - many * 0.0002));
  for (std::size_t i = 1; i < points.size(); ++i) EXPECT_GT(points[i].x(), points[i - 1].x()) << i;

  curve.begin(3.0, 1.0);
  EXPECT_TRUE(curve.points().empty());
}

// ---- refusals: a box on a press, the same text when quiet, and nothing stored ----

struct Refusal {
  const char* name;
  bool load = true;
  void (*arrange)(CardTest&) = nullptr;
  const char* title;
  const char* text;

  friend void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }
};

class RefusalTable : public CardTest, public ::testing::WithParamInterface<Refusal> {};

// The same refused start is tried twice: first as a press, which returns the text and shows it in
// a box, then quietly, which returns the same text and shows nothing. After both, the runs, the
// settings file, the position in memory and the session must be as they were.
TEST_P(RefusalTable, IsShownOrReturnedAndStoresNothing) {
  const Refusal& row = GetParam();
  make_stand({row.load});
  open_window();
  // A position without a load has no worker that could become ready, so there is nothing to wait
  // for.
  if (row.load) {
    ASSERT_TRUE(pump_until([&] { return all_ready(); }));
  }
  // Arranged after the load was ready, because one row takes a ready load away again. The state to
  // compare with is noted only afterwards, so that changes made by the arrangement are not blamed
  // on the refusal.
  if (row.arrange) row.arrange(*this);
  const std::string file_before = file_text(folder / CONFIG_NAME);
  // A copy of the position, not another pointer to it: through a pointer the values would be
  // compared with themselves.
  const Position position_before = *slots[0]->position;
  const auto session_before = session(1);

  EXPECT_EQ(card(1).on_start(), row.text);
  EXPECT_THAT(dialogs->shown, ::testing::ElementsAre(Shown{"warn", row.title, row.text}));
  dialogs->shown.clear();
  EXPECT_EQ(card(1).on_start(true), row.text);
  EXPECT_THAT(dialogs->shown, IsEmpty());

  EXPECT_THAT(storage->recent_runs(), IsEmpty());
  EXPECT_EQ(file_text(folder / CONFIG_NAME), file_before);
  EXPECT_EQ(slots[0]->position->current_a, position_before.current_a);
  EXPECT_EQ(slots[0]->position->cutoff_v, position_before.cutoff_v);
  EXPECT_EQ(slots[0]->position->expected_ah, position_before.expected_ah);
  EXPECT_EQ(session(1), session_before);
}

const Refusal REFUSALS[] = {
    {.name = "NoLoad", .load = false, .title = "Немає приладу", .text = "На цій позиції прилад не знайдено"},
    {.name = "BlankOperator",
     .arrange = [](CardTest& t) { t.window->operator_->setText("   "); },
     .title = "Немає оператора",
     .text = "Спершу вкажіть, хто працює"},
    {.name = "TimerTooLongForTheLoad",
     .arrange =
         [](CardTest& t) {
           // 100 Ah at 0.1 A take 1000 h, and the 1300 h in the message mean a margin of 1.3. The
           // load's 255 h 59 min then allow 255.98 * 0.1 / 1.3 = 19.69 Ah at this current, or need
           // 100 * 1.3 / 255.98 = 0.508 A for this capacity, which is rounded up to 0.51 so that
           // the advice is enough.
           t.card(1).expected->setValue(100.0);
           t.card(1).current->setValue(0.1);
         },
     .title = "Прилад не прийняв команду",
     .text = "таймер приладу тримає щонайбільше 255 год 59 хв, а 100 Аг при 0.1 А із запасом потребують 1300 год 0 "
             "хв: зменште очікувану ємність до 19.69 Аг або збільште струм до 0.51 А"},
    {.name = "WorkerNotReady",
     .arrange =
         [](CardTest& t) {
           t.sims[0]->broken = true;
           ASSERT_TRUE(t.pump_until([&] { return !t.worker(1).ready(); }));
         },
     .title = "Прилад не прийняв команду",
     .text = "прилад ще не готовий до запуску"},
};

INSTANTIATE_TEST_SUITE_P(Starts, RefusalTable, ::testing::ValuesIn(REFUSALS),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(CardTest, ShowsConfiguredValuesClampedAndRoundedAndStoresWhatItShows) {
  make_stand({true});
  // One value above the box's range, one with more decimals than it shows and one below its range:
  // 25.0 becomes 20.00, 2.806 becomes 2.81 and 0.01 becomes 0.05. They are set before the window
  // opens because the card takes its values from the position then.
  slots[0]->position->current_a = 25.0;
  slots[0]->position->cutoff_v = 2.806;
  slots[0]->position->expected_ah = 0.01;
  open_window();
  EXPECT_EQ(card(1).current->value(), 20.0);
  EXPECT_EQ(card(1).current->text().toStdString(), "20.00 А");
  EXPECT_EQ(card(1).cutoff->value(), 2.81);
  EXPECT_EQ(card(1).cutoff->text().toStdString(), "2.81 В");
  EXPECT_EQ(card(1).expected->value(), 0.05);
  EXPECT_EQ(card(1).expected->text().toStdString(), "0.05 Аг");

  ASSERT_TRUE(pump_until([&] { return all_ready(); }));
  // A stand name of blanks alone does not stop the start, unlike a blank operator: the plan and
  // the saved settings get "1" instead.
  window->stand->setText("  ");
  ASSERT_EQ(card(1).on_start(), "");
  EXPECT_EQ(session(1)->plan.current_a, 20.0);
  EXPECT_EQ(session(1)->plan.cutoff_v, 2.81);
  EXPECT_EQ(session(1)->plan.stand, "1");
  EXPECT_EQ(session(1)->plan.operator_, "Олена");
  EXPECT_EQ(slots[0]->position->current_a, 20.0);
  EXPECT_EQ(slots[0]->position->cutoff_v, 2.81);
  EXPECT_EQ(slots[0]->position->expected_ah, 0.05);

  // Loaded afresh from the file, so this shows what a restart would find and not what the program
  // holds in memory.
  const Config saved = Config::load(folder / CONFIG_NAME);
  EXPECT_EQ(saved.positions.at(0)->current_a, 20.0);
  EXPECT_EQ(saved.positions.at(0)->cutoff_v, 2.81);
  EXPECT_EQ(saved.positions.at(0)->expected_ah, 0.05);
  EXPECT_EQ(saved.stand, "1");
  EXPECT_EQ(saved.operator_, "Олена");

  // The session exists as soon as the start is accepted, but its run is stored later, so the id
  // has to be waited for before it is used.
  ASSERT_TRUE(pump_until([&] { return session(1)->run().has_value(); }));
  EXPECT_EQ(storage->get_run(*session(1)->run()->id)->cutoff_v, 2.81);
}

}  // namespace
}  // namespace stand::gui::testing

namespace stand::gui::testing {
namespace {

// A scanner types the code and Enter into the focused box; the row of cells goes in one go.
TEST_F(CardTest, ScannedCellsGoToTheirPositionsAndEnterMovesToTheNextWithTheCellsLastResult) {
  make_stand({true, true, true});
  open_window();
  show_window();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  // The earlier result comes from another load, SIM-9, so the hint on card 2 can only have been
  // found by the cell's id.
  stand::Run earlier = storage->start_run(stand::Run{.serial = "SIM-9", .cell = "CELL-0002"});
  storage->finish_run(*earlier.id, RunResult{.capacity_ah = 2.85, .ir_mohm = 35.2, .grade = "A"});

  card(1).cell->setFocus();
  ASSERT_TRUE(pump_until([&] { return card(1).cell->hasFocus(); }));
  // The keys go to whichever box has the focus, not to a named card. So the second code reaches
  // card 2 only if Enter has really moved the focus there, just as with a scanner.
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("CELL-0001"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_TRUE(card(2).cell->hasFocus());
  // The blanks around the code are dropped on Enter, both in the box and in what the runtime
  // keeps. With them the id would not match the earlier run.
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("  CELL-0002 "));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_TRUE(card(3).cell->hasFocus());

  EXPECT_EQ(runtime->cell(1), "CELL-0001");
  EXPECT_EQ(runtime->cell(2), "CELL-0002");
  EXPECT_EQ(card(2).cell->text().toStdString(), "CELL-0002");  // as it will be stored
  EXPECT_TRUE(card(1).cell_hint->isHidden());                  // a cell never tested
  ASSERT_FALSE(card(2).cell_hint->isHidden());
  EXPECT_EQ(card(2).cell_hint->text().toStdString(),
            "раніше: 2.850 Аг · опір 35.2 мОм · група A · " +
                wall_clock::operator_time(*storage->get_run(*earlier.id)->finished_at));

  // The run takes its cell, and the box is locked while it lasts.
  ASSERT_TRUE(pump_until([&] { return all_ready(); }));
  ASSERT_EQ(card(2).on_start(true), "");
  ASSERT_TRUE(pump_until([&] { return running(2); }));
  card(2).refresh();
  EXPECT_FALSE(card(2).cell->isEnabled());
  EXPECT_EQ(card(2).cell->text().toStdString(), "CELL-0002");
  EXPECT_TRUE(card(2).cell_hint->isHidden());
  EXPECT_EQ(storage->get_run(*session(2)->run()->id)->cell, "CELL-0002");
}

// At the end of a discharge to the cutoff the card shows the grade large in its colour, with the
// resistance and the state of health, until the next start.
TEST_F(CardTest, ADischargeToTheCutoffShowsItsGradeInItsColourUntilTheNextStart) {
  make_stand({true});
  // The cell has 0.5 Ah left to give, short of the 2.0 Ah of grade A but well above the 0.1 Ah of
  // B. The result is therefore the second grade of the list, drawn in the second colour.
  config->grading = Grading{{{"A", 2.0, 30.0}, {"B", 0.1, 40.0}}, "поза групами"};
  sims[0]->speed = 3600.0;
  sims[0]->cell.capacity_ah = 1.0;
  sims[0]->cell.charge_left_ah = 0.5;
  open_window();
  ASSERT_TRUE(pump_until([&] { return all_ready(); }));
  ASSERT_EQ(card(1).on_start(true), "");
  ASSERT_TRUE(pump_until([&] { return session(1) && session(1)->state() == State::DONE && settled(1); }));
  card(1).refresh();

  EXPECT_FALSE(card(1).grade->isHidden());
  EXPECT_EQ(card(1).grade->text().toStdString(), "B");
  EXPECT_THAT(card(1).grade->styleSheet().toStdString(), HasSubstr(std::string(GRADE_COLORS[1])));
  // The share of the plan's expected capacity that was measured, in percent, taken from the
  // session so that the test does not depend on where exactly the discharge ended.
  const double soh = session(1)->capacity_ah() / session(1)->plan.expected_ah * 100.0;
  EXPECT_THAT(card(1).lab->text().toStdString(),
              AllOf(StartsWith("опір 35."), HasSubstr(" мОм\n"), HasSubstr(fmt::format("{:.0f} %", soh))));

  // The same cell with its remaining charge unset counts as a full one again. The discharged cell
  // would be refused at the start for a voltage at or below the cutoff.
  Cell fresh = sims[0]->cell_now();
  fresh.charge_left_ah.reset();
  sims[0]->swap_cell(fresh);
  // Back to real time, so that the second discharge is still going when it is stopped below. At
  // 3600 an hour of it would pass in a second and it could reach the cutoff first.
  sims[0]->speed = 1.0;
  ASSERT_EQ(card(1).on_start(true), "");
  ASSERT_TRUE(pump_until([&] { return running(1); }));
  card(1).refresh();
  EXPECT_TRUE(card(1).grade->isHidden());

  // A stopped run measured only part of the capacity: no state of health for it.
  card(1).on_stop();
  ASSERT_TRUE(pump_until([&] { return session(1)->state() == State::STOPPED && settled(1); }));
  card(1).refresh();
  EXPECT_TRUE(card(1).grade->isHidden());
  EXPECT_THAT(card(1).lab->text().toStdString(), AllOf(StartsWith("опір 35."), Not(HasSubstr("%"))));
}

// Whatever a grade is called, it is drawn as large as the room beside the whole readout allows,
// on the narrowest cards of the starting window and on the wide ones of a Full HD screen.
struct GradeCase {
  const char* name;
  const char* grade;  // the only box, which no cell reaches; the cells go to the reject box
  QSize window;
  int cards;
  int least_points;  // the grade is drawn at least this large

  friend void PrintTo(const GradeCase& row, std::ostream* out) { *out << row.name; }
};

class GradeTable : public CardTest, public ::testing::WithParamInterface<GradeCase> {};

TEST_P(GradeTable, IsSizedToTheRoomBesideTheWholeReadout) {
  const GradeCase row = GetParam();
  make_stand(std::vector<bool>(static_cast<std::size_t>(row.cards), true));
  config->grading = Grading{{{"A", 50.0, std::nullopt}}, row.grade};
  for (const auto& sim : sims) {
    sim->speed = 3600.0;
    sim->cell.capacity_ah = 1.0;
    sim->cell.charge_left_ah = 0.2;
  }
  open_window();
  window->resize(row.window);
  show_window();
  ASSERT_TRUE(pump_until([&] { return all_ready(); }));
  for (int number = 1; number <= row.cards; ++number) ASSERT_EQ(card(number).on_start(true), "") << number;
  // Every card has to be done, because all of them are measured below and each one's grade takes
  // room from its own readout.
  ASSERT_TRUE(pump_until([&] {
    for (int number = 1; number <= row.cards; ++number) {
      if (!session(number) || session(number)->state() != State::DONE || !settled(number)) return false;
    }
    return true;
  }));
  window->tick();
  // Qt posts layout changes as events instead of applying them at once. Without delivering them
  // here the grade and the readout would still have their sizes from before the grade appeared.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);

  for (const PositionCard* shown : window->cards()) {
    SCOPED_TRACE(shown->title().toStdString());
    ASSERT_FALSE(shown->grade->isHidden());
    EXPECT_EQ(shown->grade->text().toStdString(), row.grade);
    // The readout whole, its unit included, and the grade beside it within the card.
    const QFontMetrics readout(shown->readout->font());
    EXPECT_LE(readout.horizontalAdvance(shown->readout->text()), shown->readout->width());
    // The two labels may sit in different parent widgets, so both rectangles are carried over into
    // the card's coordinates before they are compared.
    const QRect grade_at(shown->grade->mapTo(shown, QPoint(0, 0)), shown->grade->size());
    const QRect readout_at(shown->readout->mapTo(shown, QPoint(0, 0)), shown->readout->size());
    EXPECT_FALSE(grade_at.intersects(readout_at));
    EXPECT_LE(grade_at.right(), shown->contentsRect().right());
    // The name whole in its own room, at its size.
    const QRect needed = QFontMetrics(shown->grade->font())
                             .boundingRect(QRect(QPoint(0, 0), shown->grade->size()),
                                           Qt::TextWordWrap | Qt::AlignCenter, shown->grade->text());
    EXPECT_LE(needed.width(), shown->grade->width());
    EXPECT_LE(needed.height(), shown->grade->height());
    // The checks above would also pass for a tiny font, since anything small fits. This lower
    // bound is what demands that the room be used.
    EXPECT_GE(shown->grade->font().pointSize(), row.least_points);
  }
}

// The least size falls as the name grows on the same card: 14 points for one letter, 7 for four
// letters and 5 for the reject box. On the wide screen the reject box has to reach 8.
INSTANTIATE_TEST_SUITE_P(
    Names, GradeTable,
    ::testing::Values(GradeCase{"OneLetterAtTheStartingSize", "B", {1000, 480}, 4, 14},
                      GradeCase{"FourLettersAtTheStartingSize", "ABCD", {1000, 480}, 4, 7},
                      GradeCase{"TheRejectBoxAtTheStartingSize", "поза групами", {1000, 480}, 4, 5},
                      GradeCase{"TheRejectBoxOnFiveNarrowCards", "поза групами", {1400, 800}, 5, 5},
                      GradeCase{"OneLetterOnAFullHdScreen", "B", {1920, 1080}, 6, 14},
                      GradeCase{"TheRejectBoxOnAFullHdScreen", "поза групами", {1920, 1080}, 6, 8}),
    [](const auto& row) { return std::string(row.param.name); });

// A load that leaves the bus in the middle of a discharge: the card blanks its readout, frames
// itself in red and says in large letters what happened and what to do, and the stored run is
// already failed. Once the load answers again, the card is an ordinary finished one.
TEST_F(CardTest, ALostLoadBlanksTheReadoutFramesTheCardInRedAndSaysWhatToDo) {
  // The second load stays on the bus, and its card shows that only the card of the lost one turns
  // red.
  make_stand({true, true});
  open_window();
  window->resize(1000, 480);
  show_window();
  start_and_run();
  window->tick();
  ASSERT_NE(card(1).readout->text().toStdString(), "—");
  const QColor red(RED);
  // One pixel in from the left edge at half the height: a place on the frame, away from the
  // corners and from the text.
  const auto frame_of = [](PositionCard& shown) {
    const QImage image = shown.grab().toImage();
    return image.pixelColor(1, image.height() / 2);
  };
  EXPECT_NE(frame_of(card(1)), red);

  sims[0]->broken = true;
  ASSERT_TRUE(pump_until([&] {
    window->tick();
    return card(1).panel->currentWidget() == card(1).alarm;
  }));
  EXPECT_EQ(card(1).readout->text().toStdString(), "—");
  // The alarm is rich text. Turned into plain text, its line breaks become newlines, so the check
  // sees the words in order without depending on the markup.
  const std::string said = QTextDocumentFragment::fromHtml(card(1).alarm->text()).toPlainText().toStdString();
  EXPECT_THAT(said, AllOf(StartsWith("звʼязок з приладом втрачено\n"), HasSubstr("кабель USB")));
  EXPECT_EQ(frame_of(card(1)), red);
  EXPECT_NE(frame_of(card(2)), red);
  // The failed result may still be waiting for its save when the alarm appears. The load is still
  // gone at this point, so the stored outcome does not depend on its coming back.
  ASSERT_TRUE(pump_until([&] { return !session(1)->pending_save(); }));
  EXPECT_EQ(storage->get_run(*session(1)->run()->id)->outcome, Outcome::FAILED);

  sims[0]->broken = false;
  // Both are awaited: the alarm's text must be gone and the position settled, since the load has
  // to answer again before the card can pass for an ordinary finished one.
  ASSERT_TRUE(pump_until([&] {
    window->tick();
    return card(1).alarm->text().isEmpty() && settled(1);
  }));
  EXPECT_NE(card(1).readout->text().toStdString(), "—");
  EXPECT_NE(frame_of(card(1)), red);
}

// After a restart each card shows its position's last run as it showed it before: the figures,
// the curve and the grade, each grade of a list of twelve in a colour of its own.
TEST_F(CardTest, AfterARestartEachCardShowsItsPositionsLastResultAndGradeInColoursOfTheirOwn) {
  make_stand(std::vector<bool>(12, true));
  std::vector<Grade> grades;
  for (int i = 1; i <= 12; ++i) grades.push_back({fmt::format("G{}", i), 0.1, std::nullopt});
  config->grading = Grading{grades, "поза групами"};
  config->stand = "7";
  for (int number = 1; number <= 12; ++number) {
    // Stores a finished run with five samples, from 4.1 V down to 2.9 V and from no charge up to
    // the full result, at quarters of it. For 1.5 Ah these are 0, 0.375, 0.75, 1.125 and 1.5 Ah,
    // which give the five curve points expected below; against the expected 2.0 Ah the result is
    // 75 %.
    const auto store = [&](const std::string& stand_name, double ah, const std::string& grade) {
      stand::Run run = storage->start_run(stand::Run{.serial = fmt::format("SIM-{}", number),
                                                     .stand = stand_name,
                                                     .position = number,
                                                     .cutoff_v = 2.8,
                                                     .expected_ah = 2.0});
      for (int i = 0; i <= 4; ++i) {
        storage->add_sample(*run.id, Sample{.volts = 4.1 - 0.3 * i, .amps = 1.0, .ah = ah * i / 4, .wh = 0.0});
      }
      storage->finish_run(*run.id, RunResult{.capacity_ah = ah, .energy_wh = 7.25, .ir_mohm = 41.5, .grade = grade});
    };
    store("7", 1.5, fmt::format("G{}", number));
    // Stored after the card's own run, so taking simply the newest run of the position would show
    // 0.5 Ah and no grade.
    store("8", 0.5, "");  // another stand's run in the same database: not this card's
  }
  open_window();
  window->tick();

  std::set<std::string> colours;
  for (int number = 1; number <= 12; ++number) {
    SCOPED_TRACE(number);
    const PositionCard& shown = card(number);
    EXPECT_THAT(shown.extra->text().toStdString(), StartsWith("1.500 Аг · 7.25 Вт·г · "));
    EXPECT_THAT(shown.lab->text().toStdString(), AllOf(HasSubstr("опір 41.5 мОм"), HasSubstr("75 %")));
    EXPECT_FALSE(shown.grade->isHidden());
    EXPECT_EQ(shown.grade->text().toStdString(), fmt::format("G{}", number));
    EXPECT_EQ(shown.panel->currentWidget()->findChild<DischargeCurve*>(), shown.curve);
    EXPECT_EQ(shown.curve->points().size(), 5u);
    // The style sheets are compared whole. Twelve different ones in the set mean that no colour
    // repeats, and the reject box's colour is ruled out for each, since a grade drawn in it would
    // look rejected.
    const std::string style = shown.grade->styleSheet().toStdString();
    EXPECT_THAT(style, Not(HasSubstr(std::string(REJECT_GRADE_COLOR))));
    colours.insert(style);
  }
  EXPECT_EQ(colours.size(), 12u);  // none reused

  // The first start puts the live discharge in its place.
  ASSERT_TRUE(pump_until([&] { return all_ready(); }));
  ASSERT_EQ(card(1).on_start(true), "");
  ASSERT_TRUE(pump_until([&] { return running(1); }));
  window->tick();
  EXPECT_TRUE(card(1).grade->isHidden());
  // A discharge that has just begun is still below 0.1 Ah, while the figures of the last run would
  // begin with 1.500.
  EXPECT_THAT(card(1).extra->text().toStdString(), StartsWith("0.0"));
}

// A scanned id of a usual length shows whole in the cell box of a card of the starting window.
TEST_F(CardTest, AScannedIdShowsWholeOnACardOfTheStartingWindow) {
  // Eight positions in a window 1000 pixels wide make the cards narrow, which is the hard case for
  // the width of the box.
  make_stand(std::vector<bool>(8, true));
  open_window();
  window->resize(1000, 480);
  show_window();
  for (const QString& scanned : {QStringLiteral("CELL-2026-000123-A7"), QStringLiteral("Елемент-№2NEW-2")}) {
    SCOPED_TRACE(scanned.toStdString());
    QLineEdit& box = *card(4).cell;
    box.clear();
    box.setFocus();
    box.insert(scanned);  // as a scanner's keys would leave it; Qt's test keys are ASCII only
    QStyleOptionFrame option;
    option.initFrom(&box);
    // The style says how much of the box is left for its contents inside the frame, so the check
    // follows whatever style the test runs under.
    const QRect text_room = box.style()->subElementRect(QStyle::SE_LineEditContents, &option, &box);
    constexpr int LINE_EDIT_MARGINS = 2 * 2;  // QLineEdit's own horizontal margin either side of the text
    EXPECT_LE(QFontMetrics(box.font()).horizontalAdvance(scanned), text_room.width() - LINE_EDIT_MARGINS);
  }
}

}  // namespace
}  // namespace stand::gui::testing
