#pragma once

// A discharge session on a simulated load, a real results database in a temporary folder and one
// test clock that drives the load, the controller's pauses and the session's wall clock alike.
// Measurements can be scripted to give readings the simulator never produces, and the load can be
// told to ignore switch or set-point commands.

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "helpers/temp_dir.h"
#include "helpers/test_clock.h"
#include "link/scripted_load.h"
#include "stand/discharge/session.h"

namespace stand::testing {

class SessionFixture : public ::testing::Test {
 public:
  SessionFixture() {
    link->answer = [this](ByteView request) { return answer(request); };
    device->open();
  }

  std::shared_ptr<DischargeSession> make_session(Plan plan = {}, bool with_storage = true) {
    return std::make_shared<DischargeSession>(
        device, std::move(plan), with_storage ? storage : nullptr, [this](DischargeSession&) { ++finish_calls; },
        [this] { return wall(); });
  }

  // A running session with the default plan (1 A down to 2.8 V, 3 Ah expected).
  std::shared_ptr<DischargeSession> started_session(Plan plan = {}) {
    auto session = make_session(std::move(plan));
    session->start();
    return session;
  }

  Progress tick(DischargeSession& session, TestClock::Duration after = std::chrono::seconds(1)) {
    time.advance(after);
    return session.tick();
  }

  // Ticks once a second until the session finishes; at most `limit` ticks.
  void tick_until_finished(DischargeSession& session, int limit = 1000) {
    for (int i = 0; i < limit && !finished(session.state()); ++i) tick(session);
  }

  // A reading with current flowing.
  static Telemetry loaded(double volts, double charge_ah, double energy_wh = 0.0, double amps = 1.0) {
    return Telemetry{.volts = volts,
                     .amps = amps,
                     .energy_wh = energy_wh,
                     .charge_ah = charge_ah,
                     .load_on = true,
                     .state = protocol::STATE_LOADING};
  }
  // A reading of a load that switched itself off.
  static Telemetry switched_off(double volts, double charge_ah) {
    return Telemetry{.volts = volts, .charge_ah = charge_ah, .state = protocol::STATE_IDLE};
  }

  std::chrono::system_clock::time_point wall() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(time.now().time_since_epoch()));
  }

  int samples_stored() const {
    SQLite::Database db(database_path.string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COUNT(*) FROM samples").getInt();
  }

  SimulatedLoad& sim() { return link->sim; }

  TestClock time;
  std::shared_ptr<ScriptedLoad> link = std::make_shared<ScriptedLoad>(time);
  std::shared_ptr<Device> device = std::make_shared<Device>(link, "", time.clock(), time.sleeper());
  TempDir folder;
  std::filesystem::path database_path = folder / "stand.db";
  std::shared_ptr<Storage> storage = std::make_shared<Storage>(database_path);
  int finish_calls = 0;

  // The load's behaviour beyond the simulator.
  std::deque<Telemetry> readings;  // answers to the next measurement requests, in order
  bool ignore_off = false;
  bool ignore_on = false;
  bool ignore_set_current = false;

 private:
  std::vector<Bytes> answer(ByteView request) {
    const protocol::Request r = protocol::parse_request(request);
    if (r.cmd == static_cast<int>(Cmd::MEASURE) && !readings.empty()) {
      const Telemetry next = readings.front();
      readings.pop_front();
      return {protocol::measure_reply(next)};
    }
    const bool switch_on = r.data[0] != 0;
    if (r.cmd == static_cast<int>(Cmd::LOAD_SWITCH) && ((switch_on && ignore_on) || (!switch_on && ignore_off))) {
      return {};
    }
    if (r.cmd == static_cast<int>(Cmd::SET_CURRENT) && ignore_set_current) return {};
    sim().write(request);
    std::vector<Bytes> replies;
    while (std::optional<Bytes> reply = sim().read(std::chrono::milliseconds::zero())) replies.push_back(*reply);
    return replies;
  }
};

}  // namespace stand::testing
