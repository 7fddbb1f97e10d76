// Calibration between the load and the session: a stand whose load misreads and whose wiring
// drops voltage, both by known amounts, measures the cell's own capacity and resistance once the
// same amounts are given as its calibration.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "discharge/session_fixture.h"
#include "stand/discharge/calibrated_load.h"

namespace stand {
namespace {

using testing::SessionFixture;

constexpr Misreading STAND_ERRORS{.wiring_ohms = 0.030, .volts_gain = 1.012, .volts_offset = 0.008, .amps_gain = 0.985};
constexpr ChannelCalibration calibration_undoing(const Misreading& errors) {
  return {.load = {.volts_gain = errors.volts_gain, .volts_offset = errors.volts_offset, .amps_gain = errors.amps_gain},
          .wiring = {.wiring_mohm = errors.wiring_ohms * 1000.0}};
}

// What the cell holds from full down to `cutoff_v` at its own terminals under `amps`, by the
// simulator's straight open-circuit line.
double true_capacity_ah(const Cell& cell, double amps, double cutoff_v) {
  const double level = (cutoff_v + amps * cell.internal_ohms - cell.empty_volts) / (cell.full_volts - cell.empty_volts);
  return cell.capacity_ah * (1.0 - level);
}

struct Measured {
  double capacity_ah = 0.0;
  double ir_mohm = 0.0;
};

class CalibratedStand : public SessionFixture, public ::testing::WithParamInterface<double> {
 protected:
  // One whole discharge at the row's current, ticked every second of the test clock; the cell
  // gives 4 As per tick at every current, so that the three readings that confirm the cutoff
  // overshoot it by the same small share of the capacity.
  Measured discharge(const ChannelCalibration& calibration) {
    sim().misreading = STAND_ERRORS;
    sim().speed = 4.0 / GetParam();
    sim().cell = Cell{};
    Plan plan{.operator_ = "Оля", .current_a = GetParam(), .cutoff_v = 3.0, .expected_ah = 3.0};
    plan.calibration = calibration;
    auto session = make_session(plan);
    session->start();
    tick_until_finished(*session, 20000);
    EXPECT_EQ(session->state(), State::DONE) << session->message();
    const stand::Run stored = *storage->get_run(*session->run()->id);
    EXPECT_EQ(stored.calibration, calibration.stored_text());
    return {stored.capacity_ah, stored.ir_mohm.value_or(NAN)};
  }

