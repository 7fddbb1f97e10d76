/*
 * Turns runs, and samples when given, into the bytes of one .xlsx workbook. A single Book owns the
 * libxlsxwriter workbook, its temporary file and the shared cell formats; the writers add sheets
 * through it and fill them from the top down, and Book::bytes closes the workbook and reads the
 * file back. Write errors go through check, which turns them into exceptions. Because rows are
 * flushed to disk as writing moves on, a row cannot be revisited once a later one on its sheet has
 * begun.
 */
#include "stand/results/xlsx_export.h"

#include <fmt/format.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include "stand/results/run_columns.h"
#include "stand/util/text.h"

namespace stand::xlsx {
namespace {

constexpr const char* DATE_TIME = "dd.mm.yyyy hh:mm:ss";
constexpr const char* HOURS = "[h]:mm:ss";   // a duration past a day keeps counting hours
constexpr double SECONDS_PER_DAY = 86400.0;  // a spreadsheet's time is a fraction of a day
constexpr double RUN_COLUMN_WIDTH = 14.0;    // characters
constexpr double NOTE_COLUMN_WIDTH = 40.0;

// The samples' columns, beside the CSV file's titles: the test's number, the time, then volts,
// amps, Ah and Wh with these decimals.
constexpr std::array SAMPLE_DECIMALS = {3, 3, 4, 4};
// The 2 stands for the test's number and the time, which precede the measured values; a title
// added without its decimals stops the build.
static_assert(csv::SAMPLE_TITLES.size() == 2 + SAMPLE_DECIMALS.size());

void check(lxw_error error) {
  if (error != LXW_NO_ERROR) throw std::runtime_error(fmt::format("файл Excel не складено: {}", lxw_strerror(error)));
}

// The cell then holds the same figure it shows, with no hidden digits: 3.14159 at 3 decimals goes
// to 3141.59, 3142 and 3.142. Halves round away from zero.
double rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// "2024-05-01T14:03:09" as the spreadsheet's date and time, read as it stands: the stand's local time.
std::optional<lxw_datetime> date_time(std::string_view local_iso) {
  // Succeeds when exactly `length` characters parse as a number: a text that is too short fails,
  // and so does one where parsing stops early, such as "5-". The separators are not looked at, nor
  // is anything after the nineteenth character.
  const auto field = [&local_iso](std::size_t offset, std::size_t length, int& value) {
    if (local_iso.size() < offset + length) return false;
    const char* first = local_iso.data() + offset;
    const auto [end, error] = std::from_chars(first, first + length, value);
    return error == std::errc() && end == first + length;
  };
  lxw_datetime at{};
  // lxw_datetime keeps its seconds as a double, so they are parsed as an int first.
  int seconds = 0;
  if (!(field(0, 4, at.year) && field(5, 2, at.month) && field(8, 2, at.day) && field(11, 2, at.hour) &&
        field(14, 2, at.min) && field(17, 2, seconds)))
    return std::nullopt;
  at.sec = seconds;
  return at;
}

// Makes the workbook in a temporary file, which libxlsxwriter needs, and hands back its bytes.
class Book {
 public:
  Book() : _file(std::filesystem::temp_directory_path() / ("stand-" + new_sync_id() + ".xlsx")) {
    const std::string tmpdir = std::filesystem::temp_directory_path().string();
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;  // rows go to disk as written: a million samples stay small
    options.tmpdir = const_cast<char*>(tmpdir.c_str());
    _book = workbook_new_opt(_file.string().c_str(), &options);
    if (_book == nullptr) throw std::runtime_error("файл Excel не складено: немає пам'яті або тимчасової теки");
    // The formats belong to the workbook, so these pointers are dead once it is closed.
    bold = workbook_add_format(_book);
    format_set_bold(bold);
    date_time_format = workbook_add_format(_book);
    format_set_num_format(date_time_format, DATE_TIME);
    hours = workbook_add_format(_book);
    format_set_num_format(hours, HOURS);
  }
  ~Book() {
    // Still set when an exception cut the work short before bytes() took it. Closing frees the
    // workbook but also writes the file, so the file is removed afterwards.
    if (_book != nullptr) workbook_close(_book);
    std::error_code ignored;
    std::filesystem::remove(_file, ignored);
  }
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  // The titles fill row 0, which stays in view on scrolling; callers put their data from row 1. A
  // name already used in the workbook gives null, and so the exception.
  lxw_worksheet* sheet(std::string_view name, std::span<const std::string_view> titles) {
    lxw_worksheet* sheet = workbook_add_worksheet(_book, std::string(name).c_str());
    if (sheet == nullptr) throw std::runtime_error("файл Excel не складено: аркуш не додано");
    for (std::size_t c = 0; c < titles.size(); ++c)
      check(worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), std::string(titles[c]).c_str(), bold));
    worksheet_freeze_panes(sheet, 1, 0);
    return sheet;
  }

  // "0", "0.0", "0.000"..., one format each, made once.
  lxw_format* decimals(int count) {
    // Counts 0 to 4 have a slot, and at() throws std::out_of_range for others. Without the slots
    // each number written would add one more format to the workbook.
    auto& format = _decimals.at(static_cast<std::size_t>(count));
    if (format == nullptr) {
      format = workbook_add_format(_book);
      format_set_num_format(format,
                            count == 0 ? "0" : ("0." + std::string(static_cast<std::size_t>(count), '0')).c_str());
    }
    return format;
  }

