// The cell's DC internal resistance, from the current steps a discharge takes anyway: switching
// the load on at the start and off at the end. The simulated cell's resistance is known, so the
// stored values are checked against it.

#include <gmock/gmock.h>

#include <cmath>

#include "discharge/session_fixture.h"

namespace stand {
namespace {

using testing::SessionFixture;

constexpr double TOLERANCE_MOHM = 1.0;

TEST(StepResistance, MilliohmsToOneDecimalOnlyFromAStepWithCurrent) {
  const struct {
    const char* name;
    double rest_volts, loaded_volts, amps;
    std::optional<double> mohm;
  } rows[] = {
      {"35 mΩ at 2 A", 4.150, 4.080, 2.0, 35.0},
      {"rounded to one decimal", 4.000, 3.9647, 1.0, 35.3},
      {"no step", 4.0, 4.0, 1.0, 0.0},
      {"no current", 4.0, 3.9, 0.0, std::nullopt},
      {"a trickle below the least current", 4.0, 3.9, 0.04, std::nullopt},
      {"voltage higher under load", 3.9, 4.0, 1.0, std::nullopt},
      {"current not a number", 4.0, 3.9, std::nan(""), std::nullopt},
      {"voltage not a number", std::nan(""), 3.9, 1.0, std::nullopt},
  };
  for (const auto& row : rows) {
    const std::optional<double> got = step_resistance_mohm(row.rest_volts, row.loaded_volts, row.amps);
    ASSERT_EQ(got.has_value(), row.mohm.has_value()) << row.name;
    if (got) {
      EXPECT_NEAR(*got, *row.mohm, 1e-9) << row.name;
    }
  }
}

// One discharge at a current on a cell of a resistance, ended by the operator or at the cutoff.
struct ResistanceCase {
  double amps;
  double ohms;
  bool to_cutoff;

