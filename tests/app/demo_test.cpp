// The demonstration's cells: each position a cell of its own, the same in every demonstration,
// with a lithium-ion cell's voltage curve; the operator's swaps between runs; and grades that sort
// them into several boxes. The discharges run at the demonstration's own speed and poll pace.

#include "stand/app/demo.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "discharge/session_fixture.h"
#include "helpers/eventually.h"
#include "stand/app/devices.h"
#include "stand/discharge/runtime.h"
#include "stand/packs/bdf.h"

namespace stand::app {
namespace {

TEST(DemoCell, EachPositionHasItsOwnRepeatableCellWithinTheBatchsRanges) {
  std::set<double> capacities;
  std::set<double> resistances;
  for (int position = 1; position <= 24; ++position) {
    SCOPED_TRACE(position);
    const Cell first = demo_cell(position);
    EXPECT_GE(first.capacity_ah, DEMO_MIN_AH);
    EXPECT_LE(first.capacity_ah, DEMO_MAX_AH);
    EXPECT_GE(first.internal_ohms, DEMO_MIN_OHMS);
    EXPECT_LE(first.internal_ohms, DEMO_MAX_OHMS);
    EXPECT_EQ(demo_cell(position).capacity_ah, first.capacity_ah);  // the same every time
    EXPECT_NE(demo_cell(position, 1).capacity_ah, first.capacity_ah);
    capacities.insert(first.capacity_ah);
    resistances.insert(first.internal_ohms);
  }
  EXPECT_EQ(capacities.size(), 24u);
  EXPECT_EQ(resistances.size(), 24u);
  // A real batch spreads over the range, not into one corner of it.
  EXPECT_LT(*capacities.begin(), 2.2);
  EXPECT_GT(*capacities.rbegin(), 2.8);
}

TEST(DemoCell, TheOpenCircuitVoltageFollowsALithiumIonCurveWithItsPlateauAndKnee) {
  Cell cell = demo_cell(1);
  const auto at = [&](double level) {
    cell.charge_left_ah = level * cell.capacity_ah;
    return cell.open_volts();
  };
  EXPECT_DOUBLE_EQ(at(1.0), 4.20);
  EXPECT_DOUBLE_EQ(at(0.5), 3.72);
  EXPECT_NEAR(at(0.425), (3.62 + 3.72) / 2, 1e-9);  // interpolated between two points
  EXPECT_DOUBLE_EQ(at(0.0), 2.00);
  EXPECT_LT(at(0.65) - at(0.35), 0.2);  // the plateau
  EXPECT_GT(at(0.15) - at(0.0), 1.3);   // the knee
  double previous = 0.0;
  for (int percent = 0; percent <= 100; ++percent) {
    const double volts = at(percent / 100.0);
    EXPECT_GT(volts, previous) << percent;
    previous = volts;
  }
  // The simulator's own cell stays the straight line the other tests rely on.
  Cell plain;
  plain.charge_left_ah = plain.capacity_ah / 2;
  EXPECT_DOUBLE_EQ(plain.open_volts(), (plain.full_volts + plain.empty_volts) / 2);
}

TEST(DemoSettings, SimulatedResultsGoNowhereButTheDemonstrationsOwnDatabase) {
  Config config;
  config.spreadsheet = "1AbC";
  config.lab_database = LabDatabase{.host = "lab.example", .dbname = "cells", .user = "stand"};
  config.database = "results.db";
  apply_demo_settings(config, 3);
  EXPECT_EQ(config.spreadsheet, "");
  EXPECT_FALSE(config.lab_database.has_value());
  EXPECT_EQ(config.database, "stand.db");
  EXPECT_EQ(config.positions.size(), 3u);
  EXPECT_FALSE(config.grading.grades.empty());
}

// One position of the demonstration: the simulated load at the demonstration's speed, polled
// once a second as the demonstration does, with the operator's swaps before each start.
class DemoPosition : public testing::SessionFixture {
 public:
  DemoPosition() {
    // Straight on the simulator, whose speed the controller reports as its time scale.
    load->clock = time.clock();
    load->speed = DEMO_SPEED;
    device = std::make_shared<Device>(load, "", time.clock(), time.sleeper());
    device->open();
    apply_demo_settings(config, 1);
  }

  // Starts position 1 with `cell` named on it, as the runtime does: the swap, then the session.
  std::shared_ptr<DischargeSession> start(const std::string& cell = "") {
    const Plan plan{.position = 1, .cell = cell, .grading = config.grading};
    cells.before_start(plan);
    return started_session(plan);
  }

  stand::Run run_to_the_end(const std::string& cell = "") {
    auto session = start(cell);
    tick_until_finished(*session);
    return *storage->get_run(*session->run()->id);
  }

