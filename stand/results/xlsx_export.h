#pragma once

// The history's runs, and on request their samples, as an Excel workbook for people to read: the
// numbers as numbers shown with the table's decimals, times as date-times (the stand's local time,
// as the table shows it), durations as hours, outcomes and the upload mark in the table's words.
// The CSV files stay the format for programs; this one is for a spreadsheet in any language.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stand/results/csv_export.h"
#include "stand/results/storage.h"

namespace stand::xlsx {

inline constexpr std::string_view RUNS_SHEET = "Тести";
inline constexpr std::string_view SAMPLES_SHEET = "Виміри";  // more samples than a sheet holds go on "Виміри 2"...
inline constexpr std::int64_t MAX_ROWS = 1'048'576;          // of a worksheet, its header included

// The whole .xlsx file: a sheet of the runs in the given order, then, when `samples` is given, the
// samples run after run, `rows_per_sheet` (header included) on each of their sheets.
// std::runtime_error when the workbook cannot be made (no room for its temporary files, say).
std::string workbook(std::span<const Run> runs, const std::optional<std::vector<csv::RunSamples>>& samples,
                     std::int64_t rows_per_sheet = MAX_ROWS);

}  // namespace stand::xlsx
