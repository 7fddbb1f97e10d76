#pragma once

// What a stand's loads and wiring get wrong, as measured against reference instruments: each
// load's gains (by its serial, since a load may move between positions) and each position's
// wiring (the holder, contacts and leads, which stay with the position). Pure data and its
// stored form; applying it to readings is the discharge layer's.

#include <map>
#include <string>
#include <string_view>

namespace stand {

// A load's readings against the truth: true volts = reading × volts_gain + volts_offset, true
// amps = reading × amps_gain.
struct LoadCalibration {
  static constexpr double GAIN_MIN = 0.9;  // a load further off than 10 % is broken, not to be corrected
  static constexpr double GAIN_MAX = 1.1;

  double volts_gain = 1.0;
  double volts_offset = 0.0;  // V
  double amps_gain = 1.0;
  std::string date;  // when it was measured, "2026-12-18"; empty: not said

  bool identity() const { return volts_gain == 1.0 && volts_offset == 0.0 && amps_gain == 1.0; }
  bool operator==(const LoadCalibration&) const = default;
};

// The resistance between a position's cell and its load's terminals.
struct PositionWiring {
  static constexpr double MAX_MOHM = 200.0;  // more is a loose contact, not wiring

  double wiring_mohm = 0.0;
  std::string date;  // when it was measured; empty: not said

  bool operator==(const PositionWiring&) const = default;
};

// What one run on one load at one position runs with.
struct ChannelCalibration {
  LoadCalibration load;
  PositionWiring wiring;

  // Readings pass unchanged.
  bool identity() const { return load.identity() && wiring.wiring_mohm == 0.0; }
  // The run's stored form: compact JSON with English keys (volts_gain, volts_offset, amps_gain,
  // load_date, wiring_mohm, wiring_date), a member only where it was given; empty for a run
  // without calibration.
  std::string stored_text() const;

  bool operator==(const ChannelCalibration&) const = default;
};

// "calibration" in the configuration file.
struct Calibration {
  std::map<std::string, LoadCalibration> loads;  // by the load's serial
  std::map<int, PositionWiring> positions;       // by position number

  // The load's calibration and the position's wiring; identity for either not given.
  ChannelCalibration channel(std::string_view serial, int position) const;
  bool empty() const { return loads.empty() && positions.empty(); }

  bool operator==(const Calibration&) const = default;
};

}  // namespace stand
