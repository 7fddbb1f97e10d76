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

// "-12", "3.5", "-0.012": no formula can hide in it.
bool plain_number(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  const auto point = text.find('.');
  const auto digits = [](std::string_view part) {
    return !part.empty() && std::ranges::all_of(part, [](const char c) { return c >= '0' && c <= '9'; });
  };
  if (point == std::string_view::npos) return digits(text);
  return digits(text.substr(0, point)) && digits(text.substr(point + 1));
}

// A spreadsheet evaluates a cell beginning with one of these as a formula (a cell id scanned as
// "=HYPERLINK(...)" or "-2+3" would run or change), and some drop a leading tab or CR.
bool formula_like(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos &&
         !plain_number(text);
}

}  // namespace

std::string field(std::string_view text) {
  const std::string shown = formula_like(text) ? "'" + std::string(text) : std::string(text);
  if (!needs_quotes(shown)) return shown;
  std::string quoted = "\"";
  for (const char c : shown) {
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
