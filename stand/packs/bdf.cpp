#include "stand/packs/bdf.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "stand/util/clock.h"
#include "stand/util/files.h"
#include "stand/util/json_read.h"
#include "stand/util/json_text.h"
#include "stand/util/text.h"

namespace stand::bdf {
namespace {

constexpr std::size_t SAMPLE_LINE_BYTES = 64;  // a typical line, to reserve the text once
constexpr std::string_view CURRENT_SIGN = "negative while discharging";
constexpr std::string_view FORMAT_NAME = "battery-data CSV";

// Characters that would leave the folder, end the name, or that Windows refuses in a name.
bool forbidden(unsigned char byte) {
  return byte < 0x20 || byte == 0x7F ||
         std::string_view("/\\:*?\"<>|").find(static_cast<char>(byte)) != std::string_view::npos;
}

bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::int64_t whole_seconds(wall_clock::Time::duration span) {
  return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

// The texts of `run` as both its file name and its metadata take them: a scanner may have typed
// bytes that are not UTF-8 into the cell's id.
Run with_valid_texts(Run run) {
  for (std::string* text : {&run.serial, &run.stand, &run.operator_, &run.cell, &run.grade, &run.note})
    *text = strings::valid_utf8(*text);
  return run;
}

// 120 as "120", not "120.0".
nlohmann::ordered_json whole_or_real(double value) {
  return value == std::trunc(value) && std::abs(value) < 1e15 ? nlohmann::ordered_json(static_cast<std::int64_t>(value))
                                                              : nlohmann::ordered_json(value);
}

template <typename Value>
nlohmann::ordered_json or_null(const std::optional<Value>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

// The run's calibration as an object of its own, null for a run without one; a stored text that
// is no object stays a text, for a person to read.
nlohmann::ordered_json calibration_member(const std::string& stored) {
  if (stored.empty()) return nullptr;
  const nlohmann::json read = json_read::parse(stored, nullptr, false);
  if (!read.is_object()) return stored;
  return nlohmann::ordered_json::parse(read.dump());  // depth already checked
}

}  // namespace

std::string safe_name_part(std::string_view text) {
  std::string safe;
  for (const char c : text) safe += forbidden(static_cast<unsigned char>(c)) ? '_' : c;
  // A run of dots could climb out of the folder ("..") and a leading one hides the file: every dot
  // beside another and a leading dot become "_", so a single dot inside a name stays.
  for (std::size_t i = 0; i < safe.size(); ++i) {
    const bool beside_dot = (i > 0 && text[i - 1] == '.') || (i + 1 < text.size() && text[i + 1] == '.');
    if (safe[i] == '.' && (i == 0 || beside_dot)) safe[i] = '_';
  }
  if (safe.size() > MAX_NAME_PART_BYTES) {
    std::size_t cut = MAX_NAME_PART_BYTES;
    while (cut > 0 && utf8_continuation(safe[cut])) --cut;  // never half a letter
    safe.resize(cut);
  }
  return safe;
}

std::string base_name(const Run& stored) {
  if (!stored.id) throw std::invalid_argument("a run without an id has no file name");
  const Run run = with_valid_texts(stored);
  wall_clock::parse_local_iso(run.started_at);  // refuses anything but "2024-05-01T14:03:09"
  const std::string_view day(run.started_at);
  return fmt::format("{}__{}__{}{}{}_{}", safe_name_part(run.stand),
                     safe_name_part(run.cell.empty() ? run.serial : run.cell), day.substr(0, 4), day.substr(5, 2),
                     day.substr(8, 2), *run.id);
}

std::string data_text(const Run& run, std::span<const StoredSample> samples) {
  std::string out;
  out.reserve((samples.size() + 1) * SAMPLE_LINE_BYTES);
  for (std::size_t i = 0; i < HEADERS.size(); ++i) {
    if (i > 0) out += ',';
    out += HEADERS[i];
  }
  out += '\n';
  // Instants by the stored offsets, never by the zone of the machine that exports.
  const wall_clock::Time start = run.started();
  for (const auto& sample : samples) {
    const wall_clock::Time at = sample.instant();
    // 0.0 - amps: a load standing still gives "0.000", never "-0.000".
    // The cell's own time: a simulated run's curve spans the hours its cell lived through.
    const auto test_seconds = std::llround(static_cast<double>(whole_seconds(at - start)) * run.time_scale);
    fmt::format_to(std::back_inserter(out), "{},{},{:.3f},{:.3f},{:.4f},{:.4f}\n", test_seconds,
                   whole_seconds(at.time_since_epoch()), sample.values.volts, 0.0 - sample.values.amps,
                   sample.values.ah, sample.values.wh);
  }
  return out;
}

std::string metadata_text(const Run& stored, std::string_view data_file, std::string_view program_version) {
  const Run run = with_valid_texts(stored);
  nlohmann::ordered_json meta;
  meta["format"] = FORMAT_NAME;
  meta["data_file"] = data_file;
  meta["current_sign"] = CURRENT_SIGN;
  meta["run_id"] = or_null(run.id);
  meta["cell_id"] = run.cell;
  meta["load_serial"] = run.serial;
  meta["simulated"] = run.simulated();
  meta["time_scale"] = whole_or_real(run.time_scale);
  meta["stand"] = run.stand;
  meta["position"] = run.position;
  meta["operator"] = run.operator_;
  meta["started_at"] = wall_clock::with_offset(run.started_at, run.started_utc_offset);
  meta["finished_at"] = run.finished_at
                            ? nlohmann::ordered_json(wall_clock::with_offset(*run.finished_at, run.finished_utc_offset))
                            : nullptr;
  meta["current_set_a"] = run.current_a;
  meta["cutoff_v"] = run.cutoff_v;
  meta["expected_capacity_ah"] = or_null(run.expected_ah);
  meta["outcome"] = text(run.outcome);
  meta["capacity_ah"] = run.capacity_ah;
  meta["energy_wh"] = run.energy_wh;
  meta["last_voltage_v"] = run.last_volts;
  meta["internal_resistance_mohm"] = or_null(run.ir_mohm);
  meta["internal_resistance_end_mohm"] = or_null(run.ir_end_mohm);
  meta["grade"] = run.grade;
  meta["calibration"] = calibration_member(run.calibration);
  meta["note"] = run.note;
  meta["program_version"] = program_version;
  // The caller's `data_file` may still hold bytes that are not UTF-8: the record is written all the same.
  return json_text::pretty(meta, json_text::InvalidUtf8::REPLACE) + "\n";
}

Written write_run(const std::filesystem::path& folder, const Run& run, std::span<const StoredSample> samples,
                  std::string_view program_version, const std::filesystem::path& database) {
  const std::string base = base_name(run);
  const std::string data_name = base + std::string(DATA_SUFFIX);
  const Written written{folder / strings::path_from_utf8(data_name),
                        folder / strings::path_from_utf8(base + std::string(METADATA_SUFFIX))};
  refuse_replacing_database(written.data, database);
  refuse_replacing_database(written.metadata, database);
  files::write_atomically(written.data, data_text(run, samples));
  files::write_atomically(written.metadata, metadata_text(run, data_name, program_version));
  return written;
}

}  // namespace stand::bdf
