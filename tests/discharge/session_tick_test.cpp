// Supervision of a running discharge, one tick at a time.

#include <gmock/gmock.h>

#include "discharge/session_fixture.h"
#include "helpers/log_capture.h"
#include "helpers/write_lock.h"

namespace stand {
namespace {

using namespace std::chrono_literals;

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::SessionFixture;

// The charge in Ah that 1 A draws in one second, about 0.000278. Scripted readings rise by it so
// that their counter agrees with their current from tick to tick.
constexpr double AH_PER_SECOND_AT_1A = 1.0 / 3600.0;

// Tests feed the session in two ways. Readings put in `readings` are what the coming ticks
// measure, one for each tick; otherwise the ticks measure the simulated load, which a test alters
// through sim(). A tick moves the clock one second unless a gap is given, so counts of ticks below
// can be read as seconds.
class SessionTick : public SessionFixture {};

TEST_F(SessionTick, CutoffEndsTheTestOnTheThirdLoadedReadingInARow) {
  struct Row {
    const char* name;
    std::vector<std::pair<double, bool>> volts_and_current;  // per reading
    int done_at;                                             // 1-based reading that ends the test; 0: none does
  };
  // With the cutoff at 2.8 V, 2.80 itself counts, so the first row ends on 2.78, the third low
  // reading. A reading of 2.81 starts the count again, leaving readings 3 to 5 to end the second
  // row. In the last row the reading without current also clears the count: two loaded ones follow
  // it, one too few. Were it merely skipped, the fourth reading would end the test.
  const Row rows[] = {
      {"three in a row", {{2.85, true}, {2.79, true}, {2.80, true}, {2.78, true}}, 4},
      {"interrupted by a reading above", {{2.79, true}, {2.81, true}, {2.79, true}, {2.78, true}, {2.77, true}}, 5},
      {"interrupted by a reading without current", {{2.79, true}, {2.79, false}, {2.79, true}, {2.79, true}}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto session = started_session();
    double charge = 0.0;
    int done_at = 0;
    for (std::size_t i = 0; i < row.volts_and_current.size() && done_at == 0; ++i) {
      const auto [volts, current] = row.volts_and_current[i];
      // The counter stands still on a reading without current, as it would on a real load.
      charge += current ? AH_PER_SECOND_AT_1A : 0.0;
      Telemetry reading = loaded(volts, charge);
      if (!current) reading.amps = 0.0, reading.state = protocol::STATE_IDLE;
      readings = {reading};
      tick(*session);
      if (finished(session->state())) done_at = static_cast<int>(i) + 1;
    }
    EXPECT_EQ(done_at, row.done_at);
    if (row.done_at != 0) {
      EXPECT_EQ(session->state(), State::DONE);
      EXPECT_EQ(session->message(), "елемент дорозрядився до порога");
      EXPECT_EQ(storage->get_run(*session->run()->id)->outcome, Outcome::DONE);
    }
    session->stop();
    // The next row counts charge from 0.0 again, so the counter that its session starts from must
    // be zero as well.
    sim().charge_ah = 0.0;
  }
}

// One failed measurement is enough to fail the test, but ticking must go on afterwards: the load
// may still be on, and it is the later ticks that get OFF through to it.
TEST_F(SessionTick, FirstFailedMeasurementFailsTheTestAndTheLinkErrorStandsUntilOffIsConfirmed) {
  auto session = started_session();
  tick(*session);
  testing::LogCapture log(spdlog::level::info);
  sim().broken = true;
  tick(*session);

  EXPECT_EQ(session->state(), State::FAILED);
  EXPECT_TRUE(session->link_error());
  EXPECT_FALSE(session->off_confirmed());
  EXPECT_THAT(log.messages(), Contains("WARNING DL24 (SIM-0001): Прилад зник зі шини"));
  const stand::Run stored = *storage->get_run(*session->run()->id);
  EXPECT_EQ(stored.outcome, Outcome::FAILED);
  EXPECT_THAT(stored.note, ::testing::StartsWith("втрачено звʼязок: Прилад зник зі шини; OFF не підтверджено"));

  // The link is still broken here, so the error has to stay. Once it is mended, a single tick both
  // confirms OFF and clears the error.
  tick(*session);
  EXPECT_TRUE(session->link_error());
  sim().broken = false;
  tick(*session);
  EXPECT_FALSE(session->link_error());
  EXPECT_TRUE(session->off_confirmed());
  EXPECT_FALSE(sim().load_on);
}

TEST_F(SessionTick, CounterRiseIsJudgedAgainstTheLargestCurrentOverTheGap) {
  struct Row {
    const char* name;
    std::chrono::seconds gap;
    double from_ah, to_ah;
    const char* reason;  // nullptr: the test goes on
  };
  // The allowed rise is not a plain rate. 0.020 Ah in 1 s averages 72 A and passes, while 0.090 Ah
  // in 10 s averages 32.4 A and fails, so short gaps get extra allowance. A fall is judged by
  // where it lands: 0.900 is neither zero nor near the old value, hence a failure, while a drop of
  // 0.0005 is passed over.
  const Row rows[] = {
      {"1 s, rise of 0.020", 1s, 1.000, 1.020, nullptr},
      {"1 s, rise of 0.030", 1s, 1.000, 1.030,
       "лічильник приладу стрибнув угору; результат не записано, повторіть тест"},
      {"5 s, rise of 0.040", 5s, 1.000, 1.040, nullptr},
      {"10 s, rise of 0.090", 10s, 1.000, 1.090,
       "лічильник приладу стрибнув угору; результат не записано, повторіть тест"},
      {"fall not to zero", 1s, 1.750, 0.900,
       "лічильник приладу зменшився, але не до нуля; результат не записано, повторіть тест"},
      {"small fall ignored", 1s, 1.7500, 1.7495, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Must be set before the start, because the session measures capacity from the counter value
    // it finds then.
    sim().charge_ah = row.from_ah;
    auto session = started_session();
    readings = {loaded(3.7, row.from_ah)};
    tick(*session);
    readings = {loaded(3.7, row.to_ah)};
    tick(*session, row.gap);
    if (row.reason == nullptr) {
      EXPECT_EQ(session->state(), State::RUNNING);
      // The ignored fall from 1.7500 to 1.7495 has to leave the capacity at 0, not at -0.0005.
      EXPECT_NEAR(session->capacity_ah(), std::max(0.0, row.to_ah - row.from_ah), 1e-9);
    } else {
      EXPECT_EQ(session->state(), State::FAILED);
      EXPECT_EQ(session->message(), row.reason);
      EXPECT_THAT(storage->get_run(*session->run()->id)->note, ::testing::StartsWith(row.reason));
    }
    session->stop();
  }
}

// After a reset the capacity gathered so far is kept and the new count is added to it. A counter
// that reads exactly zero says nothing about the last second, so that step is worked out from
// current and time; one that already reads 0.0008 supplies the step itself.
TEST_F(SessionTick, CounterResetIsCarriedAsInTheWorkedExample) {
  for (const double reset_reading : {0.0, 0.0008}) {
    SCOPED_TRACE(reset_reading);
    // Starting from counters that are not zero shows that the base is subtracted: 1.750 - 0.250
    // gives 1.500 Ah and 6.300 - 0.900 gives 5.400 Wh.
    sim().charge_ah = 0.250;
    sim().energy_wh = 0.900;
    auto session = started_session();
    readings = {loaded(3.7, 1.750, 6.300, 2.0)};
    tick(*session, 200s);  // a long gap, so that 1.5 Ah is no jump
    ASSERT_EQ(session->state(), State::RUNNING);
    ASSERT_NEAR(session->capacity_ah(), 1.500, 1e-9);
    ASSERT_NEAR(session->energy_wh(), 5.400, 1e-9);

    testing::LogCapture log(spdlog::level::info);
    readings = {loaded(3.6, reset_reading, 0.0, 2.0)};
    tick(*session, 1s);
    EXPECT_EQ(session->state(), State::RUNNING);
    EXPECT_EQ(session->message(), "лічильник на приладі обнулили; програма рахує ємність далі");
    EXPECT_THAT(log.messages(),
                Contains("WARNING DL24 (SIM-0001): лічильник на приладі обнулили; програма рахує ємність далі"));
    // 2 A for the 1 s gap, about 0.000556 Ah; at 3.6 V that is 0.002 Wh.
    const double step_ah = 2.0 * 1.0 / 3600.0;
    if (reset_reading == 0.0) {
      EXPECT_NEAR(session->capacity_ah(), 1.500 + step_ah, 1e-9);      // 1.500556
      EXPECT_NEAR(session->energy_wh(), 5.400 + 3.6 * step_ah, 1e-9);  // 5.402
      // The counter now runs from zero, so its 0.000556 comes on top of the calculated step:
      // 1.500556 + 0.000556 is about 1.501111. Nothing is lost or counted twice.
      readings = {loaded(3.6, 0.000556, 0.002, 2.0)};
      tick(*session, 1s);
      EXPECT_NEAR(session->capacity_ah(), 1.501111, 1e-6);
    } else {
      EXPECT_NEAR(session->capacity_ah(), 1.5008, 1e-9);
    }
    session->stop();
    EXPECT_THAT(session->run()->note,
                HasSubstr("; лічильник на приладі обнуляли посеред тесту (разів: 1), ємність дораховано"));
  }
}

// The stored note begins with the reason for the end, then lists counter resets and set-point
// changes in that order, each with its count.
TEST_F(SessionTick, NoteNamesEveryInterventionAtTheButtons) {
  auto session = started_session();
  // Five seconds at 1 A bring the counter to about 0.0014 Ah. After a single tick it would hold
  // less than 0.0005 Ah, a fall small enough to be ignored rather than taken for a reset.
  for (int i = 0; i < 5; ++i) tick(*session);
  sim().charge_ah = 0.0;  // counter reset at the buttons
  sim().energy_wh = 0.0;
  tick(*session);
  sim().current_a = 1.5;  // current changed at the buttons
  // Set points are compared every three seconds, so three ticks are sure to include one
  // comparison.
  for (int i = 0; i < 3; ++i) tick(*session);
  EXPECT_DOUBLE_EQ(sim().current_a, 1.0);
  sim().cell.charge_left_ah = 0.3;  // nearly empty: well under the cutoff with current flowing
  tick_until_finished(*session, 10);

  EXPECT_EQ(session->state(), State::DONE);
  EXPECT_EQ(storage->get_run(*session->run()->id)->note,
            "елемент дорозрядився до порога; лічильник на приладі обнуляли посеред тесту (разів: 1), ємність "
            "дораховано; уставки міняли кнопками на приладі (разів: 1), програма повертала свої");
}

// The load is switched back on once per test, not once per incident. The second switch-off fails
// the test even though a normal tick lies between the two.
TEST_F(SessionTick, LoadSwitchedOffAtItsButtonIsSwitchedBackOnOnceThenTheTestFails) {
  testing::LogCapture log(spdlog::level::info);
  auto session = started_session();
  tick(*session);
  sim().load_on = false;
  // Changed while the load is off, and before the three-second check is due. The current must
  // therefore be put back as part of switching on again, or the cell would be loaded with 5 A.
  sim().current_a = 5.0;
  tick(*session);

  EXPECT_EQ(session->state(), State::RUNNING);
  EXPECT_TRUE(sim().load_on);
  EXPECT_DOUBLE_EQ(sim().current_a, 1.0);
  EXPECT_EQ(session->message(),
            "навантаження вимкнули на приладі; програма ввімкнула його назад, наступне вимкнення зупинить тест");
  // A pattern is needed because the microseconds and the voltage vary. The 5 A in it shows that
  // the settings are logged as found, before they are restored.
  EXPECT_THAT(log.messages(),
              Contains(MatchesRegex("WARNING DL24 \\(SIM-0001\\): прилад сам вимкнув навантаження через "
                                    "0:00:02\\.[0-9]{6} після пуску; режим 0, струм 5 А, поріг 2\\.8 В, таймер 3:54; "
                                    "4\\.1[0-9]{2} В, стан 0x0020; кадр aa0501[0-9a-f]{122}")));

  tick(*session);
  sim().load_on = false;
  tick(*session);
  EXPECT_EQ(session->state(), State::FAILED);
  EXPECT_EQ(session->message(), "прилад вимкнувся до відсічки вдруге за тест: ручне вимкнення, таймер або захист");
  EXPECT_THAT(storage->get_run(*session->run()->id)->note,
              HasSubstr("; навантаження вимикали на приладі, програма вмикала його назад"));
}

// What decides is the last voltage under load, not the 3.2 V to which the cell recovers once the
// current stops. 2.88 is 0.08 V above the cutoff and counts as discharged; 2.91 is 0.11 V above,
// so the load is switched back on and the test goes on.
TEST_F(SessionTick, LoadThatCutsOffNearTheCutoffEndsTheTestAsDone) {
  struct Row {
    double last_loaded_volts;
    State state;
  };
  for (const Row& row : {Row{2.88, State::DONE}, Row{2.91, State::RUNNING}}) {
    SCOPED_TRACE(row.last_loaded_volts);
    auto session = started_session();
    readings = {loaded(row.last_loaded_volts, AH_PER_SECOND_AT_1A), switched_off(3.2, 2 * AH_PER_SECOND_AT_1A)};
    tick(*session);
    tick(*session);
    EXPECT_EQ(session->state(), row.state);
    if (row.state == State::DONE) {
      EXPECT_EQ(session->message(), "елемент дорозрядився до порога; навантаження вимкнув сам прилад");
    }
    session->stop();
    sim().charge_ah = 0.0;
  }
}

TEST_F(SessionTick, FailedSwitchBackOnFailsTheTest) {
  auto session = started_session();
  tick(*session);
  sim().load_on = false;
  // Set after the start, which itself needs a confirmed ON.
  ignore_on = true;
  tick(*session);
  EXPECT_EQ(session->state(), State::FAILED);
  EXPECT_THAT(session->message(),
              ::testing::StartsWith("навантаження вимкнули на приладі, увімкнути назад не вдалося: прилад не "
                                    "підтвердив ON"));
}

TEST_F(SessionTick, SetPointsAreCheckedEveryThreeSecondsAndRestoredOncePerCheck) {
  testing::LogCapture log(spdlog::level::info);
  auto session = started_session();
  // Starting the session already writes and reads settings, so the counts are compared with their
  // values from here on.
  const int current_writes = link->count(Cmd::SET_CURRENT);
  const int settings_reads = link->count(Cmd::SETTINGS);

  sim().current_a = 1.04;  // within tolerance
  tick(*session);
  tick(*session);
  EXPECT_EQ(link->count(Cmd::SETTINGS), settings_reads);  // not before 3 s
  tick(*session);
  EXPECT_EQ(link->count(Cmd::SETTINGS), settings_reads + 1);
  EXPECT_EQ(link->count(Cmd::SET_CURRENT), current_writes);

  // 0.06 A off is corrected where 0.04 A was not. Both altered set points are restored in one
  // check, which the note counts as a single intervention.
  sim().current_a = 1.06;
  sim().cutoff_v = 3.5;
  tick(*session);
  tick(*session);
  EXPECT_EQ(link->count(Cmd::SET_CURRENT), current_writes);
  tick(*session);
  EXPECT_EQ(link->count(Cmd::SET_CURRENT), current_writes + 1);
  EXPECT_DOUBLE_EQ(sim().current_a, 1.0);
  EXPECT_NEAR(sim().cutoff_v, 2.8, 1e-6);
  EXPECT_EQ(session->message(), "уставки змінили кнопками на приладі; програма повернула струм 1 А, поріг 2.8 В");
  EXPECT_THAT(log.messages(), Contains("WARNING DL24 (SIM-0001): " + session->message()));

  session->stop();
  EXPECT_THAT(session->run()->note, HasSubstr("(разів: 1), програма повертала свої"));
}

TEST_F(SessionTick, SetPointThatIsNotTakenBackFailsTheTest) {
  auto session = started_session();
  // The start has to get its own current accepted first, so the refusal begins after it.
  ignore_set_current = true;
  sim().current_a = 2.0;
  for (int i = 0; i < 3; ++i) tick(*session);
  EXPECT_EQ(session->state(), State::FAILED);
  EXPECT_EQ(session->message(),
            "прилад не прийняв назад уставку програми: DL24 (SIM-0001): струм не прийнявся, просили 1, у приладі 2");
}

struct SampleRhythm {
  const char* name;
  double current_a;
  double expected_ah;
  int every_s;  // seconds between two stored samples, ticking once a second

  // GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its
  // raw bytes.
  friend void PrintTo(const SampleRhythm& row, std::ostream* out) { *out << row.name; }
};

class SampleRhythmTable : public SessionFixture, public ::testing::WithParamInterface<SampleRhythm> {};

// The interval runs from the last stored sample, not from fixed marks. For the small cell, samples
// fall 4, 8 and 12 ticks after the first; fixed steps of 1 mAh would put the last one at tick 11,
// when 3.06 mAh have been drawn.
TEST_P(SampleRhythmTable, SamplesAreStoredAtTheFirstTickThenAtThirtySecondsOrOnePercentWhicheverComesFirst) {
  const SampleRhythm row = GetParam();
  auto session = started_session(Plan{.current_a = row.current_a, .expected_ah = row.expected_ah});
  tick(*session);
  EXPECT_EQ(samples_stored(), 1);
  for (int sample = 2; sample <= 4; ++sample) {
    for (int i = 1; i < row.every_s; ++i) tick(*session);
    EXPECT_EQ(samples_stored(), sample - 1) << "sample " << sample;
    tick(*session);
    EXPECT_EQ(samples_stored(), sample) << "sample " << sample;
  }
  EXPECT_EQ(session->state(), State::RUNNING);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SampleRhythmTable,
    ::testing::Values(SampleRhythm{"SlowRunKeepsThirtySeconds", 1.0, 3.0, 30},  // 1 % of 3 Ah takes 108 s at 1 A
                      SampleRhythm{"SmallCellEveryPercent", 1.0, 0.1, 4},       // 1 mAh takes 3.6 s
                      SampleRhythm{"HighCurrentEveryPercent", 10.0, 3.0, 11}),  // 30 mAh takes 10.8 s
    [](const auto& row) { return std::string(row.param.name); });

// A locked database must not stop supervision. The failed sample does not count as stored, so the
// very next tick tries again instead of waiting out the 30 s rhythm.
TEST_F(SessionTick, SampleThatCannotBeStoredIsRetriedWhileTheCutoffGoesOn) {
  auto session = started_session();
  {
    testing::WriteLock other(database_path);
    tick(*session);
    EXPECT_EQ(session->state(), State::RUNNING);
    EXPECT_THAT(session->message(), MatchesRegex("помилка локального запису: .*; відсічка працює"));
    other.release();
  }
  tick(*session);
  EXPECT_EQ(samples_stored(), 1);
}

TEST_F(SessionTick, FullDischargeOfASimulatedCellAtSpeed120EndsDoneWithTheChargeDrawn) {
  // Straight on the simulator, whose speed the controller reports as its time scale.
  auto load = std::make_shared<SimulatedLoad>();
  // The load shares the test clock, so each tick also moves the simulated discharge on, 120 times
  // as fast.
  load->clock = time.clock();
  load->speed = 120.0;
  // Takes the place of the fixture's device, and so must be open before the session starts.
  device = std::make_shared<Device>(load, "", time.clock(), time.sleeper());
  device->open();
  auto session = started_session();
  tick_until_finished(*session);
  EXPECT_EQ(session->state(), State::DONE);
  EXPECT_TRUE(session->off_confirmed());
  const stand::Run stored = *storage->get_run(*session->run()->id);
  EXPECT_EQ(stored.outcome, Outcome::DONE);
  EXPECT_NEAR(stored.capacity_ah, load->charge_ah, 0.01 * load->charge_ah);
  EXPECT_GT(stored.capacity_ah, 2.35);  // the cell is at 2.8 V under 1 A with about a fifth left
  // The session's own integral runs in the load's time too, so it agrees with the load's counter.
  EXPECT_EQ(stored.note, "елемент дорозрядився до порога");
  EXPECT_EQ(stored.time_scale, 120.0);
  // About 75 ticks of the test clock at speed 120, as in the demonstration: the curve comes from
  // the share of the cell drawn, since the 30 s rhythm would give it three points.
  const auto samples = storage->samples_of(*stored.id);
  EXPECT_GE(samples.size(), 20u);
  // Stops the test here on an empty list, since back() on one is undefined.
  ASSERT_FALSE(samples.empty());
  // The curve has to end exactly at the stored result, so a last sample belongs to the finish,
  // whatever the rhythm.
  EXPECT_EQ(samples.back().values.ah, stored.capacity_ah);
}

TEST_F(SessionTick, FinishedSessionIsNoLongerSupervised) {
  auto session = started_session();
  session->stop();
  // Taken after the stop, so that measurements made up to then are left out of the comparison.
  const int measures = link->count(Cmd::MEASURE);
  sim().load_on = true;  // whatever the load does now is the worker's business
  for (int i = 0; i < 3; ++i) tick(*session);
  EXPECT_EQ(link->count(Cmd::MEASURE), measures);
  EXPECT_EQ(session->state(), State::STOPPED);
}

}  // namespace
}  // namespace stand