  friend void PrintTo(const ResistanceCase& row, std::ostream* out) {
    *out << row.amps << " A, " << row.ohms * 1000 << " mΩ" << (row.to_cutoff ? ", to the cutoff" : ", stopped");
  }
};

class ResistanceOnTheSimulatedCell : public SessionFixture, public ::testing::WithParamInterface<ResistanceCase> {};

TEST_P(ResistanceOnTheSimulatedCell, BothStepsGiveTheCellsResistanceWithinOneMilliohm) {
  const ResistanceCase& row = GetParam();
  sim().cell.internal_ohms = row.ohms;
  const Plan plan{.current_a = row.amps, .cutoff_v = 2.8};
  if (row.to_cutoff) {
    // Charge left for a loaded voltage 20 mV above the cutoff: a minute or so of discharge.
    const Cell& cell = sim().cell;
    const double level =
        (plan.cutoff_v + 0.02 + row.amps * row.ohms - cell.empty_volts) / (cell.full_volts - cell.empty_volts);
    sim().cell.charge_left_ah = level * cell.capacity_ah;
  }
  auto session = started_session(plan);
  if (row.to_cutoff) {
    tick_until_finished(*session);
  } else {
    for (int i = 0; i < 5; ++i) tick(*session);
    session->stop();
  }
  ASSERT_EQ(session->state(), row.to_cutoff ? State::DONE : State::STOPPED);

  const stand::Run stored = *storage->get_run(*session->run()->id);
  ASSERT_TRUE(stored.ir_mohm.has_value());
  ASSERT_TRUE(stored.ir_end_mohm.has_value());
  EXPECT_NEAR(*stored.ir_mohm, row.ohms * 1000.0, TOLERANCE_MOHM);
  EXPECT_NEAR(*stored.ir_end_mohm, row.ohms * 1000.0, TOLERANCE_MOHM);
  EXPECT_DOUBLE_EQ(*stored.ir_mohm * 10.0, std::round(*stored.ir_mohm * 10.0));  // one decimal
}

INSTANTIATE_TEST_SUITE_P(CurrentsAndResistances, ResistanceOnTheSimulatedCell,
                         ::testing::Values(ResistanceCase{2.0, 0.035, false}, ResistanceCase{5.0, 0.035, false},
                                           ResistanceCase{10.0, 0.035, false}, ResistanceCase{2.0, 0.020, false},
                                           ResistanceCase{5.0, 0.090, false}, ResistanceCase{10.0, 0.060, false},
                                           ResistanceCase{3.0, 0.035, true}, ResistanceCase{8.0, 0.090, true}));

// At 120 times the clock, a stop half a second after the last poll comes a minute of the cell's
// life later: the reading under load that the end step pairs with the OFF is taken afresh.
class ResistanceAtSpeed : public SessionFixture {};

TEST_F(ResistanceAtSpeed, AStopLongAfterTheLastPollMeasuresOnceMoreFirst) {
  auto load = std::make_shared<SimulatedLoad>();
  load->clock = time.clock();
  load->speed = 120.0;
  load->cell.internal_ohms = 0.065;
  device = std::make_shared<Device>(load, "", time.clock(), time.sleeper());
  device->open();
  auto session = started_session(Plan{.current_a = 2.0, .cutoff_v = 2.8});
  for (int i = 0; i < 5; ++i) tick(*session);
  time.advance(std::chrono::milliseconds(500));
  session->stop();
  ASSERT_EQ(session->state(), State::STOPPED);

  const stand::Run stored = *storage->get_run(*session->run()->id);
  ASSERT_TRUE(stored.ir_end_mohm.has_value());
  EXPECT_NEAR(*stored.ir_end_mohm, 65.0, TOLERANCE_MOHM);
  EXPECT_NEAR(stored.capacity_ah, load->charge_ah, 0.001);  // up to the stop, not to the last poll
}

class ResistanceAbsent : public SessionFixture {};

TEST_F(ResistanceAbsent, NoCurrentAtTheSwitchOnGivesNoStartValue) {
  // The load confirms ON before its current has risen: a step without current.
  readings = {switched_off(4.15, 0.0),
              Telemetry{.volts = 4.15, .amps = 0.0, .load_on = true, .state = protocol::STATE_IDLE}};
  auto session = started_session();
  for (int i = 0; i < 3; ++i) tick(*session);
  session->stop();

  const stand::Run stored = *storage->get_run(*session->run()->id);
  EXPECT_EQ(stored.ir_mohm, std::nullopt);
  ASSERT_TRUE(stored.ir_end_mohm.has_value());  // the end's step had its current
  EXPECT_NEAR(*stored.ir_end_mohm, 35.0, TOLERANCE_MOHM);
}

TEST_F(ResistanceAbsent, ARunThatFailedBeforeTheSwitchOnHasNeither) {
  ignore_on = true;
  auto session = make_session();
  EXPECT_THROW(session->start(), DeviceError);

  const stand::Run stored = *storage->get_run(*session->run()->id);
  EXPECT_EQ(stored.outcome, Outcome::FAILED);
  EXPECT_EQ(stored.ir_mohm, std::nullopt);
  EXPECT_EQ(stored.ir_end_mohm, std::nullopt);
}

TEST_F(ResistanceAbsent, ARunWhoseLinkWasLostKeepsTheStartValueOnly) {
  auto session = started_session();
  tick(*session);
  sim().broken = true;
  tick(*session);
  ASSERT_EQ(session->state(), State::FAILED);
  sim().broken = false;
  tick(*session);  // the late OFF confirmation is no step from a load under current

  const stand::Run stored = *storage->get_run(*session->run()->id);
  ASSERT_TRUE(stored.ir_mohm.has_value());
  EXPECT_NEAR(*stored.ir_mohm, 35.0, TOLERANCE_MOHM);
  EXPECT_EQ(stored.ir_end_mohm, std::nullopt);
}

}  // namespace
}  // namespace stand
