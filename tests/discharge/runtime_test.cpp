// The stand's rules without a window: a real runtime over simulated loads, real channel workers
// and a real results database, on a clock that only the test moves. One table of situations
// says what the operator may do in each; the stand-wide actions and the close protocol follow.

#include "stand/discharge/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers/runtime_stand.h"
#include "helpers/write_lock.h"

namespace stand {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RuntimeStand;

// Drives a runtime from the outside as its window would and checks what it answers, what its
// workers then do and what is left in the sessions, the configuration and the database. A test
// builds its loads with make_stand, adjusts the configuration if it needs to, and only then calls
// open_runtime. A start or a stop merely hands work to a position's worker, so polls_until has to
// turn the stand until the wanted condition holds before anything is checked. Positions are
// numbered from 1 in runtime calls, while sims and config->positions are indexed from 0. TearDown
// closes the stand even after a failed assertion.
class RuntimeTest : public ::testing::Test, public RuntimeStand {
 public:
  void TearDown() override { close_stand(); }

  // Dereferences the view unchecked, so the number must be that of an existing position. The
  // result is a copy of one moment: take it again after each poll.
  PositionView position(int number) { return *runtime->view(number); }
  // The runtime fills in the position's current set-points and cell, so a plan made before a set
  // or set_cell call does not show that change.
  Plan plan(int number) { return runtime->plan(number, "Олена", "1"); }

  // An accepted start is not yet a running discharge, hence the second wait. The first wait is
  // needed because a load that is not ready refuses the start. A failed ASSERT here returns from
  // this helper alone, and the calling test carries on.
  void start_and_run(int number) {
    ASSERT_TRUE(polls_until([&] { return all_ready(); }));
    ASSERT_EQ(runtime->start(number, plan(number)), std::nullopt);
    ASSERT_TRUE(polls_until([&] { return running(number); }));
  }

  // Held as a member so that it outlives the arrange function that takes it. It is destroyed
  // before the base class and its folder, so the database is let go before its directory is.
  std::unique_ptr<testing::WriteLock> db_lock;  // another program holding the database
};

// What the operator may do in one situation of position 1, and what a start there answers.
struct SituationCase {
  const char* name;
  bool load = true;
  // A plain function pointer, so the lambdas below capture nothing and reach the stand through
  // their argument. Null means the situation exists as soon as the runtime is open.
  void (*arrange)(RuntimeTest&) = nullptr;
  Situation situation;
  std::optional<std::string_view> start;  // the start's refusal text; none: it starts
  // What refusal() answers for START. It is kept apart from the start text because refusal() gives
  // one general reason, while start() names the particular one.
  bool may_start;
  bool may_stop;
  // One flag for the current, the cutoff and the expected capacity, which are locked and freed
  // together.
  bool may_edit;

