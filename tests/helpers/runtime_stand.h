#pragma once

// A stand below any window, for the runtime's tests and the window's: positions with simulated
// loads under real devices (passing for real ones when asked), a real runtime with its channel
// workers, a real results database and configuration file in a temporary folder, and one
// monotonic clock for the workers' polls and the close protocol that only the test moves. The
// workers' waits leave that clock alone and let a moment of real time pass, so that they take
// their commands at once and poll as the test moves the clock on.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helpers/temp_dir.h"
#include "helpers/test_clock.h"
#include "stand/discharge/runtime.h"
#include "stand/link/simulator.h"

namespace stand::testing {

// A simulated load that does not show itself as one: the stand counts as live.
class LiveTransport : public Transport {
 public:
  explicit LiveTransport(std::shared_ptr<SimulatedLoad> load) : _load(std::move(load)) {}
  const DeviceInfo& info() const override { return _load->info(); }
  void open() override { _load->open(); }
  void close() override { _load->close(); }
  std::size_t write(ByteView payload) override { return _load->write(payload); }
  std::optional<Bytes> read(std::chrono::milliseconds timeout) override { return _load->read(timeout); }
  double time_scale() const override { return _load->time_scale(); }

 private:
  std::shared_ptr<SimulatedLoad> _load;
};

// Holds every pause of the devices while closed, so that a start stays under way in its worker;
// open, pauses pass at once and starts take no time.
class Gate {
 public:
  void pause() {
    std::unique_lock lock(_lock);
    ++_waiting;
    _changed.notify_all();
    _changed.wait(lock, [this] { return _open; });
    --_waiting;
  }
  void set_open(bool open) {
    std::lock_guard lock(_lock);
    _open = open;
    _changed.notify_all();
  }
  bool holding() { return waiting() > 0; }
  int waiting() {
    std::lock_guard lock(_lock);
    return _waiting;
  }

 private:
  std::mutex _lock;  // guards _open and _waiting
  std::condition_variable _changed;
  bool _open = true;
  int _waiting = 0;
};

class RuntimeStand {
 public:
  static constexpr double POLL = 0.1;  // s, the fastest the configuration allows
  static constexpr std::chrono::milliseconds POLL_TIME{100};
  static constexpr std::chrono::seconds DEADLINE{15};

  // Positions numbered from 1; `loads[i]` tells whether position i+1 has a load. With `live`, the
  // simulated loads pass for real ones.
  void make_stand(const std::vector<bool>& loads, bool live = false) {
    config->poll_seconds = POLL;
    config->operator_ = "Олена";
    for (std::size_t i = 0; i < loads.size(); ++i) {
      const int number = static_cast<int>(i) + 1;
      auto position = config->bind(number, loads[i] ? "SIM-" + std::to_string(number) : "");
      std::shared_ptr<Device> device;
      std::shared_ptr<SimulatedLoad> sim;
      if (loads[i]) {
        DeviceInfo info = SimulatedLoad::default_info();
        info.serial_number = position->serial;
        sim = std::make_shared<SimulatedLoad>(info);
        std::shared_ptr<Transport> transport = sim;
        if (live) transport = std::make_shared<LiveTransport>(sim);
        device = std::make_shared<Device>(transport, "", monotonic_clock(), [this](auto) { gate.pause(); });
        device->open();
      }
      sims.push_back(sim);
      slots.push_back(std::make_shared<Slot>(position, device));
    }
    config->save(folder / CONFIG_NAME);
  }

  StandRuntime& open_runtime(std::shared_ptr<Syncer> syncer = nullptr,
                             std::function<void(const Plan&)> before_start = nullptr) {
    runtime = std::make_shared<StandRuntime>(
        config, storage, slots, syncer ? std::vector{std::move(syncer)} : std::vector<std::shared_ptr<Syncer>>{},
        RuntimeOptions{.clock = monotonic.clock(),
                       .pause = [](auto) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                       .close_wait = close_wait,
                       .before_start = std::move(before_start)});
    return *runtime;
  }

  // Checks `condition` until it holds or the deadline has passed, the clock moving on by a poll
  // before every check; whether it held.
  template <typename Condition>
  bool polls_until(Condition condition, std::chrono::milliseconds deadline = DEADLINE) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      monotonic.advance(POLL_TIME);
      if (condition()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::shared_ptr<DischargeSession> session(int number) { return slots.at(number - 1)->session.get(); }
  ChannelWorker& worker(int number) { return *slots.at(number - 1)->worker; }

  bool all_ready() {
    for (const auto& slot : slots) {
      if (slot->worker && !slot->worker->ready()) return false;
    }
    return true;
  }
  // Running, and the worker has taken the session's own message since.
  bool running(int number) {
    const auto current = session(number);
    return current && current->state() == State::RUNNING && !worker(number).busy() &&
           worker(number).message() == current->message();
  }
  // Finished, OFF confirmed by the worker and the result handled.
  bool settled(int number) {
    const auto current = session(number);
    return current && finished(current->state()) && !current->pending_save() && worker(number).off_confirmed() &&
           worker(number).message() == current->message();
  }

  // The gate opens first, so that no worker is held in a pause while the runtime closes.
  void close_stand() {
    gate.set_open(true);
    runtime.reset();
  }

  TempDir folder;
  std::shared_ptr<Config> config = std::make_shared<Config>();
  std::shared_ptr<Storage> storage = std::make_shared<Storage>(folder / "stand.db");
  std::vector<std::shared_ptr<SimulatedLoad>> sims;  // null where a position has no load
  std::vector<std::shared_ptr<Slot>> slots;
  Gate gate;
  TestClock monotonic;
  // The runtime's wait for its workers at the close; a test of stuck workers shortens it before
  // the runtime is made.
  std::chrono::milliseconds close_wait = ChannelWorker::CLOSE_WAIT;
  std::shared_ptr<StandRuntime> runtime;
};

}  // namespace stand::testing
