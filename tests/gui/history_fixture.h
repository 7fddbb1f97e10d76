#pragma once

// Runs for the history's tests, stored by real discharge sessions on simulated loads whose every
// clock is one test clock (the load, the controller's pauses and the session's wall clock), so that
// half an hour of discharge with its samples every 30 s passes in a moment.

#include <memory>
#include <string>

#include "helpers/test_clock.h"
#include "stand/discharge/session.h"
#include "stand/link/simulator.h"

namespace stand::gui::testing {

class SimulatedDischarges {
 public:
  static constexpr std::chrono::seconds TICK{10};

  explicit SimulatedDischarges(std::shared_ptr<Storage> storage) : _storage(std::move(storage)) {}

  // A started discharge of a 0.5 Ah cell at 1 A down to 3.0 V on its own simulated load.
  std::shared_ptr<DischargeSession> start(const std::string& serial, int position, const std::string& note = "") {
    DeviceInfo info = SimulatedLoad::default_info();
    info.serial_number = serial;
    auto sim = std::make_shared<SimulatedLoad>(info, Cell{.capacity_ah = CAPACITY_AH});
    sim->clock = time.clock();
    auto device = std::make_shared<Device>(sim, "", time.clock(), time.sleeper());
    device->open();
    const Plan plan{.operator_ = "Олена",
                    .stand = "1",
                    .position = position,
                    .current_a = 1.0,
                    .cutoff_v = CUTOFF,
                    .expected_ah = CAPACITY_AH,
                    .note = note};
    auto session = std::make_shared<DischargeSession>(device, plan, _storage, nullptr, [this] { return wall(); });
    session->start();
    return session;
  }

  // Ticks `session` every 10 s of the test clock, `ticks` times or until it ends.
  void run(DischargeSession& session, int ticks = MAX_TICKS) {
    for (int i = 0; i < ticks && !finished(session.state()); ++i) {
      time.advance(TICK);
      session.tick();
    }
  }

  std::int64_t run_id(const DischargeSession& session) const { return *session.run()->id; }

  static constexpr double CAPACITY_AH = 0.5;
  static constexpr double CUTOFF = 3.0;  // V
  static constexpr int MAX_TICKS = 1000;

  ::stand::testing::TestClock time;

 private:
  std::chrono::system_clock::time_point wall() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(time.now().time_since_epoch()));
  }

  std::shared_ptr<Storage> _storage;
};

}  // namespace stand::gui::testing
