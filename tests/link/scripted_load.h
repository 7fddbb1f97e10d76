#pragma once

// A load whose answers the test writes: each request goes to `answer`, and the reports it returns
// are queued for reading. A read with nothing queued takes its whole time-out on the test clock,
// as a silent load does. By default it answers like the simulator it wraps.

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "stand/link/simulator.h"
#include "support/test_clock.h"

namespace stand::testing {

class ScriptedLoad : public Transport {
 public:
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
    for (Bytes& report : answer(payload)) queued.push_back(std::move(report));
    return payload.size();
  }

  std::optional<Bytes> read(int timeout_ms) override {
    if (read_failure) throw TransportError(*read_failure);
    ++reads;
    if (queued.empty()) {
      _time.advance(timeout_ms / 1000.0);
      return std::nullopt;
    }
    Bytes report = std::move(queued.front());
    queued.pop_front();
    return report;
  }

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

  DeviceInfo identity = FakeTransport::default_info();
  FakeTransport sim;  // what answers by default, on the test clock
  std::function<std::vector<Bytes>(ByteView)> answer = [this](ByteView request) {
    sim.write(request);
    std::vector<Bytes> replies;
    while (std::optional<Bytes> reply = sim.read()) replies.push_back(std::move(*reply));
    return replies;
  };
  std::deque<Bytes> queued;
  std::vector<Bytes> writes;
  std::optional<std::string> write_failure;  // every write fails with this text once set
  std::optional<std::string> read_failure;   // every read fails with this text once set
  int reads = 0;
  bool opened = false;

 private:
  TestClock& _time;
};

inline Bytes measurement(bool flag, double amps, std::uint16_t state) {
  return protocol::measure_reply(Telemetry{.volts = 3.7, .amps = amps, .load_on = flag, .state = state});
}

inline Bytes held(Settings settings) { return protocol::settings_reply(settings); }

}  // namespace stand::testing
