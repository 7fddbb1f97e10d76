#include "stand/results/csv_export.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "stand/results/run_columns.h"
#include "stand/util/clock.h"

namespace stand::csv {
namespace {

constexpr std::size_t RUN_LINE_BYTES = 200;    // a typical line, to reserve the text once
constexpr std::size_t SAMPLE_LINE_BYTES = 60;  // likewise

constexpr std::array SAMPLE_TITLES = {"№ тесту", "Час", "Напруга, В", "Струм, А", "Ємність, Аг", "Енергія, Вт·г"};

void add_line(std::string& out, std::span<const std::string> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += field(fields[i]);
  }
  out += LINE_END;
}

// A comma or a quote would end the field, and a spreadsheet may split a line at a tab or another
// control character (a scanner's text can bring any of them): inside quotes every one is taken as
// it is.
bool needs_quotes(std::string_view text) {
  return std::ranges::any_of(text, [](const char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == ',' || c == '"' || byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace

std::string field(std::string_view text) {
  if (!needs_quotes(text)) return std::string(text);
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::string runs_file(std::span<const Run> runs) {
  std::string out(BYTE_ORDER_MARK);
  out.reserve((runs.size() + 1) * RUN_LINE_BYTES);
  std::vector<std::string> fields;
  for (const auto column : RUN_COLUMNS) fields.emplace_back(title(column));
  add_line(out, fields);
  for (const auto& run : runs) {
    fields.clear();
    for (const auto column : RUN_COLUMNS) fields.push_back(file_text(run, column));
    add_line(out, fields);
  }
  return out;
}

std::string samples_file(std::span<const RunSamples> runs) {
  std::size_t lines = 1;
  for (const auto& run : runs) lines += run.samples.size();
  std::string out(BYTE_ORDER_MARK);
  out.reserve(lines * SAMPLE_LINE_BYTES);
  add_line(out, std::vector<std::string>(SAMPLE_TITLES.begin(), SAMPLE_TITLES.end()));
  for (const auto& run : runs) {
    for (const auto& sample : run.samples) {
      fmt::format_to(std::back_inserter(out), "{},{},{:.3f},{:.3f},{:.4f},{:.4f}{}", run.run_id,
                     field(wall_clock::with_offset(sample.at, sample.utc_offset)), sample.values.volts,
                     sample.values.amps, sample.values.ah, sample.values.wh, LINE_END);
    }
  }
  return out;
}

}  // namespace stand::csv