  // Without this, a failing row would be printed by GoogleTest as raw bytes.
  friend void PrintTo(const SituationCase& row, std::ostream* out) { *out << row.name; }
};

class SituationTable : public RuntimeTest, public ::testing::WithParamInterface<SituationCase> {};

// Puts position 1 into the row's situation, asks for permissions first and tries the start last,
// because an accepted start would change the situation the other checks are about.
TEST_P(SituationTable, TheRulesFollowWhatThePositionIsDoing) {
  const SituationCase& row = GetParam();
  make_stand({row.load, true});  // position 2 stays free, beside whatever position 1 is doing
  open_runtime();
  // Waits for position 2 alone: position 1 may have no load in this row, and waiting for it would
  // then fail.
  ASSERT_TRUE(polls_until([&] { return worker(2).ready(); }));
  if (row.arrange) row.arrange(*this);
  // An ASSERT that fails inside arrange leaves only the lambda. This check stops the test from
  // judging a situation that was not reached.
  if (HasFatalFailure()) return;
  // Compared as words so that a failure names both situations.
  ASSERT_EQ(text(position(1).situation), text(row.situation));

  // Turns a permission into the answer expected from refusal(): no value when the action may pass,
  // otherwise the given text.
  const auto refusal_or_pass = [](bool may, std::string_view refusal) {
    return may ? std::nullopt : std::optional(refusal);
  };
  EXPECT_EQ(runtime->refusal(Action::START, 1), refusal_or_pass(row.may_start, NOT_POSSIBLE_NOW));
  EXPECT_EQ(runtime->refusal(Action::STOP, 1), refusal_or_pass(row.may_stop, NOT_POSSIBLE_NOW));
  // A locked setting has its own refusal text, different from the one for a start or stop that is
  // not possible.
  for (const Action setting : {Action::SET_CURRENT, Action::SET_CUTOFF, Action::SET_EXPECTED}) {
    EXPECT_EQ(runtime->refusal(setting, 1), refusal_or_pass(row.may_edit, SETTINGS_LOCKED)) << text(setting);
  }
  // A locked set-point stays as it was; a free one takes the card's two decimals.
  const Setpoints before = runtime->setpoints(1);
  EXPECT_EQ(runtime->set(1, Action::SET_CURRENT, 2.345), refusal_or_pass(row.may_edit, SETTINGS_LOCKED));
  // With editing allowed, 2.345 becomes 2.35. When locked, the value read before the attempt must
  // still be there.
  EXPECT_EQ(runtime->setpoints(1).current_a, row.may_edit ? 2.35 : before.current_a);
  // Position 2 is ready and idle in every row, so it must stay in the list whatever position 1
  // does.
  const std::vector<int> startable = row.may_start ? std::vector<int>{1, 2} : std::vector<int>{2};
  EXPECT_EQ(runtime->startable(), startable);

  // Kept to show that a refused start leaves the previous session in place, or still none if there
  // was none.
  const std::shared_ptr<DischargeSession> session_before = session(1);
  const std::optional<Refusal> started = runtime->start(1, plan(1));
  // Text is compared with text, and no value on both sides means the start was accepted. The view
  // points into started, which outlives the comparison.
  EXPECT_EQ(started ? std::optional<std::string_view>(started->text) : std::nullopt, row.start);
  if (started) {
    EXPECT_EQ(session(1), session_before);
  }
}

// Fields left out keep their defaults: a load is present and there is nothing to arrange. Stopping
// is permitted while OFF is unconfirmed as well as during a start or a run, which is why NotReady
// and OffUnconfirmedAfterTheLinkWasLost allow it and ResultWaitingToBeSaved does not.
const SituationCase SITUATIONS[] = {
    {.name = "NoLoad",
     .load = false,
     .situation = Situation::NO_LOAD,
     .start = "На цій позиції прилад не знайдено",
     .may_start = false,
     .may_stop = false,
     .may_edit = true},
    {.name = "NotReady",
     .arrange =
         [](RuntimeTest& t) {
           t.sims[0]->broken = true;
           // Both conditions are needed: the row expects a stop to be possible, and that rests on
           // OFF being unconfirmed, not just on the load being unready.
           ASSERT_TRUE(t.polls_until([&] { return !t.worker(1).ready() && !t.worker(1).off_confirmed(); }));
         },
     .situation = Situation::NOT_READY,
     .start = "прилад ще не готовий до запуску",
     .may_start = false,
     .may_stop = true,
     .may_edit = true},
    {.name = "Idle",
     .arrange = [](RuntimeTest& t) { ASSERT_TRUE(t.polls_until([&] { return t.all_ready(); })); },
     .situation = Situation::IDLE,
     .start = std::nullopt,
     .may_start = true,
     .may_stop = false,
     .may_edit = true},
    {.name = "Starting",
     .arrange =
         [](RuntimeTest& t) {
           ASSERT_TRUE(t.polls_until([&] { return t.all_ready(); }));
           // Closed before the start is asked for, so the worker cannot pass through the starting
           // phase before the test looks at it.
           t.gate.set_open(false);
           ASSERT_EQ(t.runtime->start(1, t.plan(1)), std::nullopt);
           // The accepted start is now held part-way, and the situation stays STARTING for as long
           // as the checks take.
           ASSERT_TRUE(t.polls_until([&] { return t.gate.holding(); }));
         },
     .situation = Situation::STARTING,
     .start = "прилад ще не готовий до запуску",
     .may_start = false,
     .may_stop = true,
     .may_edit = false},
    {.name = "Running",
     .arrange = [](RuntimeTest& t) { t.start_and_run(1); },
     .situation = Situation::RUNNING,
     .start = "прилад ще не готовий до запуску",
     .may_start = false,
     .may_stop = true,
     .may_edit = false},
    {.name = "OffUnconfirmedAfterTheLinkWasLost",
     .arrange =
         [](RuntimeTest& t) {
           t.start_and_run(1);
           t.sims[0]->broken = true;
           ASSERT_TRUE(t.polls_until([&] {
             const PositionView now = t.position(1);
             // Ready is part of the condition to tell this row from NotReady: the run is over and
             // the load is ready, yet its OFF was not confirmed.
             return finished(now.state) && now.ready && !now.off_confirmed;
           }));
         },
     .situation = Situation::OFF_UNCONFIRMED,
     .start = "прилад ще не готовий до запуску",
     .may_start = false,
     .may_stop = true,
     .may_edit = true},
    {.name = "ResultWaitingToBeSaved",
     .arrange =
         [](RuntimeTest& t) {
           t.start_and_run(1);
           // Taken after the run has begun, because the start writes its own record, and before
           // the stop, so that it is the result that cannot be written.
           t.db_lock = std::make_unique<testing::WriteLock>(t.folder / "stand.db");
           t.runtime->stop(1);
           ASSERT_TRUE(t.polls_until([&] {
             const PositionView now = t.position(1);
             // OFF must be confirmed too. Otherwise a stop would still be allowed and the row
             // would describe another situation.
             return finished(now.state) && now.pending_save && now.off_confirmed;
           }));
         },
     .situation = Situation::SAVE_PENDING,
     .start = "попередній результат ще не збережено",
     .may_start = false,
     .may_stop = false,
     .may_edit = true},
    {.name = "Finished",
     .arrange =
         [](RuntimeTest& t) {
           t.start_and_run(1);
           t.runtime->stop(1);
           ASSERT_TRUE(t.polls_until([&] { return t.settled(1); }));
         },
     .situation = Situation::FINISHED,
     .start = std::nullopt,
     .may_start = true,
     .may_stop = false,
     .may_edit = true},
};

// The row names become parts of the test names, so they must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Situations, SituationTable, ::testing::ValuesIn(SITUATIONS),
                         [](const auto& row) { return std::string(row.param.name); });

