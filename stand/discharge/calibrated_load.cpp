#include "stand/discharge/calibrated_load.h"

#include <algorithm>

#include "stand/util/logging.h"

namespace stand {
namespace {

constexpr double OHMS_PER_MOHM = 0.001;

std::shared_ptr<spdlog::logger> log() { return logging::get("calibration"); }

}  // namespace

CalibratedLoad::CalibratedLoad(std::shared_ptr<Load> raw, ChannelCalibration calibration_)
    : calibration(std::move(calibration_)),
      _raw(std::move(raw)),
      _wiring_ohms(calibration.wiring.wiring_mohm * OHMS_PER_MOHM) {}

Telemetry CalibratedLoad::corrected(Telemetry cell) const {
  const LoadCalibration& gains = calibration.load;
  const double read_volts = cell.volts;
  const double read_amps = cell.amps;
  const double read_ah = cell.charge_ah;
  cell.amps = read_amps * gains.amps_gain;
  const double terminal_volts = read_volts * gains.volts_gain + gains.volts_offset;
  const double wiring_volts = std::min(cell.amps * _wiring_ohms, WIRING_CORRECTION_MAX_VOLTS);
  cell.volts = terminal_volts + wiring_volts;
  cell.watts = cell.volts * cell.amps;
  if (cell.amps > 0.0) cell.ohms = terminal_volts / cell.amps;
  cell.charge_ah = read_ah * gains.amps_gain;
  // The load integrates its own volts and amps: ∫(gU·u + o)(gI·i) dt = gU·gI·Wh + o·gI·Ah. The
  // wiring's share, ∫R·i² dt, is R·I·Ah at the set current of a discharge, switched on or off.
  const double set_drop = std::min(_set_amps * _wiring_ohms, WIRING_CORRECTION_MAX_VOLTS);
  cell.energy_wh = cell.energy_wh * gains.volts_gain * gains.amps_gain + gains.volts_offset * cell.charge_ah +
                   set_drop * cell.charge_ah;
  if (log()->should_log(spdlog::level::debug)) {
    log()->debug("{}: виміряно {:.3f} В, {:.3f} А, {:.6f} Аг; після калібрування {:.3f} В, {:.3f} А, {:.6f} Аг",
                 label(), read_volts, read_amps, read_ah, cell.volts, cell.amps, cell.charge_ah);
  }
  return cell;
}

Settings CalibratedLoad::settings() {
  Settings held = _raw->settings();
  held.current_a *= calibration.load.amps_gain;
  return held;
}

// The load holds its own reading at the set-point, and the cell gets gain times that.
void CalibratedLoad::set_current(double amps, bool verify) {
  _raw->set_current(amps / calibration.load.amps_gain, verify);
  _set_amps = amps;
}

std::shared_ptr<Load> calibrated(std::shared_ptr<Load> raw, const ChannelCalibration& calibration) {
  if (calibration.identity()) return raw;
  return std::make_shared<CalibratedLoad>(std::move(raw), calibration);
}

}  // namespace stand
