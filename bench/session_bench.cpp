// The session's own cost per supervision tick on the simulator: without a storage, and with a real
// one taking a sample every 30 s of the injected clock; and without a storage again with the
// readings corrected by a calibration, whose share of the tick is meant to stay under 10 %.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "stand/discharge/session.h"
#include "stand/link/simulator.h"

namespace stand {
namespace {

// One fake second passes per tick; the controller's pauses pass at once.
struct FakeTime {
  SteadyTime now{std::chrono::seconds(1000)};
  std::chrono::system_clock::time_point wall() const {
    return std::chrono::system_clock::time_point(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()));
  }
};

// A load and wiring that every correction applies to.
const ChannelCalibration CALIBRATED{.load = {.volts_gain = 1.012, .volts_offset = 0.008, .amps_gain = 0.985},
                                    .wiring = {.wiring_mohm = 30.0}};

void run_ticks(benchmark::State& state, std::shared_ptr<Storage> storage, const ChannelCalibration& calibration = {}) {
  FakeTime time;
  auto sim = std::make_shared<SimulatedLoad>();
  sim->clock = [&] { return time.now; };
  sim->cell = Cell{.capacity_ah = 1e9};  // never runs down to the cutoff
  auto device = std::make_shared<Device>(sim, "", sim->clock,
                                         [&](std::chrono::steady_clock::duration pause) { time.now += pause; });
  device->open();
  DischargeSession session(device, Plan{.calibration = calibration}, storage, nullptr, [&] { return time.wall(); });
  session.start();
  sim->timer_minutes = 0;  // the safety timer would end the discharge after 234 fake minutes
  for (auto _ : state) {
    time.now += std::chrono::seconds(1);
    benchmark::DoNotOptimize(session.tick());
  }
  if (session.state() != State::RUNNING) state.SkipWithError("the discharge ended during the benchmark");
}

void TickWithoutStorage(benchmark::State& state) { run_ticks(state, nullptr); }
BENCHMARK(TickWithoutStorage);

void TickCalibratedWithoutStorage(benchmark::State& state) { run_ticks(state, nullptr, CALIBRATED); }
BENCHMARK(TickCalibratedWithoutStorage);

void TickWithStorage(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / "stand-session-bench";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  run_ticks(state, std::make_shared<Storage>(folder / "stand.db"));
  std::filesystem::remove_all(folder);
}
BENCHMARK(TickWithStorage);

}  // namespace
}  // namespace stand
