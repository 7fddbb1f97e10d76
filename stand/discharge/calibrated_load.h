#pragma once

// A load seen through its channel's calibration: every reading corrected before the session
// sees it, the current commanded so that the cell gets the current asked for, and the voltage
// reported as the cell's own, with the wiring's drop added back, so that the cutoff is met at
// the cell and the step resistance is the cell's without the wiring. The raw readings go to the
// debug log.
//
// Owned as its load is: every operation by the session's owning thread.

#include <memory>

#include "stand/config/calibration.h"
#include "stand/link/load.h"

namespace stand {

// The most the wiring's drop may raise the voltage the cutoff is compared with: a wrong wiring
// figure must not discharge a cell far below its cutoff.
constexpr double WIRING_CORRECTION_MAX_VOLTS = 0.3;

class CalibratedLoad : public Load {
 public:
  CalibratedLoad(std::shared_ptr<Load> raw, ChannelCalibration calibration);

  const std::string& label() const override { return _raw->label(); }
  std::string serial() const override { return _raw->serial(); }
  double time_scale() const override { return _raw->time_scale(); }

  Telemetry measure() override { return corrected(_raw->measure()); }
  Settings settings() override;
  void set_current(double amps, bool verify = true) override;
  void set_cutoff(double volts, bool verify = true) override { _raw->set_cutoff(volts, verify); }
  void select_cc() override { _raw->select_cc(); }
  Telemetry load(bool on) override { return corrected(_raw->load(on)); }
  void set_timer_minutes(int minutes) override { _raw->set_timer_minutes(minutes); }

  // What the cell gave and had, from what the load read; by value, so that the frame it carries
  // moves rather than being copied on every tick.
  Telemetry corrected(Telemetry cell) const;

  const ChannelCalibration calibration;

 private:
  const std::shared_ptr<Load> _raw;
  const double _wiring_ohms;
  double _set_amps = 0.0;  // the cell's current last set, A
};

// `raw` itself when the calibration changes nothing, else `raw` seen through it.
std::shared_ptr<Load> calibrated(std::shared_ptr<Load> raw, const ChannelCalibration& calibration);

}  // namespace stand
