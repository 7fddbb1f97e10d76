// 24 channel workers on simulated loads (speed 120, 3 Ah cells) with a real results database, all
// discharging at a poll interval of 0.1 s for 30 s of wall time. Reports the CPU time as a share
// of one core, the peak resident memory and the largest heartbeat age seen.
//
// Goals: under 5% of one core, under 60 MB resident, heartbeat age under 0.5 s.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "stand/discharge/workers.h"
#include "stand/link/simulator.h"

namespace {

using namespace stand;
using Clock = std::chrono::steady_clock;

constexpr int POSITIONS = 24;
constexpr std::chrono::milliseconds POLL_INTERVAL{100};
constexpr auto RUN_FOR = std::chrono::seconds(30);

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double peak_resident_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

}  // namespace

int main() {
  const auto folder = std::filesystem::temp_directory_path() / "stand-workers-bench";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto storage = std::make_shared<Storage>(folder / "stand.db");

  std::vector<std::shared_ptr<Slot>> slots;
  std::vector<std::unique_ptr<ChannelWorker>> workers;
  for (int number = 1; number <= POSITIONS; ++number) {
    DeviceInfo info = SimulatedLoad::default_info();
    info.serial_number = "SIM-" + std::to_string(number);
    auto sim = std::make_shared<SimulatedLoad>(info, Cell{.capacity_ah = 3.0});
    sim->speed = 120.0;
    auto device = std::make_shared<Device>(sim);
    device->open();
    slots.push_back(std::make_shared<Slot>(std::make_shared<Position>(Position{.number = number}), device));
    workers.push_back(std::make_unique<ChannelWorker>(slots.back(), storage, POLL_INTERVAL));
  }
  for (auto& worker : workers) {
    while (!worker->ready()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < POSITIONS; ++i) {
    workers[i]->start(std::make_shared<DischargeSession>(slots[i]->device, Plan{.position = i + 1}, storage));
  }
  // A start holds its worker for half a second of pauses; the figures are for the running stand.
  for (auto& slot : slots) {
    while (slot->session.get()->state() != State::RUNNING) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const double cpu_before = cpu_seconds();
  const auto started = Clock::now();
  double worst_heartbeat_age = 0.0;
  while (Clock::now() - started < RUN_FOR) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const SteadyTime now = monotonic_clock()();
    for (auto& worker : workers) {
      worst_heartbeat_age =
          std::max(worst_heartbeat_age, std::chrono::duration<double>(now - worker->heartbeat()).count());
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpu_share = (cpu_seconds() - cpu_before) / wall;

  int running = 0;
  for (auto& slot : slots) running += slot->session.get()->state() == State::RUNNING ? 1 : 0;
  for (auto& worker : workers) worker->close();
  std::filesystem::remove_all(folder);

  std::printf("positions discharging at the end: %d of %d\n", running, POSITIONS);
  std::printf("CPU time: %.2f%% of one core (goal < 5%%)\n", 100.0 * cpu_share);
  std::printf("peak resident memory: %.1f MB (goal < 60 MB)\n", peak_resident_mb());
  std::printf("largest heartbeat age: %.3f s (goal < 0.5 s)\n", worst_heartbeat_age);
  return running == POSITIONS ? 0 : 1;
}