// The refusal is the return value of start() itself, so no polling is needed between the rows, and
// one stand serves all three.
TEST_F(RuntimeTest, AStartIsRefusedBeforeAnythingIsSentWithoutAnOperatorOrWithAPlanTheLoadCannotRun) {
  make_stand({true});
  open_runtime();
  ASSERT_TRUE(polls_until([&] { return all_ready(); }));
  // The timer row works out as 100 Ah / 0.1 A * 60 * 1.3 = 78000 minutes, or 1300 hours. The
  // longest timer is 15359 minutes, which allows 19.69 Ah at 0.1 A, or needs 0.51 A for 100 Ah.
  const struct {
    const char* name;
    Plan plan;
    const char* title;
    const char* text;
  } rows[] = {
      {"no operator", runtime->plan(1, "", "1"), "Немає оператора", "Спершу вкажіть, хто працює"},
      {"timer too long", Plan{.operator_ = "Олена", .position = 1, .current_a = 0.1, .expected_ah = 100.0},
       "Прилад не прийняв команду",
       "таймер приладу тримає щонайбільше 255 год 59 хв, а 100 Аг при 0.1 А із запасом потребують 1300 год 0 хв: "
       "зменште очікувану ємність до 19.69 Аг або збільште струм до 0.51 А"},
      {"current out of range", Plan{.operator_ = "Олена", .position = 1, .current_a = 25.0},
       "Прилад не прийняв команду", "струм: 0,1..20 А"},
  };
  for (const auto& row : rows) {
    const std::optional<Refusal> refusal = runtime->start(1, row.plan);
    // ASSERT rather than EXPECT, since the next lines dereference the refusal.
    ASSERT_TRUE(refusal.has_value()) << row.name;
    EXPECT_EQ(refusal->title, row.title) << row.name;
    EXPECT_EQ(refusal->text, row.text) << row.name;
  }
  EXPECT_EQ(session(1), nullptr);
  EXPECT_THAT(storage->recent_runs(), IsEmpty());
  // An accepted start writes its set-points into the configuration. The refused 0.1 A and 25 A
  // must not have reached it.
  EXPECT_EQ(config->positions[0]->current_a, CURRENT_LIMITS.initial);
}

