/*
 * Picks the calibration for one run and turns it into the text stored with that run.
 */
#include "stand/config/calibration.h"

#include <nlohmann/json.hpp>

#include "stand/util/json_text.h"

namespace stand {

std::string ChannelCalibration::stored_text() const {
  // A date alone is enough to be stored: gains of 1 with a load date still give a text.
  if (identity() && load.date.empty() && wiring.date.empty()) return {};
  nlohmann::ordered_json stored = nlohmann::ordered_json::object();
  stored["volts_gain"] = load.volts_gain;
  stored["volts_offset"] = load.volts_offset;
  stored["amps_gain"] = load.amps_gain;
  if (!load.date.empty()) stored["load_date"] = load.date;
  stored["wiring_mohm"] = wiring.wiring_mohm;
  if (!wiring.date.empty()) stored["wiring_date"] = wiring.date;
  return json_text::line(stored);
}

ChannelCalibration Calibration::channel(std::string_view serial, int position) const {
  ChannelCalibration found;
  // The two lookups are independent, so a known serial at an unlisted position gets its gains and
  // 0 mΩ.
  if (const auto load = loads.find(std::string(serial)); load != loads.end()) found.load = load->second;
  if (const auto wiring = positions.find(position); wiring != positions.end()) found.wiring = wiring->second;
  return found;
}

}  // namespace stand
