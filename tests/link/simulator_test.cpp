/*
 * Drives a simulated load through protocol requests and checks its replies against worked-out
 * values. The fixture gives the load a clock that returns `now`, so time passes only when a test
 * adds to it, and the load catches up at the next request. measure() and settings() each write one
 * request and read one reply, while switch_on() sends commands that queue none. Some tests also
 * read or set the load's fields directly, and two work on Cell alone, without a clock.
 */
#include "stand/link/simulator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace stand {
namespace {

using namespace std::chrono_literals;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr std::chrono::milliseconds NO_WAIT{0};

// A simulated load on a clock that the test moves by hand.
class Simulator : public ::testing::Test {
 protected:
  Simulator() {
    sim.clock = [this] { return now; };
    sim.open();
  }

  // Expects an empty queue: a read hands out the oldest reply, so one left over from before would
  // be taken for this answer. The dereference also needs the request to have queued a reply.
  Telemetry measure() {
    sim.write(protocol::ask_measure());
    return protocol::parse_telemetry(*sim.read(NO_WAIT));
  }
  Settings settings() {
    sim.write(protocol::ask_settings());
    return protocol::parse_settings(*sim.read(NO_WAIT));
  }
  void switch_on(double amps) {
    sim.write(protocol::set_current(amps));
    sim.write(protocol::load_on());
  }