// Position 3 has no load: it must neither hold up all_ready nor appear among the startable
// positions.
TEST_F(RuntimeTest, AStartTakesTheSetPointsAsThePositionsOwnAndStopAllEndsEveryDischarge) {
  make_stand({true, true, false});
  open_runtime();
  ASSERT_TRUE(polls_until([&] { return all_ready(); }));
  ASSERT_EQ(runtime->set(2, Action::SET_CUTOFF, 3.456), std::nullopt);
  EXPECT_EQ(runtime->startable(), (std::vector<int>{1, 2}));
  // The list is fetched once, before the first start, so the loop covers both positions although
  // each start takes one off the list.
  for (const int number : runtime->startable()) ASSERT_EQ(runtime->start(number, plan(number)), std::nullopt);
  ASSERT_TRUE(polls_until([&] { return running(1) && running(2); }));
  EXPECT_EQ(session(2)->plan.cutoff_v, 3.46);
  // 3.456 was rounded to 3.46 when it was set, and the start carried it into the configuration
  // entry of position 2.
  EXPECT_EQ(config->positions[1]->cutoff_v, 3.46);
  EXPECT_EQ(runtime->running_count(), 2);

  // Only asks the workers to stop. The sessions end during the polling that follows.
  runtime->stop_all();
  ASSERT_TRUE(polls_until([&] { return settled(1) && settled(2); }));
  EXPECT_EQ(session(1)->state(), State::STOPPED);
  EXPECT_EQ(session(2)->state(), State::STOPPED);
  // Only the beginning of the note is compared, so text appended after the reason does not matter.
  EXPECT_EQ(storage->get_run(*session(2)->run()->id)->note.substr(0, STOPPED_BY_OPERATOR.size()), STOPPED_BY_OPERATOR);
}

// Follows one cell id from the box into the plan and the stored run, then checks that the box is
// emptied, locked for the length of the run and freed afterwards.
TEST_F(RuntimeTest, APositionsCellGoesWithItsNextRunAndIsLockedWhileThatRunLasts) {
  make_stand({true, true});
  open_runtime();
  // The tab and line ending a scanner may send are removed before the id is kept.
  EXPECT_EQ(runtime->set_cell(1, " \tCELL-0042\r\n"), std::nullopt);
  EXPECT_EQ(runtime->cell(1), "CELL-0042");
  EXPECT_EQ(runtime->cell(2), "");
  start_and_run(1);
  EXPECT_EQ(storage->get_run(*session(1)->run()->id)->cell, "CELL-0042");
  EXPECT_EQ(runtime->cell(1), "");  // the next start there is another cell's

  EXPECT_EQ(runtime->set_cell(1, "CELL-0043"), SETTINGS_LOCKED);
  EXPECT_EQ(runtime->cell(1), "");
  EXPECT_EQ(runtime->set_cell(2, "CELL-0043"), std::nullopt);
  // A cell is on the load for one run: it is no set-point to keep in the configuration file.
  config->save();
  // The shortened id matches both CELL-0042, which was used, and CELL-0043, which was refused, so
  // one search rules out both.
  EXPECT_EQ(config->text().find("CELL-004"), std::string::npos);

  runtime->stop(1);
  ASSERT_TRUE(polls_until([&] { return settled(1); }));
  EXPECT_EQ(runtime->set_cell(1, "CELL-0044"), std::nullopt);
  EXPECT_EQ(runtime->plan(1, "Олена", "1").cell, "CELL-0044");
}