  std::shared_ptr<SimulatedLoad> load = std::make_shared<SimulatedLoad>(SimulatedLoad::default_info(), demo_cell(1));
  Config config;
  DemoCells cells{{load}};
};

// The session, not the load, ends the run: a load that switched itself off at an empty cell
// would leave no grade worth having, and every run of the demonstration looked like a fault.
void expect_ended_by_the_cutoff_on(const Run& run, const Cell& cell, const Grading& grading) {
  EXPECT_EQ(run.outcome, Outcome::DONE);
  EXPECT_TRUE(run.note.starts_with("елемент дорозрядився до порога")) << run.note;
  EXPECT_EQ(run.note.find("вимкнув сам прилад"), std::string::npos) << run.note;
  // The last few percent below the cutoff stay in the cell.
  EXPECT_GT(run.capacity_ah, 0.85 * cell.capacity_ah);
  EXPECT_LT(run.capacity_ah, cell.capacity_ah);
  ASSERT_TRUE(run.ir_mohm.has_value());
  EXPECT_NEAR(*run.ir_mohm, cell.internal_ohms * 1000.0, 1.0);
  EXPECT_EQ(run.grade, grading.grade_of(run.capacity_ah, run.ir_mohm));
}

TEST_F(DemoPosition, EveryCellOfTheBatchIsDischargedToTheCutoffAtTheDemonstrationsPace) {
  std::set<std::string> grades;
  for (int position = 1; position <= 8; ++position) {
    SCOPED_TRACE(position);
    const Cell cell = demo_cell(position);
    load->swap_cell(cell);
    const stand::Run run = run_to_the_end();
    expect_ended_by_the_cutoff_on(run, cell, config.grading);
    grades.insert(run.grade);
  }
  EXPECT_GE(grades.size(), 3u) << "a batch, not one box";
}

TEST_F(DemoPosition, ASpentCellOrAnotherCellIdPutsTheNextCellOfThePositionOnTheLoad) {
  expect_ended_by_the_cutoff_on(run_to_the_end(), demo_cell(1, 0), config.grading);
  // Started again on the spent cell: the operator has put in the next one.
  expect_ended_by_the_cutoff_on(run_to_the_end(), demo_cell(1, 1), config.grading);

  // Stopped half-way and started again under the same id: the same cell goes on discharging.
  auto stopped = start("B-17");
  for (int i = 0; i < 20; ++i) tick(*stopped);
  stopped->stop();
  const double first_part = stopped->run()->capacity_ah;
  ASSERT_GT(first_part, 0.3);
  const stand::Run rest = run_to_the_end("B-17");
  EXPECT_LT(rest.capacity_ah, demo_cell(1, 2).capacity_ah - first_part + 0.05);

  // Half-way again, then another cell named: a full cell of the sequence, whatever was left.
  auto named = start("B-18");
  for (int i = 0; i < 20; ++i) tick(*named);
  named->stop();
  expect_ended_by_the_cutoff_on(run_to_the_end("B-19"), demo_cell(1, 4), config.grading);
}

// The current integrated over a battery-data file's own time axis, Ah, by the trapezoid rule.
double charge_over_time_axis(const std::string& data) {
  std::istringstream lines(data);
  std::string line;
  std::getline(lines, line);  // the header
  double ah = 0.0;
  std::optional<std::pair<double, double>> previous;  // seconds, amps
  while (std::getline(lines, line)) {
    std::vector<double> fields;
    std::istringstream row(line);
    for (std::string field; std::getline(row, field, ',');) fields.push_back(std::stod(field));
    const double seconds = fields[0];
    const double amps = -fields[3];
    if (previous) ah += (seconds - previous->first) * (amps + previous->second) / 2 / 3600.0;
    previous = {seconds, amps};
  }
  return ah;
}

// The demonstration's whole stand below the window: the runtime's worker polls the simulated
// load at 120 times the clock, in real time, as the program does.
TEST(DemoStand, ARunEndsAtItsCutoffAndItsFiguresAgreeInTheCellsOwnTime) {
  testing::TempDir folder;
  auto config = std::make_shared<Config>();
  apply_demo_settings(*config, 1);
  SimulatedLoads loads = simulated_loads(1);
  Cell cell = demo_cell(1);
  cell.capacity_ah = 1.0;  // half an hour of the cell's life at 2 A: 15 s of the clock
  loads.transports[0]->swap_cell(cell);
  auto storage = std::make_shared<Storage>(folder / "stand.db");
  StandRuntime runtime(config, storage, build_slots(*config, loads.devices), {});
  const auto slot = runtime.slots().front();
  ASSERT_TRUE(testing::eventually([&] { return slot->worker->ready(); }, std::chrono::seconds(10)));

  Plan plan = runtime.plan(1, config->operator_, config->stand);
  plan.current_a = 2.0;
  plan.expected_ah = cell.capacity_ah;
  ASSERT_EQ(runtime.start(1, plan), std::nullopt);
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto session = slot->session.get();
        return session && finished(session->state()) && !session->pending_save() && session->off_confirmed();
      },
      std::chrono::seconds(60)));
  runtime.close();

  const stand::Run run = storage->recent_runs(1).front();
  EXPECT_EQ(run.outcome, Outcome::DONE) << run.note;
  EXPECT_EQ(run.note.find("інтеграл"), std::string::npos) << run.note;  // the own count agrees with the load's
  EXPECT_EQ(run.time_scale, DEMO_SPEED);
  const auto samples = storage->samples_of(*run.id);
  double lowest_loaded = 10.0;
  for (const auto& sample : samples) {
    if (sample.values.amps > 0) lowest_loaded = std::min(lowest_loaded, sample.values.volts);
  }
  EXPECT_GT(lowest_loaded, plan.cutoff_v - 0.1);  // not minutes of the cell's life below the cutoff
  EXPECT_NEAR(charge_over_time_axis(bdf::data_text(run, samples)), run.capacity_ah, 0.1 * run.capacity_ah);
}

}  // namespace
}  // namespace stand::app
