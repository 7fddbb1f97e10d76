// The plan, the start, stopping and finishing of a discharge session.

#include <gmock/gmock.h>

#include <functional>

#include "discharge/session_fixture.h"
#include "helpers/log_capture.h"
#include "helpers/write_lock.h"

namespace stand {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SessionFixture;
using ::testing::StartsWith;

// Checks the values a discharge is planned and reported with, then takes whole sessions from start
// to stored result on the fixture's simulated load. The fixture's tick moves the shared clock, by
// a second unless told otherwise, and then lets the session poll once, so elapsed time and charge
// follow from the number of ticks. Failures come from the fixture's ignore flags, scripted
// readings, a broken link or a closed or locked database. An ending has separate parts that can
// fail on their own: confirming OFF, saving the result and calling the finish handler, which waits
// for the save.
TEST(CellId, KeepsWhatAScannerOrAKeyboardMeantWithinSixtyFourCharacters) {
  // Each of these letters takes two bytes in UTF-8, so 70 of them are 140 bytes and the 64 that
  // are kept are 128. A limit counted in bytes would keep only 32.
  std::string letters_70;
  for (int i = 0; i < 70; ++i) letters_70 += "Ж";
  std::string letters_64;
  for (int i = 0; i < 64; ++i) letters_64 += "Ж";
  // The order of steps shows in "cut then trimmed": the first 64 characters are 63 letters and one
  // space, and that space is then removed, leaving 63. The control characters row is split into
  // several literals because a C or D directly after a \x escape would be read as another hex
  // digit.
  const struct {
    const char* name;
    std::string typed;
    std::string kept;
  } rows[] = {
      {"empty", "", ""},
      {"plain", "CELL-0042", "CELL-0042"},
      {"spaces around", "  18650-A7 \t", "18650-A7"},
      {"scanner's enter and tab", "\tLG-M50\r\n", "LG-M50"},
      {"controls inside",
       "AB\x01\x1b"
       "C\x7f"
       "D",
       "ABCD"},
      {"C1 control, Cyrillic kept", "Бат\xc2\x85рея", "Батрея"},
      {"cut by characters, never bytes", letters_70, letters_64},
      {"cut then trimmed", std::string(63, 'x') + "  yz", std::string(63, 'x')},
      {"only controls and spaces", " \x02 \x03 ", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(cell_id(row.typed), row.kept) << row.name;
}

// Goes through the limits of each field, values just outside them, and plans that break several
// rules at once, where the first rule checked decides the message.
TEST(Plan, ValidationChecksInOrderWithBoundsIncluded) {
  struct Row {
    const char* name;
    Plan plan;
    const char* error;  // nullptr: accepted
  };
  // Comparisons with NaN are false, so a check written as "too low or too high" would let it
  // through. These rows require it to be refused.
  const double nan = std::nan("");
  // At 1 A the timer is capacity * 78 minutes. 196.9 Ah gives 15358.2, rounded up to 15359, which
  // is 255 h 59 min and just fits; 197 Ah gives 15366, or 256 h 6 min. The suggested capacity is
  // rounded down and the suggested current up, so that following the advice works: 19.69 Ah at 0.1
  // A again needs 15359 minutes, and 100 Ah at 0.51 A needs 15295.
  const Row rows[] = {
      {"defaults", Plan{}, nullptr},
      {"lowest bounds", Plan{.current_a = 0.1, .cutoff_v = 0.5, .expected_ah = 0.01}, nullptr},
      {"highest bounds", Plan{.current_a = 20.0, .cutoff_v = 60.0, .expected_ah = 3.0}, nullptr},
      {"current too low", Plan{.current_a = 0.05}, "струм: 0,1..20 А"},
      {"current not a number", Plan{.current_a = nan}, "струм: 0,1..20 А"},
      {"current first", Plan{.current_a = 21.0, .cutoff_v = 70.0, .expected_ah = 0.0}, "струм: 0,1..20 А"},
      {"cutoff too high", Plan{.cutoff_v = 60.5}, "поріг: 0,5..60 В"},
      {"cutoff too low", Plan{.cutoff_v = 0.4}, "поріг: 0,5..60 В"},
      {"no capacity", Plan{.expected_ah = 0.0}, "очікувана ємність має бути додатною"},
      {"capacity not a number", Plan{.expected_ah = nan}, "очікувана ємність має бути додатною"},
      {"timer too long", Plan{.current_a = 0.1, .expected_ah = 100.0},
       "таймер приладу тримає щонайбільше 255 год 59 хв, а 100 Аг при 0.1 А із запасом потребують 1300 год 0 хв: "
       "зменште очікувану ємність до 19.69 Аг або збільште струм до 0.51 А"},
      {"longest timer", Plan{.current_a = 1.0, .expected_ah = 196.9}, nullptr},
      {"one minute too long", Plan{.current_a = 1.0, .expected_ah = 197.0},
       "таймер приладу тримає щонайбільше 255 год 59 хв, а 197 Аг при 1 А із запасом потребують 256 год 6 хв: "
       "зменште очікувану ємність до 196.91 Аг або збільште струм до 1.01 А"},
      {"the figures named are themselves accepted", Plan{.current_a = 0.1, .expected_ah = 19.69}, nullptr},
      {"and the current named too", Plan{.current_a = 0.51, .expected_ah = 100.0}, nullptr},
  };
  for (const Row& row : rows) {
    // Names the row in any failure below, including one reported from the catch block.
    SCOPED_TRACE(row.name);
    if (row.error == nullptr) {
      EXPECT_NO_THROW(row.plan.validate());
      continue;
    }
    try {
      row.plan.validate();
      // Reached only when validate() did not throw. An exception of another type is not caught
      // here and fails the test by itself.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // The whole text is compared, figures included, because it tells the operator which values
      // to change.
      EXPECT_STREQ(e.what(), row.error);
    }
  }
}

TEST(Plan, SafetyTimerIsTheExpectedTimeWithMarginRoundedUpAndAtLeastFiveMinutes) {
  struct Row {
    double expected_ah, current_a;
    int minutes;
  };
  // 3 Ah at 1 A is 3 * 60 * 1.3 = 234 minutes, and 0.2 Ah gives 15.6, rounded up to 16. 0.05 Ah at
  // 20 A would be 0.195 and is raised to 5. Zero current gives 0 instead of a division by zero.
  // The method does not cap its result: 15366 and 78000 are beyond what the load can hold, and
  // validate() is what refuses them.
  for (const Row& row : {Row{3.0, 1.0, 234}, Row{0.2, 1.0, 16}, Row{0.05, 20.0, 5}, Row{196.9, 1.0, 15359},
                         Row{197.0, 1.0, 15366}, Row{100.0, 0.1, 78000}, Row{3.0, 0.0, 0}}) {
    SCOPED_TRACE(::testing::PrintToString(row.expected_ah) + " Ah at " + ::testing::PrintToString(row.current_a));
    EXPECT_EQ((Plan{.current_a = row.current_a, .expected_ah = row.expected_ah}).timer_minutes(), row.minutes);
  }
}

TEST(Progress, LogTextOfElapsedTimeIsExactToTheMicrosecondWithDaysFirst) {
  using namespace std::chrono_literals;
  // A start time with its own fraction of a second, so that the second row subtracts two such
  // times and must still give exactly 33.006409 seconds.
  const auto start = std::chrono::system_clock::time_point(1'714'561'389s) + 250'113us;
  struct Row {
    WallDuration elapsed;
    const char* text;
  };
  // The fraction appears only when it is not zero, and then with six digits. 25 hours turn into "1
  // day, 1:00:00" and 49 hours into the plural "2 days".
  for (const Row& row : {Row{0s, "0:00:00"}, Row{(start + 33'006'409us) - start, "0:00:33.006409"},
                         Row{41min + 7s + 250'113us, "0:41:07.250113"}, Row{25h, "1 day, 1:00:00"},
                         Row{49h + 1us, "2 days, 1:00:00.000001"}}) {
    EXPECT_EQ(elapsed_log_text(row.elapsed), row.text);
  }
}

TEST(Progress, ElapsedTextCountsWholeSecondsWithUnwrappedHours) {
  struct Row {
    std::chrono::milliseconds elapsed;
    const char* text;
  };
  using namespace std::chrono_literals;
  // 59.9 seconds are cut to 59, not rounded to a minute. 3725 s is 1 h 2 min 5 s. 90000 s stays 25
  // hours here, where the log text would count a day. A negative time, as after the wall clock was
  // set back, is shown as zero.
  for (const Row& row : {Row{0ms, "0:00:00"}, Row{59900ms, "0:00:59"}, Row{3725s, "1:02:05"}, Row{90000s, "25:00:00"},
                         Row{-3s, "0:00:00"}}) {
    EXPECT_EQ(Progress{.elapsed = row.elapsed}.elapsed_text(), row.text);
  }
}

// The three endings count as finished. IDLE does not, although nothing is running then either.
TEST(State, TextsAndFinishedStates) {
  EXPECT_EQ(text(State::IDLE), "idle");
  EXPECT_EQ(text(State::RUNNING), "running");
  EXPECT_EQ(text(State::DONE), "done");
  EXPECT_EQ(text(State::STOPPED), "stopped");
  EXPECT_EQ(text(State::FAILED), "failed");
  EXPECT_FALSE(finished(State::IDLE));
  EXPECT_FALSE(finished(State::RUNNING));
  EXPECT_TRUE(finished(State::DONE) && finished(State::STOPPED) && finished(State::FAILED));
}

TEST(State, EveryStateWithARunMapsToTheOutcomeOfTheSameWord) {
  // IDLE is left out because a session that has not started has no run to give an outcome to.
  // Asking for one is an error, checked at the end.
  const std::pair<State, Outcome> rows[] = {{State::RUNNING, Outcome::RUNNING},
                                            {State::DONE, Outcome::DONE},
                                            {State::STOPPED, Outcome::STOPPED},
                                            {State::FAILED, Outcome::FAILED}};
  for (const auto& [state, outcome] : rows) {
    SCOPED_TRACE(text(state));
    EXPECT_EQ(outcome_of(state), outcome);
    // The two enumerations are separate types, so this keeps their words from drifting apart when
    // one of them is changed.
    EXPECT_EQ(text(outcome_of(state)), text(state));
  }
  EXPECT_THROW(outcome_of(State::IDLE), std::invalid_argument);
}

// Adds nothing but a suite name. GoogleTest builds the fixture anew for each test, so the clock,
// load and database start fresh.
class SessionStart : public SessionFixture {};

// Checks one start from both ends: the settings the simulated load took, and the record already in
// the database while the discharge is still running.
TEST_F(SessionStart, RecordsTheRunAndLeavesTheLoadOnWithEverySetPointTaken) {
  auto session = make_session(Plan{.operator_ = "Оксана",
                                   .stand = "2",
                                   .position = 3,
                                   .current_a = 1.5,
                                   .cutoff_v = 3.0,
                                   .expected_ah = 2.6,
                                   .note = "партія 7",
                                   .cell = " LG-M50\t"});
  const auto started = wall();
  session->start();

  EXPECT_EQ(session->state(), State::RUNNING);
  EXPECT_EQ(session->message(), "");
  // A load that is switched on has no confirmed OFF, whatever was confirmed before the switch-on.
  EXPECT_FALSE(session->off_confirmed());
  EXPECT_TRUE(sim().load_on);
  EXPECT_DOUBLE_EQ(sim().current_a, 1.5);
  EXPECT_NEAR(sim().cutoff_v, 3.0, 1e-6);
  EXPECT_EQ(sim().timer_minutes, 136);  // 2.6 Ah / 1.5 A * 60 * 1.3, rounded up
  EXPECT_EQ(sim().mode, LoadMode::CC);

  const auto stored = storage->recent_runs();
  ASSERT_EQ(stored.size(), 1u);
  const stand::Run& run = stored.front();
  EXPECT_EQ(run.id, session->run()->id);
  EXPECT_EQ(run.serial, "SIM-0001");
  EXPECT_EQ(run.stand, "2");
  EXPECT_EQ(run.position, 3);
  EXPECT_EQ(run.operator_, "Оксана");
  EXPECT_EQ(run.note, "партія 7");
  // The plan carried the id with a space before it and a tab after it, and the record holds the
  // cleaned form.
  EXPECT_EQ(run.cell, "LG-M50");
  EXPECT_EQ(run.expected_ah, 2.6);
  EXPECT_EQ(run.started_at, wall_clock::local_iso(started));
  EXPECT_DOUBLE_EQ(run.current_a, 1.5);
  EXPECT_DOUBLE_EQ(run.cutoff_v, 3.0);
  // The record is written at the start with this outcome and updated at the end.
  EXPECT_EQ(run.outcome, Outcome::RUNNING);
}

TEST_F(SessionStart, InvalidPlanTouchesNeitherTheLoadNorTheDatabase) {
  auto session = make_session(Plan{.current_a = 0.05});
  // A bad plan is the caller's error and has its own exception type. The session stays IDLE
  // instead of FAILED, and the finish handler is not called.
  EXPECT_THROW(session->start(), std::invalid_argument);
  EXPECT_EQ(session->state(), State::IDLE);
  // The fixture has already opened the device, so an empty list also shows that opening sends
  // nothing.
  EXPECT_TRUE(link->writes.empty());
  EXPECT_TRUE(storage->recent_runs().empty());
  EXPECT_EQ(finish_calls, 0);
}

struct StartFailure {
  const char* name;
  // Runs on the fixture before the session is made, so the fault is in place when the start
  // begins.
  std::function<void(SessionFixture&)> arrange;
  const char* message_start;  // the session's message and the raised text begin so
  bool run_stored;            // the run was recorded before the failure and is stored as failed
  // Whether the load is known to be off after the failed start. This is separate from the failure
  // itself and is false only for the load that ignores OFF.
  bool off_confirmed;
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class SessionStartFailure : public SessionFixture, public ::testing::WithParamInterface<StartFailure> {};

// A failed start reports in three ways that must agree: the exception, the session's message and,
// if the run was already recorded, the stored note.
TEST_P(SessionStartFailure, EndsFailedWithTheReasonAndNotifiesOnce) {
  const StartFailure& c = GetParam();
  c.arrange(*this);
  auto session = make_session();

  std::string raised;
  try {
    session->start();
    // FAIL returns from the test, so the checks below run only after a DeviceError was caught.
    FAIL() << "the start succeeded";
  } catch (const DeviceError& e) {
    raised = e.what();
  }
  EXPECT_THAT(raised, StartsWith(c.message_start));
  EXPECT_EQ(raised, session->message());
  EXPECT_EQ(session->state(), State::FAILED);
  EXPECT_EQ(session->off_confirmed(), c.off_confirmed);
  // Holds even when the database refused the run: with no record made there is no result to wait
  // for.
  EXPECT_FALSE(session->pending_save());
  // The handler is called even when no run was stored, since the session has ended all the same.
  EXPECT_EQ(finish_calls, 1);

  // Opened anew because one of the cases closes the fixture's storage, and the file has to be read
  // in that case too.
  Storage reopened(database_path);
  const auto runs = reopened.recent_runs();
  if (!c.run_stored) {
    EXPECT_TRUE(runs.empty());
    return;
  }
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].outcome, Outcome::FAILED);
  EXPECT_THAT(runs[0].note, StartsWith("не вдалося почати: "));
  EXPECT_TRUE(runs[0].finished_at.has_value());
}

// The point of failure decides what is stored. The voltage check, the first OFF and the recording
// come before a run exists; a missing ON and a refused current come after it, so those leave a
// failed run. In the first case the cell stands at exactly 2.8 V, the default cutoff, and being
// equal is already too low.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionStartFailure,
    ::testing::Values(
        StartFailure{"cell_exactly_at_cutoff",
                     [](SessionFixture& f) { f.sim().cell = Cell{.full_volts = 2.8, .empty_volts = 2.8}; },
                     "не вдалося почати: напруга елемента вже нижча або дорівнює порогу", false, true},
        StartFailure{"load_that_stays_on",
                     [](SessionFixture& f) {
                       // The load has to be on already, with OFF ignored as well. If it were off
                       // from the start, the OFF check would find nothing wrong.
                       f.sim().load_on = true;
                       f.ignore_off = true;
                     },
                     "не вдалося почати: прилад не підтвердив OFF: прапорець 1, стан 0x00a0, струм 20.000 А; "
                     "OFF НЕ ПІДТВЕРДЖЕНО. Відключіть навантаження вручну. прилад не підтвердив OFF",
                     false, false},
        StartFailure{"database_refuses_the_run", [](SessionFixture& f) { f.storage->close(); },
                     "не вдалося почати: ", false, true},
        StartFailure{"load_never_confirms_on", [](SessionFixture& f) { f.ignore_on = true; },
                     "не вдалося почати: прилад не підтвердив ON: прапорець 0, стан 0x0020, струм 0.000 А", true, true},
        StartFailure{"current_not_taken", [](SessionFixture& f) { f.ignore_set_current = true; },
                     "не вдалося почати: DL24 (SIM-0001): струм не прийнявся, просили 1, у приладі 20", true, true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(SessionStart, FailureBeforeTheStartTimeLeavesElapsedAtZero) {
  // A cell at 2.0 V is below the default cutoff of 2.8 V, so the start fails before a start time
  // is taken.
  sim().cell = Cell{.full_volts = 2.0, .empty_volts = 2.0};
  auto session = make_session();
  EXPECT_THROW(session->start(), DeviceError);
  // If elapsed time were counted from an unset start time, it would be far from zero by now.
  time.advance(std::chrono::seconds(100));
  EXPECT_EQ(session->elapsed(), WallDuration::zero());
  EXPECT_EQ(session->progress().elapsed_text(), "0:00:00");
}

// A repeated start during a run is harmless and silent. After the end it is an error, because a
// session stands for one run.
TEST_F(SessionStart, RunningSessionIgnoresASecondStartAndAFinishedOneRefusesIt) {
  auto session = started_session();
  const auto writes = link->writes.size();
  session->start();
  // The number of commands sent is unchanged, so the second start did not set or switch anything
  // on the load.
  EXPECT_EQ(link->writes.size(), writes);
  EXPECT_EQ(session->state(), State::RUNNING);

  session->stop();
  try {
    session->start();
    FAIL() << "a finished session started again";
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "для нового тесту потрібна нова сесія");
  }
  // The refused start must not turn a properly stopped session into a failed one.
  EXPECT_EQ(session->state(), State::STOPPED);
}

TEST_F(SessionStart, CounterZeroedAtSwitchOnIsTakenAsTheNewBaselineSilently) {
  // Charge left on the load's counters from earlier use, the same figures as in the first scripted
  // reading.
  sim().charge_ah = 0.5;
  sim().energy_wh = 1.8;
  auto session = make_session();
  // The load shows its old counters while OFF and zeros them when switched on.
  readings = {Telemetry{.volts = 4.0, .energy_wh = 1.8, .charge_ah = 0.5, .state = protocol::STATE_IDLE},
              loaded(3.9, 0.0, 0.0)};
  session->start();
  EXPECT_EQ(session->state(), State::RUNNING);
  EXPECT_EQ(session->message(), "");
  readings = {loaded(3.9, 0.010, 0.039)};
  tick(*session);
  // Counted from the zero seen after the switch-on. With the older 0.5 Ah as the baseline, this
  // would be 0.010 - 0.5, a negative charge.
  EXPECT_NEAR(session->capacity_ah(), 0.010, 1e-9);
  EXPECT_NEAR(session->energy_wh(), 0.039, 1e-9);
  session->stop();
  // A reset that belongs to the switch-on is normal and must not be noted in the result as one
  // that happened during the discharge.
  EXPECT_THAT(session->run()->note, Not(HasSubstr("обнуляли")));
}

class SessionFinish : public SessionFixture {};

// Follows an ordinary stop through its parts: OFF confirmed on the load, the result saved, the
// handler called once, and nothing more done afterwards.
TEST_F(SessionFinish, OperatorStopStoresTheResultAndNotifiesOnce) {
  auto session = started_session();
  for (int i = 0; i < 10; ++i) tick(*session);
  session->stop();

  EXPECT_EQ(session->state(), State::STOPPED);
  EXPECT_TRUE(session->off_confirmed());
  EXPECT_FALSE(sim().load_on);
  EXPECT_EQ(session->message(), "зупинив оператор");
  EXPECT_FALSE(session->pending_save());
  EXPECT_EQ(finish_calls, 1);

  // The run and its id are both optional. They exist here because the session has storage and was
  // started.
  const stand::Run stored = *storage->get_run(*session->run()->id);
  EXPECT_EQ(stored.outcome, Outcome::STOPPED);
  EXPECT_EQ(stored.note, "зупинив оператор");
  EXPECT_TRUE(stored.finished_at.has_value());
  EXPECT_EQ(session->run()->finished_at, stored.finished_at);  // re-read after the save
  // Ten ticks are 10 seconds at 1 A, which is 10/3600 or about 0.00278 Ah. The tolerance of 1e-5
  // Ah corresponds to 0.036 seconds of that current.
  EXPECT_NEAR(stored.capacity_ah, 10.0 / 3600.0, 1e-5);
  EXPECT_GT(stored.energy_wh, 0.0);
  EXPECT_EQ(session->progress().elapsed_text(), "0:00:10");

  // Called on the session directly, without moving the clock. Neither call may save or notify
  // again.
  session->tick();
  session->stop();
  EXPECT_EQ(finish_calls, 1);
}

TEST_F(SessionFinish, StopOfANeverStartedSessionConfirmsOffAndStoresNothing) {
  // On although no session has started it, which is why a stop has to send OFF without asking
  // whether a run exists.
  sim().load_on = true;
  auto session = make_session();
  session->stop();
  EXPECT_TRUE(session->off_confirmed());
  EXPECT_FALSE(sim().load_on);
  // Stopping does not make it a finished session: there was no run to end, so nothing is stored or
  // announced.
  EXPECT_EQ(session->state(), State::IDLE);
  EXPECT_TRUE(storage->recent_runs().empty());
  EXPECT_EQ(finish_calls, 0);
}

TEST_F(SessionFinish, UnconfirmedFinalOffFailsTheRunAndALateConfirmationOnlyChangesTheMessage) {
  testing::LogCapture log(spdlog::level::info);
  auto session = started_session();
  // Set only after the start, because a start needs a confirmed OFF before it goes on.
  ignore_off = true;
  for (int i = 0; i < 20; ++i) tick(*session);  // long enough for the counter to agree with the integral
  const double charge = sim().charge_ah;
  // Three readings below the 2.8 V cutoff. The charge grows by 1/3600 Ah each time, which is one
  // second at 1 A, so the counter keeps agreeing with the measured current while the voltage ends
  // the run.
  readings = {loaded(2.79, charge + 1 / 3600.0), loaded(2.78, charge + 2 / 3600.0), loaded(2.77, charge + 3 / 3600.0)};
  for (int i = 0; i < 3; ++i) tick(*session);

  // The cell did reach the cutoff, but a run whose load may still be on does not count as DONE.
  EXPECT_EQ(session->state(), State::FAILED);
  EXPECT_FALSE(session->off_confirmed());
  // The message carries the instruction and the load's last answer for the operator. The stored
  // note checked below is shorter and omits both.
  EXPECT_EQ(session->message(),
            "елемент дорозрядився до порога; OFF НЕ ПІДТВЕРДЖЕНО. Відключіть навантаження вручну. "
            "прилад не підтвердив OFF: прапорець 1, стан 0x00a0, струм 1.000 А");
  const stand::Run stored = *storage->get_run(*session->run()->id);
  EXPECT_EQ(stored.outcome, Outcome::FAILED);
  EXPECT_EQ(stored.note, "елемент дорозрядився до порога; OFF не підтверджено");
  EXPECT_EQ(finish_calls, 1);

  ignore_off = false;
  // The session is finished, yet its ticks go on trying to switch the load off, and this one
  // succeeds.
  tick(*session);
  EXPECT_TRUE(session->off_confirmed());
  // The late OFF does not repair the run, because the cell went on discharging past the cutoff.
  // The message therefore asks for the test to be repeated.
  EXPECT_EQ(session->state(), State::FAILED);
  EXPECT_EQ(session->message(),
            "елемент дорозрядився до порога; навантаження вимкнулося із запізненням, тест "
            "потрібно повторити");
  // One failed attempt shows that the ending came with the third low reading. An earlier ending
  // would have left more attempts behind it.
  EXPECT_THAT(log.messages(), Contains("WARNING DL24 (SIM-0001): OFF підтверджено після 1 невдалих спроб"));
  // The record was final when it was saved. A late confirmation changes the live message and
  // leaves the note alone.
  EXPECT_EQ(storage->get_run(*session->run()->id)->note, stored.note);
  EXPECT_EQ(finish_calls, 1);
}

TEST_F(SessionFinish, UnconfirmedOffIsLoggedAtTheFirstAndEveryTenthFailure) {
  auto session = started_session();
  ignore_off = true;
  // Capturing starts after the session is running, so lines from the start cannot be counted.
  testing::LogCapture log(spdlog::level::info);
  session->stop();
  // The stop makes the first attempt and each tick one more, 25 in all.
  for (int i = 0; i < 24; ++i) tick(*session);

  int errors = 0;
  for (const auto& line : log.messages()) {
    if (line.starts_with("ERROR DL24 (SIM-0001): зупинив оператор; OFF НЕ ПІДТВЕРДЖЕНО.")) ++errors;
  }
  EXPECT_EQ(errors, 3);  // attempts 1, 11 and 21 of 25
}

// The discharge ends at once even when its record cannot be written. What waits is the save, and
// the finish handler with it.
TEST_F(SessionFinish, ResultWaitsInMemoryWhileTheDatabaseRefusesItAndIsSavedOnRecovery) {
  auto session = started_session();
  tick(*session);
  {
    // Taken after the start has recorded the run, so it is the final update that meets the lock.
    testing::WriteLock other(database_path);
    session->stop();
    EXPECT_TRUE(session->pending_save());
    // The handler has to wait: a listener that read the database now would still find the run
    // unfinished.
    EXPECT_EQ(finish_calls, 0);
    EXPECT_THAT(session->message(), StartsWith("зупинив оператор"));
    EXPECT_THAT(session->message(), HasSubstr("; результат очікує локального запису: database is locked"));
    // Each tick tries the save again, and a further failure must keep the result and not drop it.
    tick(*session);
    EXPECT_TRUE(session->pending_save());
    other.release();
  }
  // The first tick after the lock is gone writes the result, without another stop.
  tick(*session);
  EXPECT_FALSE(session->pending_save());
  EXPECT_EQ(finish_calls, 1);
  EXPECT_EQ(storage->get_run(*session->run()->id)->outcome, Outcome::STOPPED);
}

struct Ending {
  const char* name;
  // Brings a running session to its end. It receives the fixture too, since some endings need to
  // break the link or lock the database.
  std::function<void(SessionFixture&, DischargeSession&)> end;
  Outcome outcome;

  friend void PrintTo(const Ending& row, std::ostream* out) { *out << row.name; }
};

class FinalSample : public SessionFixture, public ::testing::WithParamInterface<Ending> {};

// Whatever ends the run, its last sample must carry the same figures as the result. A reading
// already stored by a tick must not be written again just to achieve that.
TEST_P(FinalSample, TheLastStoredSampleIsTheRunsResultAndNoReadingIsStoredTwice) {
  sim().cell.capacity_ah = 0.05;  // at 1 A the cell reaches 2.8 V in about two and a half minutes
  auto session = started_session();
  GetParam().end(*this, *session);
  ASSERT_TRUE(finished(session->state()));
  ASSERT_FALSE(session->pending_save());

  const stand::Run stored = *storage->get_run(*session->run()->id);
  EXPECT_EQ(stored.outcome, GetParam().outcome);
  const auto samples = storage->samples_of(*stored.id);
  // Guards the call to back() below, which is undefined for an empty list.
  ASSERT_FALSE(samples.empty());
  const Sample& last = samples.back().values;
  // Compared exactly, with no tolerance: the sample and the result have to come from one reading,
  // not from two taken close together.
  EXPECT_EQ(last.ah, stored.capacity_ah);
  EXPECT_EQ(last.wh, stored.energy_wh);
  EXPECT_EQ(last.volts, stored.last_volts);
  EXPECT_GT(stored.capacity_ah, 0.0);
  // Starts at the second sample and compares it with its predecessor. All values of a sample are
  // compared, so two samples may share a voltage as long as something else has moved on.
  for (std::size_t i = 1; i < samples.size(); ++i) {
    EXPECT_NE(samples[i].values, samples[i - 1].values) << "samples " << i - 1 << " and " << i << " are one reading";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, FinalSample,
    ::testing::Values(Ending{"AtTheCutoff", [](SessionFixture& f, DischargeSession& s) { f.tick_until_finished(s); },
                             Outcome::DONE},
                      Ending{"StoppedByTheOperator",
                             [](SessionFixture& f, DischargeSession& s) {
                               for (int i = 0; i < 40; ++i) f.tick(s);
                               s.stop();
                             },
                             Outcome::STOPPED},
                      // The load is gone: no OFF reading follows, and the last reading was stored by its tick.
                      Ending{"LinkLostRightAfterASample",
                             [](SessionFixture& f, DischargeSession& s) {
                               f.tick(s);
                               f.sim().broken = true;
                               // This tick is the one that finds the link gone and fails the run.
                               f.tick(s);
                             },
                             Outcome::FAILED},
                      Ending{"ResultThatWaitedForTheDatabase",
                             [](SessionFixture& f, DischargeSession& s) {
                               f.tick(s);
                               {
                                 testing::WriteLock other(f.database_path);
                                 s.stop();
                                 // A retry while the lock is still held, to show that a failed
                                 // attempt leaves no extra sample behind.
                                 f.tick(s);
                               }
                               // The lock was released at the end of the block above, so the save
                               // can succeed now. The ticks left over check that a saved result
                               // adds no further samples.
                               for (int i = 0; i < 3; ++i) f.tick(s);
                             },
                             Outcome::STOPPED}),
    [](const auto& row) { return std::string(row.param.name); });

// The final sample and the result are written separately, and the result matters more: losing the
// sample is logged, and the run is still saved as stopped.
TEST_F(SessionFinish, ARefusedFinalSampleDoesNotCostTheResult) {
  auto session = started_session();
  for (int i = 0; i < 10; ++i) tick(*session);
  const auto samples_before = storage->samples_of(*session->run()->id);
  {
    SQLite::Database other(database_path.string(), SQLite::OPEN_READWRITE);
    // The trigger is stored in the database file, so it also applies to the session's own
    // connection. It refuses inserts into samples only, and the update of the run still passes.
    other.exec(
        "CREATE TRIGGER refuse_samples BEFORE INSERT ON samples BEGIN SELECT RAISE(FAIL, 'disk I/O error'); END");
  }
  testing::LogCapture log;
  session->stop();
  // The refused sample does not count as a refused result, so nothing is left waiting and the
  // handler is called at once.
  EXPECT_FALSE(session->pending_save());
  EXPECT_EQ(session->message(), "зупинив оператор");
  EXPECT_EQ(finish_calls, 1);
  const stand::Run stored = *storage->get_run(*session->run()->id);
  EXPECT_EQ(stored.outcome, Outcome::STOPPED);
  EXPECT_NEAR(stored.capacity_ah, 10.0 / 3600.0, 1e-5);
  // The number of samples is the one from before the stop, which confirms that the trigger did
  // refuse the last one.
  EXPECT_EQ(storage->samples_of(*stored.id).size(), samples_before.size());
  EXPECT_THAT(log.messages(), Contains(HasSubstr("ERROR DL24 (SIM-0001): останній вимір тесту не записано")));
}

TEST_F(SessionFinish, AFailingFinishHandlerIsLoggedAndNotCalledAgain) {
  int calls = 0;
  // Built directly, because make_session installs a handler that counts calls and this one has to
  // throw.
  auto session = std::make_shared<DischargeSession>(
      device, Plan{}, storage,
      [&](DischargeSession&) {
        // Counted before the throw, so a second call would show even though it fails too.
        ++calls;
        throw std::runtime_error("вікно вже закрито");
      },
      [this] { return wall(); });
  session->start();
  testing::LogCapture log;
  session->stop();
  // Another turn after the failure. The handler counts as called although it threw, so it must not
  // be tried again.
  session->tick();
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(log.messages(), Contains(HasSubstr("ERROR не вдалося повідомити про завершення")));
  // The result is saved before the handler is called, so an exception there cannot cost the
  // record.
  EXPECT_EQ(storage->get_run(*session->run()->id)->outcome, Outcome::STOPPED);
}

TEST_F(SessionFinish, WithoutStorageTheResultIsDroppedAndStillNotified) {
  // Passes a null storage to the session. The fixture's own database still exists, which lets the
  // last check show that it was not used.
  auto session = make_session(Plan{}, false);
  session->start();
  tick(*session);
  session->stop();
  EXPECT_FALSE(session->pending_save());
  // With no storage there is no record of a run at all, even after a complete discharge.
  EXPECT_FALSE(session->run().has_value());
  // Nothing has to be saved first, so the notification follows the stop directly.
  EXPECT_EQ(finish_calls, 1);
  EXPECT_TRUE(storage->recent_runs().empty());
}

}  // namespace
}  // namespace stand
