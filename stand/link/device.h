#pragma once

// One DL24 load as an object with the few operations a discharge needs. The load acknowledges
// nothing it is told, so every written set-point, the mode and the timer are read back, and a
// switch ON or OFF counts only once a fresh measurement shows it. The firmware ignores the
// cutoff threshold written into it; the threshold is written for the load's display only.
//
// One owner per load: a device is shared by std::shared_ptr and never copied. Its owner (start-up)
// opens it and closes it for good; the position's worker exchanges with it meanwhile and may
// reopen its link after a failure, but never a device its owner has closed.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "stand/link/load.h"
#include "stand/link/protocol.h"
#include "stand/link/transport.h"
#include "stand/util/clock.h"

namespace stand {

// The load answered something other than expected, did not answer, or did not confirm.
class DeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Device : public Load {
 public:
  static constexpr std::chrono::milliseconds READ_TIMEOUT{150};  // each read while waiting for a reply
  static constexpr int READ_ATTEMPTS = 4;                        // reads per request before giving up
  // Replies still waiting before a request are late answers to an earlier one; at most this
  // many are read off and dropped, so that a load that never stops talking cannot hold a request.
  static constexpr int STALE_READS_MAX = 8;
  static constexpr std::chrono::milliseconds LOAD_ON_TIMEOUT{2000};    // for an ON to be confirmed
  static constexpr std::chrono::milliseconds LOAD_OFF_TIMEOUT{5000};   // for an OFF to be confirmed
  static constexpr std::chrono::milliseconds LOAD_REPEAT_EVERY{1000};  // repetition of an unconfirmed switch
  static constexpr std::chrono::milliseconds READBACK_PAUSE{50};       // before every read-back
  static constexpr std::chrono::milliseconds MODE_PAUSE{300};          // the load applies a mode change late
  static constexpr std::chrono::milliseconds CONFIRM_PAUSE{50};        // between measurements confirming a switch

  // What the load holds and accepts; the discharge plan is checked against the same limits.
  static constexpr double READBACK_TOLERANCE = 0.05;  // A or V between a set-point and its read-back
  static constexpr double MAX_CURRENT = 20.0;         // A
  static constexpr double MAX_CUTOFF = 200.0;         // V
  static constexpr int MIN_TIMER_MINUTES = 1;
  static constexpr int MAX_TIMER_MINUTES = 255 * 60 + 59;  // what the load's hours and minutes bytes hold

  // A closed device. `name` heads log lines and error texts; empty: the transport's label.
  explicit Device(std::shared_ptr<Transport> transport, std::string name = {}, SteadyClock clock = monotonic_clock(),
                  Sleeper sleep = thread_sleeper());
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  Device(Device&&) = delete;
  Device& operator=(Device&&) = delete;

  // Opens the transport; returns the device so that construction and opening chain. Does
  // nothing on a device its owner has closed.
  Device& open();
  // The owner's close, and final: the transport is closed once any exchange in progress has
  // ended, and from then on every exchange fails with TransportError without reaching it.
  void close();
  // Closed by its owner.
  bool closed() const { return _closed; }
  // A fresh handle to the same load after a link failure: closes and opens the transport. Does
  // nothing on a device its owner has closed.
  void reopen();

  const DeviceInfo& info() const { return _transport->info(); }
  const std::string& label() const override { return name; }
  // The serial number, or the "0483:5750" ids of a load that reports none.
  std::string serial() const override;
  double time_scale() const override { return _transport->time_scale(); }
  // A simulated load rather than one on USB.
  bool simulated() const { return _transport->simulated(); }

  Telemetry measure() override;
  Settings settings() override;
  void set_current(double amps, bool verify = true) override;
  void set_cutoff(double volts, bool verify = true) override;
  void select_cc() override;
  // Repeats the command until a measurement confirms it. Each command and measurement is an
  // exchange of its own, so the owner's close can come between.
  Telemetry load(bool on) override;
  void set_timer_minutes(int minutes) override;

  const std::string name;

 private:
  // Runs `work` on the transport as one exchange: under the lock, and only while not closed.
  template <typename Work>
  auto _exchange(Work&& work);
  void _send(ByteView command);
  // Drops late replies, writes `request` once and reads until the reply to `expect` arrives,
  // skipping anything else.
  Bytes _ask(ByteView request, Cmd expect);
  void _drop_stale_replies();
  void _expect(double Settings::*pick, double wanted, std::string_view label, double tolerance = READBACK_TOLERANCE);

  const std::shared_ptr<Transport> _transport;
  const SteadyClock _clock;
  const Sleeper _sleep;
  std::mutex _link_lock;              // orders open, close and every exchange on `_transport`
  std::atomic<bool> _closed = false;  // set once, under _link_lock, by the owner's close
};

// Builds and opens a device over every known load found on USB (the first `limit` of them when
// given); a load that fails to open is logged and left out.
std::vector<std::shared_ptr<Device>> open_devices(std::optional<std::size_t> limit = std::nullopt);

}  // namespace stand