  SteadyTime now{1000s};
  SimulatedLoad sim;
};

TEST_F(Simulator, DefaultLoadIsIdleOnAFullCell) {
  const Telemetry t = measure();
  EXPECT_DOUBLE_EQ(t.volts, 4.15);
  EXPECT_DOUBLE_EQ(t.amps, 0.0);
  EXPECT_FALSE(t.load_on);
  EXPECT_EQ(t.state, protocol::STATE_IDLE);
  EXPECT_DOUBLE_EQ(t.cpu_temp, 31.0);
  EXPECT_DOUBLE_EQ(t.mos_temp, 29.0);
  EXPECT_EQ(t.fan, 0);

  const Settings s = settings();
  EXPECT_DOUBLE_EQ(s.current_a, 20.0);
  // The cut-off comes back through a 32-bit float, so the value is 2.8f widened, about 5e-8 away
  // from the double 2.8 and too far for EXPECT_DOUBLE_EQ.
  EXPECT_DOUBLE_EQ(s.cutoff_v, static_cast<double>(2.8f));
  EXPECT_EQ(s.mode, LoadMode::CC);
  EXPECT_EQ(s.timer_hours, 0);
  EXPECT_EQ(s.timer_minute_part, 0);
}

TEST_F(Simulator, SwitchedOnItDrawsTheSetCurrentUnderLoad) {
  switch_on(1.0);
  const Telemetry t = measure();
  EXPECT_DOUBLE_EQ(t.amps, 1.0);
  // A full cell rests at 4.15 V and sags 0.035 V at 1 A, hence 4.115.
  EXPECT_DOUBLE_EQ(t.volts, 4.115);
  EXPECT_EQ(t.state, protocol::STATE_LOADING);
  EXPECT_EQ(t.fan, 1);
  EXPECT_DOUBLE_EQ(t.mos_temp, 38.0);
  EXPECT_TRUE(t.load_on);
}

TEST_F(Simulator, SpeedDrainsTheCellFasterAndItSwitchesOffWhenEmpty) {
  sim.speed = 120.0;
  switch_on(1.0);
  now += 1s;
  measure();
  EXPECT_NEAR(sim.cell.left_ah(), 3.0 - 120.0 / 3600.0, 1e-12);
  EXPECT_NEAR(sim.charge_ah, 120.0 / 3600.0, 1e-12);

  // 89.5 s in all is 10740 simulated seconds, or 2.983 Ah of the cell's 3.0, so it is still on.
  // The next second brings the count to 3.017 Ah.
  now += 88500ms;
  EXPECT_TRUE(measure().load_on);
  now += 1s;  // the step in which the cell runs empty is counted whole
  const Telemetry empty = measure();
  EXPECT_FALSE(empty.load_on);
  EXPECT_DOUBLE_EQ(empty.volts, 2.5);
  EXPECT_GE(sim.charge_ah, 3.0);
  EXPECT_LT(sim.charge_ah, 3.0 + 1.0 * 120.0 / 3600.0);
  EXPECT_GT(sim.energy_wh, 0.0);
}

TEST_F(Simulator, CutoffIsStoredButNeverActedOn) {
  sim.write(protocol::set_cutoff(3.0));
  sim.speed = 120.0;
  switch_on(1.0);
  now += 80s;  // well past 3.0 V under load, cell not yet empty
  const Telemetry low = measure();
  EXPECT_LT(low.volts, 3.0);
  EXPECT_TRUE(low.load_on);
  EXPECT_NEAR(settings().cutoff_v, 3.0, 1e-6);
  // 100 s at this speed would draw 3.33 Ah from a 3 Ah cell, so it is the empty cell that ends the
  // run, not the cut-off.
  now += 20s;
  EXPECT_FALSE(measure().load_on);
}

TEST_F(Simulator, TimerCountsClockSecondsWhateverTheSpeed) {
  for (double speed : {1.0, 120.0}) {
    SCOPED_TRACE(speed);
    SimulatedLoad load;
    load.clock = [this] { return now; };
    load.speed = speed;
    // With 1000 Ah the cell cannot run empty within the minute at either speed, so only the timer
    // can switch the load off.
    load.cell = Cell{.capacity_ah = 1000.0};
    load.open();
    load.write(protocol::timer_minutes(1));
    load.write(protocol::set_current(1.0));
    load.write(protocol::load_on());
    now += 59900ms;
    load.write(protocol::ask_measure());
    EXPECT_TRUE(load.load_on);
    now += 100ms;
    load.write(protocol::ask_measure());
    EXPECT_FALSE(load.load_on);
  }
}

TEST_F(Simulator, RepeatedOnDoesNotRestartTheTimer) {
  sim.cell = Cell{.capacity_ah = 1000.0};
  sim.write(protocol::timer_minutes(1));
  switch_on(1.0);
  now += 30s;
  // If this restarted the one-minute timer, 30 s would still be left at the check below.
  sim.write(protocol::load_on());
  now += 30s;
  EXPECT_FALSE(measure().load_on);
}

TEST_F(Simulator, ModeCommandSetsTheModeAndSwitchesOff) {
  switch_on(1.0);
  sim.write(protocol::build(Cmd::MODE_CV));
  EXPECT_EQ(settings().mode, LoadMode::CV);
  EXPECT_FALSE(sim.load_on);
  switch_on(1.0);
  sim.write(protocol::build(Cmd::MODE_CC));
  EXPECT_EQ(settings().mode, LoadMode::CC);
  EXPECT_FALSE(sim.load_on);
}

TEST_F(Simulator, TimerPartsCombineIntoMinutes) {
  sim.write(protocol::timer_hours(2));
  sim.write(protocol::timer_minutes(5));
  EXPECT_EQ(sim.timer_minutes, 125);
  const Settings s = settings();
  EXPECT_EQ(s.timer_hours, 2);
  EXPECT_EQ(s.timer_minute_part, 5);
  sim.write(protocol::build(Cmd::TIMER, protocol::u32_payload(9, 3)));  // unknown marker
  EXPECT_EQ(sim.timer_minutes, 125);
}

TEST_F(Simulator, ClosedOrBrokenLinkFailsWithItsText) {
  // ThrowsMessage calls what it is given, so each helper returns a callable instead of doing the
  // write or read itself.
  const auto write = [](SimulatedLoad& link) { return [&link] { link.write(protocol::ask_measure()); }; };
  const auto read = [](SimulatedLoad& link) { return [&link] { link.read(NO_WAIT); }; };
  SimulatedLoad closed;
  const auto not_open = ThrowsMessage<TransportError>(StrEq("Прилад не відкритий"));
  EXPECT_THAT(write(closed), not_open);
  EXPECT_THAT(read(closed), not_open);

  sim.broken = true;
  const auto gone = ThrowsMessage<TransportError>(StrEq("Прилад зник зі шини"));
  EXPECT_THAT(write(sim), gone);
  EXPECT_THAT(read(sim), gone);
}

TEST_F(Simulator, RepliesQueueOldestFirstAndDescribeTheMomentOfTheRequest) {
  EXPECT_FALSE(sim.read(1s).has_value());  // at once, whatever the time-out
  sim.write(protocol::ask_measure());
  switch_on(1.0);
  sim.write(protocol::ask_measure());
  EXPECT_FALSE(protocol::parse_telemetry(*sim.read(NO_WAIT)).load_on);
  EXPECT_TRUE(protocol::parse_telemetry(*sim.read(NO_WAIT)).load_on);
  EXPECT_FALSE(sim.read(NO_WAIT).has_value());
}

TEST_F(Simulator, TimeSpentClosedIsNotSimulated) {
  switch_on(1.0);
  sim.close();
  // An hour at 1 A would take 1 Ah from the cell if it counted.
  now += 1h;
  sim.open();
  measure();
  EXPECT_DOUBLE_EQ(sim.cell.left_ah(), 3.0);
  EXPECT_TRUE(sim.load_on);
}

TEST(Cell, EmptyOrZeroCapacityCellRestsAtEmptyVoltage) {
  const Cell none{.capacity_ah = 0.0};
  EXPECT_DOUBLE_EQ(none.level(), 0.0);
  EXPECT_DOUBLE_EQ(none.open_volts(), 2.5);

  Cell cell;
  EXPECT_DOUBLE_EQ(cell.left_ah(), 3.0);
  cell.drain(10.0, 3600.0);
  EXPECT_DOUBLE_EQ(cell.left_ah(), 0.0);
  // The 10 Ah drawn above stops at zero left, and the voltage under 100 A likewise stops at zero
  // instead of going negative.
  EXPECT_DOUBLE_EQ(cell.volts_under(100.0), 0.0);
}

TEST(Cell, ChargeLeftFollowsTheCapacityUntilItIsGivenOrDrawn) {
  Cell set_later;
  set_later.capacity_ah = 0.2;  // as the smoke test makes its small cells
  EXPECT_DOUBLE_EQ(set_later.left_ah(), 0.2);
  EXPECT_DOUBLE_EQ(set_later.level(), 1.0);
  EXPECT_DOUBLE_EQ(set_later.open_volts(), 4.15);
  set_later.drain(0.2, 1800.0);
  EXPECT_DOUBLE_EQ(set_later.left_ah(), 0.1);
  set_later.capacity_ah = 0.4;  // what was drawn stays drawn
  EXPECT_DOUBLE_EQ(set_later.left_ah(), 0.1);

  EXPECT_DOUBLE_EQ(Cell{.capacity_ah = 0.2}.left_ah(), 0.2);
  const Cell half{.capacity_ah = 2.0, .charge_left_ah = 1.0};
  EXPECT_DOUBLE_EQ(half.level(), 0.5);
}

TEST_F(Simulator, ASmallCellPutOnTheLoadEmptiesAtItsOwnCapacity) {
  // If the charge left stayed at the default 3 Ah, the 0.233 Ah drawn in 7 s would not empty the
  // cell.
  sim.cell = Cell{};
  sim.cell.capacity_ah = 0.2;
  sim.speed = 120.0;
  switch_on(1.0);
  now += 5s;  // 600 simulated seconds at 1 A: 0.167 Ah drawn
  EXPECT_TRUE(measure().load_on);
  now += 2s;  // another 0.067 Ah, more than the cell has left
  const Telemetry empty = measure();
  EXPECT_FALSE(empty.load_on);
  EXPECT_DOUBLE_EQ(empty.volts, 2.5);
}

}  // namespace
}  // namespace stand
