#pragma once

// A run's curve in the common battery-data CSV form that lab tools read ("*.bdf.csv": one cell
// per file, headers "Quantity / unit"), with the run's metadata in a JSON file beside it. The
// current is negative while discharging, as that form expects; the metadata says so.

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "stand/results/storage.h"

namespace stand::bdf {

inline constexpr std::array HEADERS = {
    "Test Time / s",          "Unix Time / s", "Voltage / V", "Current / A", "Discharging Capacity / Ah",
    "Discharging Energy / Wh"};
inline constexpr std::string_view DATA_SUFFIX = ".bdf.csv";
inline constexpr std::string_view METADATA_SUFFIX = ".metadata.json";
inline constexpr std::size_t MAX_NAME_PART_BYTES = 64;  // of the stand and of the cell in a file name

// `text` fit for a part of a file name: no path separator, no "..", no control character, nothing
// that Windows refuses in a name, not hidden, at most MAX_NAME_PART_BYTES of whole UTF-8 letters.
std::string safe_name_part(std::string_view text);
// "{stand}__{cell or serial}__{YYYYMMDD}_{run №}", the date being the run's start; std::invalid_argument
// for a run without an id or a start time.
std::string base_name(const Run& run);

// The header, then one line per sample: seconds since the run's start in the load's time (a
// simulated run's time scale applied), seconds since 1970, volts, amps (negative), Ah and Wh so
// far; "\n" line ends.
std::string data_text(const Run& run, std::span<const StoredSample> samples);
// The run's metadata: cell, load (and whether it was simulated, at what time scale), stand,
// operator, set-points, outcome, capacity, energy, resistance, grade, the program's version, and
// the current's sign.
std::string metadata_text(const Run& run, std::string_view data_file, std::string_view program_version);

struct Written {
  std::filesystem::path data;
  std::filesystem::path metadata;
};
// Both files of `run` in `folder`, each written whole or not at all (files::write_atomically);
// ReplacesDatabase, with nothing written, when either would replace `database`, read for them.
Written write_run(const std::filesystem::path& folder, const Run& run, std::span<const StoredSample> samples,
                  std::string_view program_version, const std::filesystem::path& database);

}  // namespace stand::bdf
