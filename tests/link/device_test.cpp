/*
 * Checks how a Device talks to a load: matching replies to requests, refusing bad values, reading
 * set points back, confirming a switch and closing for good. A test sets what the scripted load
 * answers, calls the device, then looks at the writes, read time-outs, pauses, log lines and error
 * text left behind. The device and the script run on one test clock, so deadlines of seconds are
 * compared as exact differences of time.now(). Records pile up over a test, so loops that count
 * them clear or skip the earlier ones.
 */
#include "stand/link/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "helpers/log_capture.h"
#include "helpers/test_clock.h"
#include "link/scripted_load.h"
#include "stand/link/simulator.h"
#include "stand/util/text.h"

namespace stand {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using testing::held;
using testing::measurement;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr const char* NAME = "DL24 (SIM-0001)";
// Silence in answer to a measurement ends in this text, whether measure() was called directly or
// by load().
constexpr const char* NO_MEASUREMENT = "DL24 (SIM-0001): прилад не відповів на запит 0x05";

class DeviceTest : public ::testing::Test {
 protected:
  DeviceTest() { device.open(); }
  // The warnings logged so far, after the first `skip` of them.
  std::vector<std::string> warnings(std::size_t skip = 0) const {
    std::vector<std::string> found;
    for (const auto& line : log.messages()) {
      if (line.starts_with("WARNING")) found.push_back(line);
    }
    // The skip is cut to the number found, since an iterator past end() would be undefined
    // behaviour. With 3 warnings a skip of 2 leaves one, and a skip of 5 leaves none.
    found.erase(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(std::min(skip, found.size())));
    return found;
  }