// The demonstration swaps its simulated cells there: the start's own readings must see the new cell.
TEST_F(RuntimeTest, BeforeStartIsToldOfEachStartTheWorkerTakesBeforeTheCellIsRead) {
  make_stand({true});
  std::vector<Plan> told;
  open_runtime(nullptr, [&](const Plan& plan) {
    told.push_back(plan);
    // 0.080 Ω is 80 mΩ. The start resistance checked below can only come out near 80 if the swap
    // happened before the start's readings.
    sims[0]->swap_cell(Cell{.internal_ohms = 0.080});
  });
  start_and_run(1);
  // The next line reads the first element, so the test must end here if nobody was told.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].position, 1);
  const std::optional<double> resistance = session(1)->ir_mohm();
  ASSERT_TRUE(resistance.has_value());
  EXPECT_NEAR(*resistance, 80.0, 1.0);

  EXPECT_NE(runtime->start(1, plan(1)), std::nullopt);  // running: refused, and nobody told
  EXPECT_EQ(told.size(), 1u);
}

// Position 3 is started first, so that its set-points are locked by the time the copy is made.
TEST_F(RuntimeTest, CopySettingsSkipsARunningPositionAndGivesTheOthersPositionOnesSetPoints) {
  make_stand({true, true, true});
  open_runtime();
  start_and_run(3);
  const Setpoints running_own = runtime->setpoints(3);
  ASSERT_EQ(runtime->set(1, Action::SET_CURRENT, 2.5), std::nullopt);
  ASSERT_EQ(runtime->set(1, Action::SET_CUTOFF, 3.1), std::nullopt);
  ASSERT_EQ(runtime->set(1, Action::SET_EXPECTED, 2.0), std::nullopt);

  // A running position does not refuse the whole copy. It is reported in skipped and the others
  // still receive the values.
  const StandRuntime::Copied result = runtime->copy_settings();
  EXPECT_EQ(result.refusal, std::nullopt);
  EXPECT_THAT(result.skipped, ElementsAre(3));
  const Setpoints copied{.current_a = 2.5, .cutoff_v = 3.1, .expected_ah = 2.0};
  EXPECT_EQ(runtime->setpoints(2), copied);
  EXPECT_EQ(runtime->setpoints(3), running_own);
  EXPECT_EQ(config->positions[1]->current_a, 2.5);                     // the copies are the positions' own
  EXPECT_EQ(config->positions[0]->current_a, CURRENT_LIMITS.initial);  // the source's, only on its start
  EXPECT_EQ(config->positions[2]->current_a, running_own.current_a);
}

// What is typed into a box: a value of the range is the set-point at once, anything else holds
// every start of the position and the copy from it, and never changes the set-point.
TEST_F(RuntimeTest, TypedTextThatIsNoValueHoldsTheStartsUntilTheBoxGetsAValue) {
  make_stand({true, true});
  open_runtime();
  ASSERT_TRUE(polls_until([&] { return all_ready(); }));
  // A decimal comma and the unit are accepted as typed.
  ASSERT_EQ(runtime->enter(1, Action::SET_CURRENT, "2,5 А"), std::nullopt);
  EXPECT_EQ(runtime->setpoints(1).current_a, 2.5);
  ASSERT_EQ(runtime->enter(1, Action::SET_CURRENT, "2"), std::nullopt);  // on the way to "25"
  ASSERT_EQ(runtime->enter(1, Action::SET_CURRENT, "25"), std::nullopt);
  // The valid 2 was taken on the way, while 25 is out of range and changes nothing. enter()
  // reports no refusal for it: the complaint is found through setpoint_problem.
  EXPECT_EQ(runtime->setpoints(1).current_a, 2.0);
  EXPECT_EQ(runtime->setpoint_problem(1, Action::SET_CURRENT), "струм від 0,1 до 20 А");
  EXPECT_EQ(runtime->setpoint_problem(1, Action::SET_CUTOFF), "");

  // Refused although the set-point itself is a valid 2.0 A, because the box shows something else
  // than what would be run.
  const std::optional<Refusal> refusal = runtime->start(1, plan(1));
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->title, "Неправильна уставка");
  EXPECT_EQ(refusal->text, "поле «струм» містить «25», а потрібно: струм від 0,1 до 20 А");
  // The copy is refused whole, with the position put before the same reason, and position 2 keeps
  // its initial current.
  const StandRuntime::Copied copied = runtime->copy_settings();
  ASSERT_TRUE(copied.refusal.has_value());
  EXPECT_EQ(copied.refusal->text, "позиція 1: " + refusal->text);
  EXPECT_EQ(runtime->setpoints(2).current_a, CURRENT_LIMITS.initial);
  EXPECT_EQ(session(1), nullptr);

  ASSERT_EQ(runtime->set(1, Action::SET_CURRENT, 1.5), std::nullopt);  // from elsewhere: replaces the text
  EXPECT_EQ(runtime->setpoint_problem(1, Action::SET_CURRENT), "");
  EXPECT_EQ(runtime->start(1, plan(1)), std::nullopt);
  ASSERT_TRUE(polls_until([&] { return running(1); }));
  EXPECT_EQ(session(1)->plan.current_a, 1.5);
}

