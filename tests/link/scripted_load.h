#pragma once

// A load whose answers the test writes: each request goes to `answer`, and the reports it returns
// are queued for reading, at once or, when asked, some time later. A read waits on the test clock
// for a report due within its time-out, and takes its whole time-out when none is, as a silent
// load does. By default it answers like the simulator it wraps.

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helpers/test_clock.h"
#include "stand/link/simulator.h"

namespace stand::testing {

class ScriptedLoad : public Transport {
 public:
  // A report on its way to the host, readable from `arrives` on.
  struct Reply {
    Bytes report;
    SteadyTime arrives;
  };

  explicit ScriptedLoad(TestClock& time) : _time(time) {
    sim.clock = time.clock();
    sim.open();
  }

  const DeviceInfo& info() const override { return identity; }
  void open() override { opened = true; }
  void close() override { opened = false; }

  std::size_t write(ByteView payload) override {
    if (write_failure) throw TransportError(*write_failure);
    writes.emplace_back(payload.begin(), payload.end());
    const SteadyTime arrives = _time.now() + std::exchange(_next_delay, {});
    for (Bytes& report : answer(payload)) queued.push_back(Reply{std::move(report), arrives});
    return payload.size();
  }

  std::optional<Bytes> read(std::chrono::milliseconds timeout) override {
    if (read_failure) throw TransportError(*read_failure);
    read_timeouts.push_back(timeout);
    const SteadyTime until = _time.now() + timeout;
    if (queued.empty() || queued.front().arrives > until) {
      _time.advance(timeout);
      return std::nullopt;
    }
    _time.advance(std::max(queued.front().arrives - _time.now(), TestClock::Duration::zero()));
    Bytes report = std::move(queued.front().report);
    queued.pop_front();
    return report;
  }

  // The replies to the next request arrive `delay` after it, as those of a busy load.
  void delay_next_replies(std::chrono::milliseconds delay) { _next_delay = delay; }

  // How many requests with this command were written.
  int count(Cmd cmd) const {
    return static_cast<int>(std::count_if(writes.begin(), writes.end(), [cmd](const Bytes& w) {
      return protocol::parse_request(w).cmd == static_cast<int>(cmd);
    }));
  }

  // Replies to measurement and settings requests with fixed frames; nothing to other requests.
  void answer_with(std::optional<Bytes> measurement, std::optional<Bytes> settings) {
    answer = [=](ByteView request) -> std::vector<Bytes> {
      const int cmd = protocol::parse_request(request).cmd;
      if (cmd == static_cast<int>(Cmd::MEASURE) && measurement) return {*measurement};
      if (cmd == static_cast<int>(Cmd::SETTINGS) && settings) return {*settings};
      return {};
    };
  }
  void answer_nothing() { answer_with(std::nullopt, std::nullopt); }

  DeviceInfo identity = SimulatedLoad::default_info();
  SimulatedLoad sim;  // what answers by default, on the test clock
  std::function<std::vector<Bytes>(ByteView)> answer = [this](ByteView request) {
    sim.write(request);
    std::vector<Bytes> replies;
    while (std::optional<Bytes> reply = sim.read(std::chrono::milliseconds::zero())) replies.push_back(*reply);
    return replies;
  };
  std::deque<Reply> queued;
  std::vector<Bytes> writes;
  std::vector<std::chrono::milliseconds> read_timeouts;  // of every read, in order
  std::optional<std::string> write_failure;              // every write fails with this text once set
  std::optional<std::string> read_failure;               // every read fails with this text once set
  bool opened = false;

 private:
  TestClock& _time;
  std::chrono::milliseconds _next_delay{0};
};

inline Bytes measurement(bool flag, double amps, std::uint16_t state) {
  return protocol::measure_reply(Telemetry{.volts = 3.7, .amps = amps, .load_on = flag, .state = state});
}

inline Bytes held(Settings settings) { return protocol::settings_reply(settings); }

}  // namespace stand::testing