  // The order of these members matters: script is built on time, and device on script and on the
  // clock and sleeper of time. Destruction runs backwards, so the device goes before what it uses.
  testing::LogCapture log;
  testing::TestClock time;
  std::shared_ptr<testing::ScriptedLoad> script = std::make_shared<testing::ScriptedLoad>(time);
  Device device{script, {}, time.clock(), time.sleeper()};
};

TEST_F(DeviceTest, MeasureSkipsALateReplyToAnotherRequestThatComesBeforeItsOwn) {
  // The settings reply comes first though a measurement was asked for. The device has to go by the
  // command in the reply, log the mismatch and read on to the second report.
  script->answer = [](ByteView) -> std::vector<Bytes> {
    return {held({.current_a = 1.0}), measurement(false, 0.0, protocol::STATE_IDLE)};
  };
  EXPECT_DOUBLE_EQ(device.measure().volts, 3.7);
  EXPECT_THAT(log.messages(), ElementsAre("DEBUG DL24 (SIM-0001): відповідь на 0x03, чекав 0x05"));
}

TEST_F(DeviceTest, AReplyThatComesAfterItsExchangeGaveUpIsDroppedBeforeTheNextRequest) {
  int asked = 0;  // each measurement reply carries the number of its request as its volts
  script->answer = [&asked](ByteView) -> std::vector<Bytes> {
    return {protocol::measure_reply(Telemetry{.volts = static_cast<double>(++asked)})};
  };
  // The delay outlasts the reads of a whole exchange by 100 ms, so the first request fails while
  // its reply is still on the way.
  script->delay_next_replies(Device::READ_ATTEMPTS * Device::READ_TIMEOUT + 100ms);
  EXPECT_THAT([&] { device.measure(); }, ThrowsMessage<DeviceError>(StrEq(NO_MEASUREMENT)));
  // Copied while it is still queued, because the next exchange takes it out; the log line expected
  // at the end needs its bytes.
  const Bytes late = script->queued.front().report;

  for (int request = 2; request <= 4; ++request) {
    SCOPED_TRACE(request);
    time.advance(1s);  // the next poll, by which the late reply has come
    // Volts equal to the request number prove that reply and request belong together. If the late
    // reply, which carries 1, were taken as the answer to request 2, the later measurements would
    // lag one behind as well.
    EXPECT_DOUBLE_EQ(device.measure().volts, request);
  }
  EXPECT_THAT(log.messages(), ElementsAre("DEBUG DL24 (SIM-0001): відкидаю запізнілий пакет " + strings::hex(late)));
}

TEST_F(DeviceTest, DroppingLateRepliesIsBoundedForALoadThatNeverStopsTalking) {
  script->answer = [](ByteView) -> std::vector<Bytes> {
    // The first measurement uses one of these reports and leaves STALE_READS_MAX + 4 queued, more
    // than the second may drop. Without a bound, a load that keeps sending would hold the device
    // in the dropping loop and the request would never go out.
    return std::vector<Bytes>(Device::STALE_READS_MAX + 5, measurement(true, 1.0, protocol::STATE_LOADING));
  };
  device.measure();
  // Only the second exchange is to be counted. Its reads with a zero time-out are the looks for
  // late replies; the reads for the answer itself wait longer.
  script->read_timeouts.clear();
  EXPECT_TRUE(device.measure().load_on);
  EXPECT_EQ(std::count(script->read_timeouts.begin(), script->read_timeouts.end(), 0ms), Device::STALE_READS_MAX);
}

TEST_F(DeviceTest, MeasureSkipsReportsThatAreNoReplyWithinItsFourReads) {
  script->answer = [](ByteView) -> std::vector<Bytes> {
    // The first report is too short, the second is a request and so lacks the header of a reply.
    // Each uses up one of the four reads, and the measurement arrives on the third.
    return {Bytes(10, 0xAA), protocol::ask_measure(), measurement(true, 1.0, protocol::STATE_LOADING)};
  };
  const Telemetry t = device.measure();
  EXPECT_TRUE(t.load_on);
  EXPECT_EQ(script->writes.size(), 1u);
  EXPECT_THAT(log.messages(),
              ElementsAre("DEBUG DL24 (SIM-0001): пропускаю пакет (пакет має 10 байт, чекали 64)",
                          "DEBUG DL24 (SIM-0001): пропускаю пакет (неправильний заголовок або адреса відповіді)"));
}

TEST_F(DeviceTest, GivesUpAfterFourReadsWithoutTheReplyAndNeverResends) {
  const struct {
    const char* name;
    // In the second row the right measurement stands fifth, behind four reports that do not fit.
    // The reads run out just before it, so the exchange fails exactly as it does in silence.
    std::vector<Bytes> reports;
  } rows[] = {
      {"silent", {}},
      {"wrong replies only", {held({}), held({}), Bytes(3, 0), held({}), measurement(true, 1.0, 0xA0)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    script->writes.clear();
    // A report left from an earlier row would be dropped as late, which adds a read and breaks the
    // exact list of time-outs below.
    script->queued.clear();
    script->read_timeouts.clear();
    script->answer = [&row](ByteView) { return row.reports; };
    const SteadyTime start = time.now();
    EXPECT_THAT([&] { device.measure(); }, ThrowsMessage<DeviceError>(StrEq(NO_MEASUREMENT)));
    // A look for late replies that finds none, then the four reads of the request.
    EXPECT_THAT(script->read_timeouts, ElementsAre(0ms, Device::READ_TIMEOUT, Device::READ_TIMEOUT,
                                                   Device::READ_TIMEOUT, Device::READ_TIMEOUT));
    EXPECT_EQ(script->writes.size(), 1u);
    EXPECT_LE(time.now() - start, 600ms);  // four read time-outs at most
  }
}

TEST_F(DeviceTest, OutOfRangeValuesAreRefusedBeforeAnythingIsWritten) {
  // NaN compares false with every number, so a check of the form "below 0 or above 20" would let
  // it pass. The cutoff row also turns verification off, to show that the range check does not
  // depend on it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const char* current = "струм поза межами приладу: 0..20 А";
  const char* cutoff = "поріг поза межами приладу: 0..200 В";
  // The top of the range is 255 * 60 + 59 = 15359 minutes, so 15360 is one too many, and 0 is one
  // too few.
  const char* timer = "таймер: від 1 хвилини до 255 годин 59 хвилин";
  const struct {
    const char* name;
    std::function<void(Device&)> call;
    const char* text;
  } rows[] = {
      {"current 20.01", [](Device& d) { d.set_current(20.01); }, current},
      {"current -0.1", [](Device& d) { d.set_current(-0.1); }, current},
      {"current NaN", [=](Device& d) { d.set_current(nan); }, current},
      {"current infinite", [=](Device& d) { d.set_current(inf); }, current},
      {"cutoff 200.5", [](Device& d) { d.set_cutoff(200.5); }, cutoff},
      {"cutoff -0.5", [](Device& d) { d.set_cutoff(-0.5); }, cutoff},
      {"cutoff NaN", [=](Device& d) { d.set_cutoff(nan, false); }, cutoff},
      {"timer 0", [](Device& d) { d.set_timer_minutes(0); }, timer},
      {"timer 15360", [](Device& d) { d.set_timer_minutes(15360); }, timer},
      {"timer -5", [](Device& d) { d.set_timer_minutes(-5); }, timer},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT([&] { row.call(device); }, ThrowsMessage<std::invalid_argument>(StrEq(row.text)));
  }
  // Checked once after the loop, as a write made by any of the rows would still be on record.
  EXPECT_TRUE(script->writes.empty());
}

TEST_F(DeviceTest, RangeEndsAreWrittenAndReadBack) {
  device.set_current(20.0);
  device.set_current(0.0);
  device.set_cutoff(200.0);
  device.set_cutoff(0.0);
  EXPECT_EQ(script->count(Cmd::SET_CURRENT), 2);
  EXPECT_EQ(script->count(Cmd::CUTOFF_VOLTS), 2);
  // Set points are verified unless the caller declines, so the four calls ask for the settings
  // four times, with no second try.
  EXPECT_EQ(script->count(Cmd::SETTINGS), 4);
  EXPECT_THAT(time.pauses(), Each(Eq(Device::READBACK_PAUSE)));
}

TEST_F(DeviceTest, CutoffOfTwoPointEightIsAcceptedAsTheLoadsFloat32) {
  // 2.8 has no exact float32 form; the nearest value is about 2.79999995, and that is what the
  // load holds and reports. Comparing the read-back with the double 2.8 for equality would refuse
  // a set point that was taken correctly.
  device.set_cutoff(2.8);
  EXPECT_EQ(script->sim.cutoff_v, 2.799999952316284);
  EXPECT_EQ(device.settings().cutoff_v, 2.799999952316284);
}

TEST_F(DeviceTest, ReadBackComparesWithinTolerance) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    bool current;  // else the cutoff
    double wanted;
    // What the settings reply reports. For a wanted 1.5 A, 1.54 is 0.04 away and passes while 1.56
    // is 0.06 away and fails, so the limit lies between. NaN has to fail too, though no comparison
    // with it is true.
    double holds;
    const char* text;  // nullptr: accepted
  } rows[] = {
      {"current kept at 1.0", true, 1.5, 1.0, "DL24 (SIM-0001): струм не прийнявся, просили 1.5, у приладі 1"},
      {"current within tolerance", true, 1.5, 1.54, nullptr},
      {"current beyond tolerance", true, 1.5, 1.56, "DL24 (SIM-0001): струм не прийнявся, просили 1.5, у приладі 1.56"},
      {"current 20 held as 19.9", true, 20.0, 19.9, "DL24 (SIM-0001): струм не прийнявся, просили 20, у приладі 19.9"},
      {"cutoff kept", false, 3.0, 2.8, "DL24 (SIM-0001): поріг не прийнявся, просили 3, у приладі 2.8"},
      {"cutoff not a number", false, 3.0, nan, "DL24 (SIM-0001): поріг не прийнявся, просили 3, у приладі nan"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both fields get the same number, so a row works for either set point; the device judges only
    // the one it wrote.
    script->answer_with(std::nullopt, held({.current_a = row.holds, .cutoff_v = row.holds}));
    const auto write = [&] { row.current ? device.set_current(row.wanted) : device.set_cutoff(row.wanted); };
    if (row.text == nullptr) {
      EXPECT_NO_THROW(write());
    } else {
      EXPECT_THAT(write, ThrowsMessage<DeviceError>(StrEq(row.text)));
    }
  }
}

TEST_F(DeviceTest, AFailedReadBackNamesWhatCouldNotBeReread) {
  script->answer_nothing();
  // The write itself waits for no reply, so silence shows up only at the read-back. The message
  // puts the name of the set point in front of the exchange's own error.
  EXPECT_THAT([&] { device.set_current(1.5); },
              ThrowsMessage<DeviceError>(StrEq(
                  "DL24 (SIM-0001): не вдалось перечитати струм: DL24 (SIM-0001): прилад не відповів на запит 0x03")));
  script->read_failure = "Прилад зник зі шини";
  // A failure of the transport is wrapped in the same way here, unlike in load(), which lets a
  // TransportError through unchanged.
  EXPECT_THAT([&] { device.set_cutoff(3.0); },
              ThrowsMessage<DeviceError>(StrEq("DL24 (SIM-0001): не вдалось перечитати поріг: Прилад зник зі шини")));
}

TEST_F(DeviceTest, WithoutVerifyOnlyTheSetPointIsWritten) {
  device.set_current(2.0, false);
  device.set_cutoff(3.0, false);
  // With false as the second argument a call costs one write: no settings request follows, and no
  // pause before it.
  EXPECT_EQ(script->writes.size(), 2u);
  EXPECT_TRUE(time.pauses().empty());
}

TEST_F(DeviceTest, SelectCcWaitsForTheModeChangeAndChecksIt) {
  // Starting in another mode with the load on makes both effects visible: select_cc() has to end
  // in CC and with the load off.
  script->sim.mode = LoadMode::CR;
  script->sim.load_on = true;
  device.select_cc();
  EXPECT_EQ(script->sim.mode, LoadMode::CC);
  EXPECT_FALSE(script->sim.load_on);
  EXPECT_THAT(time.pauses(), ElementsAre(Device::MODE_PAUSE));

  // The settings still report CR after the command, so the check must go by what the load says and
  // not by the command having been sent.
  script->answer_with(std::nullopt, held({.mode = LoadMode::CR}));
  EXPECT_THAT([&] { device.select_cc(); }, ThrowsMessage<DeviceError>(StrEq("прилад не підтвердив режим CC")));
}

TEST_F(DeviceTest, TimerIsSplitIntoHoursAndMinutesAndReadBack) {
  const struct { int minutes, hours, minute_part; } rows[] = {{125, 2, 5}, {15359, 255, 59}, {1, 0, 1}, {60, 1, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.minutes);
    script->writes.clear();
    device.set_timer_minutes(row.minutes);
    // Hours go before minutes, and a single settings request then checks both. 125 minutes become
    // 2 and 5, and 60 become 1 and 0, so a zero part is sent as well.
    EXPECT_THAT(script->writes, ElementsAre(protocol::timer_hours(row.hours), protocol::timer_minutes(row.minute_part),
                                            protocol::ask_settings()));
    EXPECT_EQ(script->sim.timer_minutes, row.minutes);
  }
}

TEST_F(DeviceTest, TimerThatTheLoadDidNotTakeIsReported) {
  // 2 h 4 min are 124 minutes against the 125 asked for. The hours match, so only a check that
  // includes the minutes notices it.
  script->answer_with(std::nullopt, held({.timer_hours = 2, .timer_minute_part = 4}));
  EXPECT_THAT([&] { device.set_timer_minutes(125); },
              ThrowsMessage<DeviceError>(StrEq("прилад не підтвердив страховочний таймер")));
}

TEST_F(DeviceTest, OnIsConfirmedOnTheSimulatorByTheFirstMeasurement) {
  const Telemetry t = device.load(true);
  EXPECT_TRUE(t.load_on);
  EXPECT_THAT(script->writes, ElementsAre(protocol::load_on(), protocol::ask_measure()));
  EXPECT_TRUE(time.pauses().empty());
}

TEST_F(DeviceTest, OnIsConfirmedByTheFlagAloneAndOffByFlagAndCurrent) {
  const struct {
    const char* name;
    bool on;
    // ON is accepted while the state is idle and the current zero, as the flag alone decides. OFF
    // needs the flag cleared and almost no current: 0.049 A still passes here, while 0.2 A is
    // refused in the next test.
    Bytes reading;
  } rows[] = {
      {"ON with no current yet", true, measurement(true, 0.0, protocol::STATE_IDLE)},
      {"OFF with a residual current", false, measurement(false, 0.049, protocol::STATE_IDLE)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    script->answer_with(row.reading, std::nullopt);
    // Equal raw bytes show that load() returns the very measurement that confirmed the switch.
    EXPECT_EQ(device.load(row.on).raw, row.reading);
  }
  EXPECT_TRUE(time.pauses().empty());
}

TEST_F(DeviceTest, UnconfirmedSwitchIsRepeatedEverySecondUntilItsDeadline) {
  const struct {
    const char* name;
    bool on;
    Bytes reading;
    int commands;      // the first and one per second before the deadline
    int measurements;  // one every 0.05 s up to and including the deadline
    const char* text;
  } rows[] = {
      {"OFF still drawing current", false, measurement(false, 0.2, protocol::STATE_LOADING), 5, 101,
       "прилад не підтвердив OFF: прапорець 0, стан 0x00a0, струм 0.200 А"},
      {"OFF with the flag still set", false, measurement(true, 0.0, protocol::STATE_IDLE), 5, 101,
       "прилад не підтвердив OFF: прапорець 1, стан 0x0020, струм 0.000 А"},
      {"ON without the flag", true, measurement(false, 0.0, protocol::STATE_IDLE), 2, 41,
       "прилад не підтвердив ON: прапорець 0, стан 0x0020, струм 0.000 А"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The log is not cleared between rows, so the warnings of earlier rows are counted here and
    // skipped below.
    const std::size_t earlier_warnings = warnings().size();
    script->writes.clear();
    script->answer_with(row.reading, std::nullopt);
    const SteadyTime start = time.now();
    EXPECT_THAT([&] { device.load(row.on); }, ThrowsMessage<DeviceError>(StrEq(row.text)));
    EXPECT_EQ(time.now() - start, row.on ? Device::LOAD_ON_TIMEOUT : Device::LOAD_OFF_TIMEOUT);
    // Replies take no time on the test clock, so the counts are exact. For OFF, 100 steps of 0.05
    // s fill 5 s, and measuring at both ends makes 101; commands go out at 0, 1, 2, 3 and 4 s,
    // with none at the deadline. For ON, 2 s give 41 measurements and commands at 0 and 1 s.
    EXPECT_EQ(script->count(Cmd::LOAD_SWITCH), row.commands);
    EXPECT_EQ(script->count(Cmd::MEASURE), row.measurements);
    const std::string word = row.on ? "ON" : "OFF";
    // One warning per failed switch, with the last frame in it, and not one for each repetition.
    EXPECT_THAT(warnings(earlier_warnings), ElementsAre("WARNING DL24 (SIM-0001): без підтвердження " + word +
                                                        ", кадр " + strings::hex(row.reading)));
  }
}

TEST_F(DeviceTest, OnAtASilentLoadFailsWithTheMeasurementsOwnErrorOnceTheDeadlineIsOver) {
  script->answer_nothing();
  const SteadyTime start = time.now();
  EXPECT_THAT([&] { device.load(true); }, ThrowsMessage<DeviceError>(StrEq(NO_MEASUREMENT)));
  EXPECT_GE(time.now() - start, Device::LOAD_ON_TIMEOUT);
  // The deadline does not cut a measurement short. One begun just before 2 s still runs through
  // its four reads, at most 600 ms, which gives 2.6 s as the upper limit.
  EXPECT_LE(time.now() - start, 2600ms);
  EXPECT_EQ(script->count(Cmd::LOAD_SWITCH), 2);
  // Without any reply there is no frame to show, so the missing confirmation is not logged as a
  // warning.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(DeviceTest, AMissedMeasurementBeforeTheDeadlineIsWaitedOut) {
  int measurements = 0;
  script->answer = [&measurements](ByteView request) -> std::vector<Bytes> {
    // The script is asked about each write, the switch command included; that one gets no answer
    // and must not count as a measurement.
    if (protocol::parse_request(request).cmd != static_cast<int>(Cmd::MEASURE)) return {};
    if (++measurements == 1) return {};
    return {measurement(true, 1.0, protocol::STATE_LOADING)};
  };
  const SteadyTime start = time.now();
  EXPECT_TRUE(device.load(true).load_on);
  EXPECT_EQ(measurements, 2);
  EXPECT_EQ(script->count(Cmd::LOAD_SWITCH), 1);  // confirmed before the first repetition was due
  // The missed measurement costs at most its 600 ms of reads, less than the second after which the
  // command would be repeated.
  EXPECT_LT(time.now() - start, Device::LOAD_REPEAT_EVERY);
}

TEST_F(DeviceTest, TransportFailureDuringASwitchPropagatesAtOnce) {
  script->read_failure = "Прилад зник зі шини";
  const SteadyTime start = time.now();
  EXPECT_THAT([&] { device.load(false); }, ThrowsMessage<TransportError>(StrEq("Прилад зник зі шини")));
  // The clock has not moved, so there was neither a pause nor another try: a broken link ends the
  // switch at once, while a missing reply is waited out until the deadline.
  EXPECT_EQ(time.now(), start);
  EXPECT_THAT(script->writes, ElementsAre(protocol::load_off()));  // the first read failed, before the request
}

TEST_F(DeviceTest, IdentityComesFromTheTransport) {
  EXPECT_EQ(device.name, NAME);
  EXPECT_EQ(device.serial(), "SIM-0001");
  EXPECT_EQ(device.time_scale(), 1.0);

  script->identity.serial_number.clear();
  // The existing device sees the change, so serial() asks the transport when called and falls back
  // to the ids when there is no serial number.
  EXPECT_EQ(device.serial(), "0483:5750");
  EXPECT_EQ(Device(script).name, "DL24 [0483:5750]");
  // A name given by the caller replaces the one derived from the identity.
  EXPECT_EQ(Device(script, "Стенд 1").name, "Стенд 1");

  auto sim = std::make_shared<SimulatedLoad>();
  sim->speed = 120.0;
  EXPECT_EQ(Device(sim).time_scale(), 120.0);
  // Only the simulator itself counts as simulated, not a link that merely answers like one.
  EXPECT_TRUE(Device(sim).simulated());
  EXPECT_FALSE(device.simulated());
}

TEST_F(DeviceTest, ScopedUseOpensAndClosesTheTransportForGood) {
  auto sim = std::make_shared<SimulatedLoad>();
  Device load(sim);
  EXPECT_EQ(&load.open(), &load);
  // Unlike close(), reopen() is not final: the scope below can still open the device and measure
  // with it.
  load.reopen();
  {
    // The device is already open here, so opening it again has to do no harm. Leaving the block
    // closes it, even if a check inside throws.
    OpenScope<Device> scope(load);
    EXPECT_TRUE(sim->opened());
    EXPECT_DOUBLE_EQ(load.measure().volts, 4.15);
  }
  EXPECT_FALSE(sim->opened());
  EXPECT_TRUE(load.closed());
  // Opening after the close is silently ignored: the link stays shut, and the error comes only
  // with the next exchange.
  load.open();
  EXPECT_FALSE(sim->opened());
  EXPECT_THAT([&] { load.measure(); }, ThrowsMessage<TransportError>(StrEq("Прилад закрито")));
}

}  // namespace
}  // namespace stand
