#pragma once

// The history's runs and their samples as CSV files for a spreadsheet: RFC 4180 (fields with a
// comma, a quote, a line break or any other control character quoted, quotes doubled, CRLF line
// ends), UTF-8 with a byte-order mark so that spreadsheets take the Cyrillic as UTF-8, a point as
// the decimal separator, and outcomes and times in the words of the database (times in ISO 8601
// with their offset). Every CSV file the program writes builds its fields with `field`.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stand/results/storage.h"

namespace stand::csv {

inline constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
inline constexpr std::string_view LINE_END = "\r\n";

// One field as RFC 4180 writes it. A text that a spreadsheet would take for a formula (beginning
// with =, +, -, @, a tab or a carriage return) gets a leading apostrophe, so that it shows as the
// text it is; a plain decimal number ("-0.012") is left as it is.
std::string field(std::string_view text);

// The header of the history's columns, then one line per run in the given order.
std::string runs_file(std::span<const Run> runs);

// The samples' columns: the run's number, the time, volts, amps, Ah and Wh.
inline constexpr std::array SAMPLE_TITLES = {"№ тесту",  "Час",         "Напруга, В",
                                             "Струм, А", "Ємність, Аг", "Енергія, Вт·г"};

struct RunSamples {
  std::int64_t run_id = 0;
  std::vector<StoredSample> samples;
};
// "№ тесту", time, volts, amps, Ah and Wh: one line per sample, run after run.
std::string samples_file(std::span<const RunSamples> runs);

}  // namespace stand::csv