// The clash is found from both sides, and each side is told the number of the other position.
TEST_F(RuntimeTest, OneCellOnTwoPositionsRefusesBothStartsAndARunningCellIsHeldToo) {
  make_stand({true, true, true});
  open_runtime();
  ASSERT_TRUE(polls_until([&] { return all_ready(); }));
  ASSERT_EQ(runtime->set_cell(1, "DUP-1"), std::nullopt);
  ASSERT_EQ(runtime->set_cell(2, "DUP-1"), std::nullopt);
  EXPECT_EQ(runtime->cell_elsewhere(1), 2);
  EXPECT_EQ(runtime->cell_elsewhere(2), 1);
  EXPECT_EQ(runtime->cell_elsewhere(3), std::nullopt);
  const std::optional<Refusal> refusal = runtime->start(2, plan(2));
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->title, "Один елемент на двох позиціях");
  EXPECT_EQ(refusal->text, "елемент DUP-1 уже на позиції 1");

  ASSERT_EQ(runtime->set_cell(2, "DUP-2"), std::nullopt);
  start_and_run(1);
  ASSERT_EQ(runtime->set_cell(3, "DUP-1"), std::nullopt);
  // Starting position 1 emptied its box, so this match has to come from the cell of the running
  // discharge, not from a typed id.
  EXPECT_EQ(runtime->cell_elsewhere(3), 1);
  EXPECT_NE(runtime->start(3, plan(3)), std::nullopt);
  runtime->stop(1);
  ASSERT_TRUE(polls_until([&] { return settled(1); }));
  EXPECT_EQ(runtime->cell_elsewhere(3), std::nullopt);  // a finished run holds its cell no more
}

// No load is needed for this: the set-points exist without one.
TEST_F(RuntimeTest, ConfiguredSetPointsOutsideTheLimitsAreShownAsTheCardKeepsThem) {
  make_stand({false});
  // These must be assigned before open_runtime. 25.0 is cut to the upper limit 20.0, 2.806 is
  // rounded to 2.81, and 0.01 is raised to 0.05.
  config->positions[0]->current_a = 25.0;
  config->positions[0]->cutoff_v = 2.806;
  config->positions[0]->expected_ah = 0.01;
  open_runtime();
  EXPECT_EQ(runtime->setpoints(1), (Setpoints{.current_a = 20.0, .cutoff_v = 2.81, .expected_ah = 0.05}));
}

// Only a stand whose every position has a simulated load counts as simulated.
TEST_F(RuntimeTest, TheModeFollowsTheLoads) {
  const struct {
    const char* name;
    std::vector<bool> loads;
    bool live;
    SupportMode mode;
  } rows[] = {
      {"all simulated", {true, true}, false, SupportMode::SIMULATION},
      {"one without a load", {true, false}, false, SupportMode::HARDWARE},
      {"live loads", {true}, true, SupportMode::HARDWARE},
      {"no positions", {}, false, SupportMode::HARDWARE},
  };
  for (const auto& row : rows) {
    // The rows share one fixture, and the positions of the previous row must go before new ones
    // are made.
    slots.clear();
    make_stand(row.loads, row.live);
    open_runtime();
    EXPECT_EQ(text(runtime->mode()), text(row.mode)) << row.name;
    const auto document = runtime->snapshot();
    EXPECT_EQ(document["mode"], text(row.mode)) << row.name;
    // Confirmation is asked for exactly when the mode is HARDWARE.
    EXPECT_EQ(document["confirm_required"], row.mode == SupportMode::HARDWARE) << row.name;
    close_stand();
  }
}

// ---- the close protocol -------------------------------------------------------------------