  std::string bytes() {
    // The pointer is cleared first because workbook_close frees the workbook even when it fails,
    // and the destructor must not close it again. This is therefore the last call on a Book, made
    // once.
    check(workbook_close(std::exchange(_book, nullptr)));
    std::ifstream in(_file, std::ios::binary);
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A file that could not be opened has its fail bit set here, so it throws instead of passing
    // for an empty workbook.
    if (!in.good() && !in.eof()) throw std::runtime_error("файл Excel не складено: тимчасовий файл не прочитано");
    return content;
  }

  lxw_format* bold = nullptr;
  lxw_format* date_time_format = nullptr;
  lxw_format* hours = nullptr;

 private:
  const std::filesystem::path _file;
  lxw_workbook* _book = nullptr;
  std::array<lxw_format*, 5> _decimals{};
};

void write_text(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t column, std::string_view text) {
  if (text.empty()) return;
  check(worksheet_write_string(sheet, row, column, strings::valid_utf8(text).c_str(), nullptr));
}

void write_time(Book& book, lxw_worksheet* sheet, lxw_row_t row, lxw_col_t column, std::string_view local_iso) {
  // A time that does not parse is kept as plain text, so the reader still sees what was recorded.
  if (auto at = date_time(local_iso)) {
    check(worksheet_write_datetime(sheet, row, column, &*at, book.date_time_format));
  } else {
    write_text(sheet, row, column, local_iso);
  }
}

void write_run(Book& book, lxw_worksheet* sheet, lxw_row_t row, const Run& run) {
  for (const RunColumn column : RUN_COLUMNS) {
    // The enum's value is the column's index, while write_runs lays the titles out by position in
    // RUN_COLUMNS. Titles and cells line up as long as RUN_COLUMNS lists the values from 0 upwards
    // without gaps.
    const auto c = static_cast<lxw_col_t>(column);
    if (column == RunColumn::STARTED) {
      write_time(book, sheet, row, c, run.started_at);
    } else if (column == RunColumn::DURATION) {
      // Seconds become a fraction of a day: 90000 s is 1.0417 days, shown as 25:00:00.
      check(worksheet_write_number(sheet, row, c, *number_of(run, column) / SECONDS_PER_DAY, book.hours));
    } else if (numeric(column)) {
      // A run without this number leaves its cell blank rather than 0.
      if (const auto value = number_of(run, column))
        check(
            worksheet_write_number(sheet, row, c, rounded(*value, decimals(column)), book.decimals(decimals(column))));
    } else {
      write_text(sheet, row, c, shown_text(run, column));
    }
  }
}

void write_runs(Book& book, std::span<const Run> runs) {
  std::vector<std::string_view> titles;
  for (const RunColumn column : RUN_COLUMNS) titles.push_back(title(column));
  lxw_worksheet* sheet = book.sheet(RUNS_SHEET, titles);
  for (const RunColumn column : RUN_COLUMNS) {
    const double width = column == RunColumn::NOTE ? NOTE_COLUMN_WIDTH : RUN_COLUMN_WIDTH;
    check(worksheet_set_column(sheet, static_cast<lxw_col_t>(column), static_cast<lxw_col_t>(column), width, nullptr));
  }
  lxw_row_t row = 1;
  for (const Run& run : runs) write_run(book, sheet, row++, run);
}

void write_samples(Book& book, std::span<const csv::RunSamples> runs, std::int64_t rows_per_sheet) {
  const std::vector<std::string_view> titles(csv::SAMPLE_TITLES.begin(), csv::SAMPLE_TITLES.end());
  // The index of the last usable row, counted from 0 with the header in row 0. At least 2 rows
  // leave room for one sample a sheet: with 3 rows, five samples take three sheets of 2, 2 and 1.
  const auto last_row = static_cast<lxw_row_t>(std::clamp<std::int64_t>(rows_per_sheet, 2, MAX_ROWS) - 1);
  int sheets = 0;
  lxw_worksheet* sheet = nullptr;
  // Starts past the end so that the first sample opens the first sheet by the same path as every
  // later one. Rows count on across runs, so a run may be split between two sheets.
  lxw_row_t row = last_row + 1;
  for (const auto& run : runs) {
    for (const auto& sample : run.samples) {
      if (row > last_row) {
        ++sheets;
        sheet =
            book.sheet(sheets == 1 ? std::string(SAMPLES_SHEET) : fmt::format("{} {}", SAMPLES_SHEET, sheets), titles);
        check(worksheet_set_column(sheet, 1, 1, RUN_COLUMN_WIDTH + 4, nullptr));  // the date and time
        row = 1;
      }
      check(worksheet_write_number(sheet, row, 0, static_cast<double>(run.run_id), book.decimals(0)));
      write_time(book, sheet, row, 1, sample.at);
      const std::array values = {sample.values.volts, sample.values.amps, sample.values.ah, sample.values.wh};
      for (std::size_t i = 0; i < values.size(); ++i) {
        check(worksheet_write_number(sheet, row, static_cast<lxw_col_t>(2 + i), rounded(values[i], SAMPLE_DECIMALS[i]),
                                     book.decimals(SAMPLE_DECIMALS[i])));
      }
      ++row;
    }
  }
  if (sheets == 0) book.sheet(SAMPLES_SHEET, titles);  // asked for: the sheet is there, empty
}

}  // namespace

std::string workbook(std::span<const Run> runs, const std::optional<std::vector<csv::RunSamples>>& samples,
                     std::int64_t rows_per_sheet) {
  // Being local, it closes the workbook and deletes the temporary file even when a step below
  // throws.
  Book book;
  write_runs(book, runs);
  if (samples) write_samples(book, *samples, rows_per_sheet);
  return book.bytes();
}

}  // namespace stand::xlsx
