#pragma once

// One DL24 load as an object with the few operations a discharge needs. The load acknowledges
// nothing it is told, so every written set-point, the mode and the timer are read back, and a
// switch ON or OFF counts only once a fresh measurement shows it. The firmware ignores the
// cutoff threshold written into it; the threshold is written for the load's display only.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "stand/link/protocol.h"
#include "stand/link/simulator.h"
#include "stand/link/transport.h"

namespace stand {

// The load answered something other than expected, did not answer, or did not confirm.
class DeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Pauses the caller for a number of seconds; injectable so that time-outs are tested without waiting.
using Sleeper = std::function<void(double seconds)>;
Sleeper thread_sleeper();

class Device {
 public:
  static constexpr int READ_TIMEOUT_MS = 150;         // each read while waiting for a reply
  static constexpr int READ_ATTEMPTS = 4;             // reads per request before giving up
  static constexpr double LOAD_ON_TIMEOUT = 2.0;      // s allowed for an ON to be confirmed
  static constexpr double LOAD_OFF_TIMEOUT = 5.0;     // s allowed for an OFF to be confirmed
  static constexpr double LOAD_REPEAT_EVERY = 1.0;    // s between repetitions of an unconfirmed switch
  static constexpr double READBACK_PAUSE = 0.05;      // s before every read-back
  static constexpr double MODE_PAUSE = 0.3;           // s; the load applies a mode change late
  static constexpr double CONFIRM_PAUSE = 0.05;       // s between measurements while confirming a switch
  static constexpr double READBACK_TOLERANCE = 0.05;  // A or V
  static constexpr double MAX_CURRENT = 20.0;         // A
  static constexpr double MAX_CUTOFF = 200.0;         // V
  static constexpr int MIN_TIMER_MINUTES = 1;
  static constexpr int MAX_TIMER_MINUTES = 255 * 60 + 59;  // what the load's hours and minutes bytes hold

  // A closed device. `name` heads log lines and error texts; empty: the transport's label.
  explicit Device(std::shared_ptr<Transport> transport, std::string name = {}, SecondsClock clock = monotonic_seconds(),
                  Sleeper sleep = thread_sleeper());

  // Opens the transport; returns the device so that construction and opening chain.
  Device& open();
  void close();

  const DeviceInfo& info() const { return tr->info(); }
  // The serial number, or the "0483:5750" ids of a load that reports none.
  std::string serial() const;
  // Simulated seconds per second of the clock: the simulator's speed, 1.0 for a real load.
  double time_scale() const;

  Telemetry measure();
  Settings settings();
  // Range-checked before anything is written (std::invalid_argument), then read back.
  void set_current(double amps, bool verify = true);
  void set_cutoff(double volts, bool verify = true);
  // Constant-current mode; the load switches itself off on a mode change.
  void select_cc();
  // Switches and repeats the command until a measurement confirms it; returns that measurement.
  Telemetry load(bool on);
  // Arms the load's own timer, the safety net in case the program dies.
  void set_timer_minutes(int minutes);

  std::shared_ptr<Transport> tr;
  std::string name;

 private:
  // Writes `request` once and reads until the reply to `expect` arrives, skipping anything else.
  Bytes _ask(ByteView request, Cmd expect);
  void _expect(double Settings::*pick, double wanted, std::string_view label, double tolerance = READBACK_TOLERANCE);

  SecondsClock _clock;
  Sleeper _sleep;
};

// Builds and opens a device over every known load found on USB (the first `limit` of them when
// given); a load that fails to open is logged and left out.
std::vector<Device> open_devices(std::optional<std::size_t> limit = std::nullopt);

}  // namespace stand
