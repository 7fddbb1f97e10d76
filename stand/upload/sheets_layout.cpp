// How a run reads in the worksheet, where the worksheet is, and which spreadsheet is meant.

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "stand/net/http.h"
#include "stand/upload/sheets.h"
#include "stand/util/logging.h"

namespace stand {
namespace {

// Plain ASCII ranges keep the answer independent of the locale and refuse every byte of a
// non-ASCII letter.
bool is_key_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// "2,875": three decimals and a decimal comma, as the stand's spreadsheets write numbers.
std::string capacity_text(double ah) {
  // The format adds no thousands separators, so the only point to replace is the decimal one: 3
  // gives "3.000" and then "3,000".
  std::string text = fmt::format("{:.3f}", ah);
  std::ranges::replace(text, '.', ',');
  return text;
}

}  // namespace

std::vector<std::string> sheet_row(const Run& run) {
  // A run without a finish time is dated with the present moment.
  const std::string finish = run.finished_at.value_or(wall_clock::local_iso_now());
  wall_clock::parse_local_iso(finish);  // refuses a text that is no "2024-05-01T14:03:09"
  // The check above makes these fixed positions valid: "2024-05-01T14:03:09" gives "01.05.2024"
  // and "14:03", the seconds being dropped. The order of the entries is the order of the
  // worksheet's columns.
  return {
      fmt::format("{}.{}.{}", finish.substr(8, 2), finish.substr(5, 2), finish.substr(0, 4)),
      finish.substr(11, 5),
      run.operator_,
      run.stand,
      std::to_string(run.position),
      run.serial,
      capacity_text(run.capacity_ah),
  };
}

// Takes a bare key or a whole address: one that contains "/spreadsheets/d/AbC_1/edit#gid=0" gives
// "AbC_1".
std::optional<std::string> spreadsheet_key(std::string_view spreadsheet) {
  std::string_view key = spreadsheet;
  if (spreadsheet.starts_with("http")) {
    constexpr std::string_view PATH = "/spreadsheets/d/";
    const auto at = spreadsheet.find(PATH);
    if (at == std::string_view::npos) return std::nullopt;
    key = spreadsheet.substr(at + PATH.size());
    // With no separator after the key, find_first_of() returns npos and substr() keeps the whole
    // rest.
    key = key.substr(0, key.find_first_of("/?#"));
  }
  // The test for empty is needed because all_of() is true for an empty text.
  if (key.empty() || !std::ranges::all_of(key, is_key_character)) return std::nullopt;
  return std::string(key);
}

SheetsEndpoint sheets_endpoint_from_environment() {
  const auto log = logging::get("sheets");
  SheetsEndpoint endpoint;
  if (const auto root = net::secure_url_from_environment("STAND_SHEETS_API")) {
    endpoint.api_root = *root;
    while (endpoint.api_root.ends_with('/')) endpoint.api_root.pop_back();
    log->warn("STAND_SHEETS_API: таблиці надсилаються до {}", endpoint.api_root);
  }
  if (const char* bundle = std::getenv("STAND_CA_BUNDLE"); bundle && *bundle) {
    std::error_code error;
    // With the error code passed in, a path that cannot be examined counts as no file instead of
    // throwing a filesystem error.
    if (!std::filesystem::is_regular_file(bundle, error))
      throw std::invalid_argument(fmt::format("STAND_CA_BUNDLE: немає файла {}", bundle));
    endpoint.extra_ca_file = std::filesystem::path(bundle);
    log->warn("STAND_CA_BUNDLE: довіряємо також сертифікатам із {}", bundle);
  }
  return endpoint;
}

}  // namespace stand
