#pragma once

// What a discharge asks of a load, apart from how the load is reached: the device on USB or in
// simulation, or a layer over it that corrects what the load gets wrong.

#include <string>

#include "stand/link/protocol.h"

namespace stand {

class Load {
 public:
  virtual ~Load() = default;

  // Heads log lines and error texts.
  virtual const std::string& label() const = 0;
  virtual std::string serial() const = 0;
  // Simulated seconds per second of the clock: the simulator's speed, 1.0 for a real load.
  virtual double time_scale() const = 0;

  virtual Telemetry measure() = 0;
  virtual Settings settings() = 0;
  // Range-checked before anything is written (std::invalid_argument), then read back.
  virtual void set_current(double amps, bool verify = true) = 0;
  virtual void set_cutoff(double volts, bool verify = true) = 0;
  // Constant-current mode; the load switches itself off on a mode change.
  virtual void select_cc() = 0;
  // Switches until a measurement confirms it; returns that measurement.
  virtual Telemetry load(bool on) = 0;
  // Arms the load's own timer, the safety net in case the program dies.
  virtual void set_timer_minutes(int minutes) = 0;
};

}  // namespace stand