  const Cell truth{};
};

TEST_P(CalibratedStand, MeasuresTheCellsOwnCapacityAndResistance) {
  const double amps = GetParam();
  const double capacity_ah = true_capacity_ah(truth, amps, 3.0);
  const double ir_mohm = truth.internal_ohms * 1000.0;

  // The stand as it is: short of the truth in both, which is what the calibration is for.
  const Measured raw = discharge({});
  EXPECT_GT(std::abs(raw.capacity_ah - capacity_ah) / capacity_ah, 0.005) << raw.capacity_ah;
  EXPECT_GT(std::abs(raw.ir_mohm - ir_mohm), 1.0) << raw.ir_mohm;

  const Measured calibrated = discharge(calibration_undoing(STAND_ERRORS));
  EXPECT_NEAR(calibrated.capacity_ah, capacity_ah, capacity_ah * 0.005);
  EXPECT_NEAR(calibrated.ir_mohm, ir_mohm, 1.0);
}

INSTANTIATE_TEST_SUITE_P(AtOneAmpAndAbove, CalibratedStand, ::testing::Values(1.0, 2.0, 3.5),
                         [](const auto& row) { return fmt::format("{}mA", std::lround(row.param * 1000)); });

// The cell gets the current asked for: the load is told less when it under-reads its current.
TEST_F(SessionFixture, CommandedCurrentIsDividedByTheGain) {
  auto load = calibrated(device, {.load = {.amps_gain = 0.98}});
  load->set_current(2.0);
  EXPECT_NEAR(sim().current_a, 2.0 / 0.98, 1e-6);
  EXPECT_NEAR(load->settings().current_a, 2.0, 1e-6);
}

TEST(CalibratedLoad, CorrectsEveryReadingAndCapsTheWiringsShare) {
  struct Row {
    const char* name;
    ChannelCalibration calibration;
    double set_amps;
    Telemetry raw;
    double volts, amps, charge_ah, energy_wh;
  };
  const Telemetry reading{.volts = 3.5, .amps = 2.0, .energy_wh = 7.0, .charge_ah = 2.0, .load_on = true};
  const Row rows[] = {
      {"gains and offset",
       {.load = {1.01, 0.005, 0.99, ""}},
       2.0,
       reading,
       3.5 * 1.01 + 0.005,
       2.0 * 0.99,
       2.0 * 0.99,
       7.0 * 1.01 * 0.99 + 0.005 * 1.98},
      {"wiring adds its drop", {.wiring = {25.0, ""}}, 2.0, reading, 3.5 + 0.050, 2.0, 2.0, 7.0 + 0.050 * 2.0},
      {"a drop above 0.3 V counts as 0.3 V", {.wiring = {200.0, ""}}, 2.0, reading, 3.8, 2.0, 2.0, 7.0 + 0.3 * 2.0},
      // Switched off: no drop in the voltage, but the energy keeps what the wiring took.
      {"off",
       {.wiring = {25.0, ""}},
       2.0,
       Telemetry{.volts = 3.9, .energy_wh = 7.0, .charge_ah = 2.0},
       3.9,
       0.0,
       2.0,
       7.0 + 0.050 * 2.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    struct Fixed : Load {
      std::string name = "fixed";
      Telemetry next;
      const std::string& label() const override { return name; }
      std::string serial() const override { return "SN"; }
      double time_scale() const override { return 1.0; }
      Telemetry measure() override { return next; }
      Settings settings() override { return {}; }
      void set_current(double, bool) override {}
      void set_cutoff(double, bool) override {}
      void select_cc() override {}
      Telemetry load(bool) override { return next; }
      void set_timer_minutes(int) override {}
    };
    auto raw = std::make_shared<Fixed>();
    raw->next = row.raw;
    CalibratedLoad load(raw, row.calibration);
    load.set_current(row.set_amps);
    const Telemetry cell = load.measure();
    EXPECT_NEAR(cell.volts, row.volts, 1e-9);
    EXPECT_NEAR(cell.amps, row.amps, 1e-9);
    EXPECT_NEAR(cell.charge_ah, row.charge_ah, 1e-9);
    EXPECT_NEAR(cell.energy_wh, row.energy_wh, 1e-9);
  }
}

// The rested voltage before the start is kept with the run; below the stand's least, a cell has
// lost charge on the shelf and goes to the reject box whatever capacity it then gives.
TEST_F(SessionFixture, StartingVoltageIsStoredAndALowOneSendsTheCellToTheRejectBox) {
  const struct {
    const char* name;
    std::optional<double> least;
    const char* grade;
    const char* clause;  // in the note; empty: none
  } rows[] = {
      {"no least voltage", std::nullopt, "A", ""},
      {"rested above the least", 4.10, "A", ""},
      {"rested at the least as shown", 4.154, "A", ""},
      {"rested below the least", 4.20, "брак", "напруга на старті 4.15 В нижча за 4.20 В: можливий саморозряд"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sim().cell = Cell{.full_volts = 4.15};
    sim().speed = 60.0;
    Plan plan{
        .operator_ = "Оля", .expected_ah = 3.0, .grading = {.grades = {{"A", 1.0, std::nullopt}}, .reject = "брак"}};
    plan.min_start_volts = row.least;
    auto session = make_session(plan);
    session->start();
    tick_until_finished(*session);
    ASSERT_EQ(session->state(), State::DONE) << session->message();
    const stand::Run stored = *storage->get_run(*session->run()->id);
    EXPECT_NEAR(stored.start_volts.value_or(0.0), 4.15, 0.0005);
    EXPECT_EQ(stored.grade, row.grade);
    if (*row.clause) {
      EXPECT_THAT(stored.note, ::testing::HasSubstr(row.clause));
    } else {
      EXPECT_THAT(stored.note, ::testing::Not(::testing::HasSubstr("саморозряд")));
    }
  }
}

}  // namespace
}  // namespace stand