TEST_F(RuntimeTest, AStandWithEveryLoadOffAndNothingUnderWayIsSafeTheMomentTheCloseBegins) {
  make_stand({true, true, false});
  open_runtime();
  // The close must begin with nothing left to do. Otherwise a SAFE answer would depend on work
  // still going on.
  ASSERT_TRUE(polls_until([&] { return worker(1).ready() && worker(2).ready() && runtime->all_off_and_saved(); }));

  runtime->begin_close();
  // Asked at once, before either worker has taken another turn: no stop was sent to wait for.
  EXPECT_EQ(runtime->close_state(), CloseState::SAFE);
  // An idle worker shows that no OFF was queued for a load already confirmed off.
  EXPECT_FALSE(worker(1).busy());
  EXPECT_TRUE(worker(1).off_confirmed());
}

TEST_F(RuntimeTest, CloseStopsEveryDischargeAndEndsWithEveryLoadOffAndEveryResultSaved) {
  make_stand({true, true, false});
  open_runtime();
  start_and_run(1);
  EXPECT_EQ(runtime->close_state(), CloseState::OPEN);

  runtime->begin_close();
  EXPECT_TRUE(runtime->closing());
  EXPECT_EQ(runtime->refusal(Action::STOP, 1), STAND_UNAVAILABLE);  // nothing acts on a closing stand
  ASSERT_TRUE(polls_until([&] { return runtime->close_state() == CloseState::SAFE; }));
  EXPECT_TRUE(runtime->all_off_and_saved());
  EXPECT_EQ(session(1)->state(), State::STOPPED);
  // The note gives the close as the reason, not the operator, though both end in the STOPPED
  // state.
  EXPECT_EQ(storage->get_run(*session(1)->run()->id)->note.substr(0, STOPPED_AT_CLOSE.size()), STOPPED_AT_CLOSE);
  // Read from the simulated load itself, independently of what the runtime believes.
  EXPECT_FALSE(sims[0]->load_on);
  // Ending the close makes the stand usable again, and the state returns to OPEN instead of
  // staying SAFE.
  runtime->end_close();
  EXPECT_EQ(runtime->close_state(), CloseState::OPEN);
  EXPECT_FALSE(runtime->closing());
}

TEST_F(RuntimeTest, ALoadThatNeverConfirmsOffCallsForTheManualCheckOnlyAfterFiveSeconds) {
  make_stand({true, true});
  open_runtime();
  sims[1]->broken = true;
  // Waits until the first load is ready, so that the second one alone keeps the close from
  // finishing.
  ASSERT_TRUE(polls_until([&] { return worker(1).ready() && !worker(2).off_confirmed(); }));

  runtime->begin_close();
  const SteadyTime began = *runtime->closing_since();
  // The limit itself still counts as waiting. One millisecond more calls for the manual check.
  // Nothing is polled in between, so the clock alone makes the difference.
  monotonic.advance(StandRuntime::MANUAL_CHECK_AFTER);
  EXPECT_EQ(runtime->close_state(), CloseState::WAITING);
  monotonic.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(runtime->close_state(), CloseState::MANUAL_CHECK);
  // Asking for the state must not restart the count.
  EXPECT_EQ(runtime->closing_since(), began);
  EXPECT_FALSE(runtime->all_off_and_saved());
}

TEST_F(RuntimeTest, WhileTheCloseQuestionIsOpenNoActionPasses) {
  make_stand({true});
  open_runtime();
  ASSERT_TRUE(polls_until([&] { return all_ready(); }));
  runtime->set_close_question(true);
  // STOP is among them although the position is idle: the general refusal takes precedence over
  // the position's own rules.
  for (const Action action :
       {Action::START, Action::STOP, Action::SET_CURRENT, Action::SET_CUTOFF, Action::SET_EXPECTED}) {
    EXPECT_EQ(runtime->refusal(action, 1), STAND_UNAVAILABLE) << text(action);
  }
  EXPECT_EQ(runtime->close_state(), CloseState::OPEN);  // asked, not begun
  runtime->set_close_question(false);
  EXPECT_EQ(runtime->refusal(Action::START, 1), std::nullopt);
  EXPECT_EQ(runtime->refusal(Action::START, 2), STAND_UNAVAILABLE);  // no such position
}

}  // namespace
}  // namespace stand
