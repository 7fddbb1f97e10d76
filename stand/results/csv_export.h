#pragma once

// The history's runs and their samples as CSV files for a spreadsheet: RFC 4180 (fields with a
// comma, a quote, a line break or any other control character quoted, quotes doubled, CRLF line
// ends), UTF-8 with a byte-order
// mark so that spreadsheets take the Cyrillic as UTF-8, a point as the decimal separator, and
// outcomes and times in the words of the database (times in ISO 8601 with their offset).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stand/results/storage.h"

namespace stand::csv {

inline constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
inline constexpr std::string_view LINE_END = "\r\n";

// One field as RFC 4180 writes it.
std::string field(std::string_view text);

// The header of the history's columns, then one line per run in the given order.
std::string runs_file(std::span<const Run> runs);

struct RunSamples {
  std::int64_t run_id = 0;
  std::vector<StoredSample> samples;
};
// "№ тесту", time, volts, amps, Ah and Wh: one line per sample, run after run.
std::string samples_file(std::span<const RunSamples> runs);

}  // namespace stand::csv
