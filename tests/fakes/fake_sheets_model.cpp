/*
 * Keeps spreadsheets in memory and answers reads, writes, appends and batch updates with JSON
 * replies. A range text passes through parse_range into a Range, and area_of closes its open ends
 * at the sheet's grid before cells are touched. The grid size is held apart from the stored cells,
 * a ragged list that grows only as values are written, so a cell within the grid may have no
 * storage. Rows count from 1 and columns from 0, in ranges and in cell access alike. Refused
 * requests leave as ApiRefusal exceptions with status 400.
 */
#include "fakes/fake_sheets_model.h"

#include <algorithm>
#include <set>

namespace stand::testing {

namespace {

// Null and the empty string both count as no value; 0 and false are values.
bool is_empty(const nlohmann::json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// A cell as FORMATTED_VALUE gives it: numbers in their shortest form, as a new sheet shows them.
std::string text_of(const nlohmann::json& value) {
  if (is_empty(value)) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "TRUE" : "FALSE";
  // Numbers end up here: 2.50 gives "2.5" and 7 gives "7".
  return value.dump();
}

}  // namespace

// A position outside the stored cells reads as null rather than failing, so callers can scan the
// whole grid without caring how much of it has storage.
nlohmann::json FakeSheet::cell(std::int64_t row, std::int64_t column) const {
  if (row < 1 || row > static_cast<std::int64_t>(cells.size())) return nullptr;
  const auto& cells_of_row = cells[static_cast<std::size_t>(row - 1)];
  if (column < 0 || column >= static_cast<std::int64_t>(cells_of_row.size())) return nullptr;
  return cells_of_row[static_cast<std::size_t>(column)];
}

// Grows the storage just far enough; the gaps are filled with null. It does not look at the grid
// size, so the caller checks the limits first, and row must be at least 1 and column at least 0.
void FakeSheet::set_cell(std::int64_t row, std::int64_t column, nlohmann::json value) {
  if (cells.size() < static_cast<std::size_t>(row)) cells.resize(static_cast<std::size_t>(row));
  auto& cells_of_row = cells[static_cast<std::size_t>(row - 1)];
  if (cells_of_row.size() <= static_cast<std::size_t>(column))
    cells_of_row.resize(static_cast<std::size_t>(column + 1));
  cells_of_row[static_cast<std::size_t>(column)] = std::move(value);
}

// Blank cells are dropped from the end only: "a", blank, "b", blank gives three texts, so a text's
// index is still its column. A row without storage gives an empty list.
std::vector<std::string> FakeSheet::row_texts(std::int64_t row) const {
  std::vector<std::string> texts;
  if (row < 1 || row > static_cast<std::int64_t>(cells.size())) return texts;
  for (const auto& value : cells[static_cast<std::size_t>(row - 1)]) texts.push_back(text_of(value));
  while (!texts.empty() && texts.back().empty()) texts.pop_back();
  return texts;
}

// Searches upward from the last stored row. Rows that are stored but hold only blanks are passed
// over, and 0 means that no row has a value.
std::int64_t FakeSheet::last_used_row() const {
  for (auto row = static_cast<std::int64_t>(cells.size()); row > 0; --row) {
    if (!row_texts(row).empty()) return row;
  }
  return 0;
}

namespace fake_sheets {
namespace {

// Letters have no zero digit, so 1 is taken off before each division. Column 26 becomes 27: 26 %
// 26 gives 'A', 26 / 26 leaves 1, which gives another 'A', hence "AA"; column 25 gives "Z".
std::string column_letters(std::int64_t column) {
  std::string letters;
  for (++column; column > 0; column = (column - 1) / 26)
    letters.insert(letters.begin(), static_cast<char>('A' + (column - 1) % 26));
  return letters;
}

// An apostrophe within the title is doubled, so that parse_range can tell it from the closing one:
// Bob's becomes 'Bob''s'.
std::string quoted_title(const std::string& title) {
  std::string text = "'";
  for (const char c : title) text += c == '\'' ? "''" : std::string(1, c);
  return text + "'";
}

// Both ends are inclusive: rows 1 to 3 and columns 0 to 7 of T give 'T'!A1:H3.
std::string a1(const std::string& title, std::int64_t first_row, std::int64_t first_column, std::int64_t last_row,
               std::int64_t last_column) {
  return quoted_title(title) + "!" + column_letters(first_column) + std::to_string(first_row) + ":" +
         column_letters(last_column) + std::to_string(last_row);
}

// "H1" -> column 7, row 1; "H" -> column 7; "1" -> row 1.
struct Reference {
  std::optional<std::int64_t> column;
  std::optional<std::int64_t> row;
};

// Takes capital letters, then digits up to the end of the text. Lower case, "1A", row 0 and an
// empty text give nullopt, which parse_range turns into a refusal.
std::optional<Reference> parse_reference(std::string_view text) {
  Reference reference;
  std::size_t at = 0;
  std::int64_t column = 0;
  // "AB" goes 1, then 1 * 26 + 2 = 28; taking off 1 below gives the zero-based column 27.
  for (; at < text.size() && text[at] >= 'A' && text[at] <= 'Z'; ++at) column = column * 26 + (text[at] - 'A' + 1);
  if (at > 0) reference.column = column - 1;
  if (at < text.size()) {
    std::int64_t row = 0;
    for (; at < text.size(); ++at) {
      if (text[at] < '0' || text[at] > '9') return std::nullopt;
      row = row * 10 + (text[at] - '0');
    }
    if (row < 1) return std::nullopt;
    reference.row = row;
  }
  if (!reference.column && !reference.row) return std::nullopt;
  return reference;
}

// Being noreturn, it can end a function that must return a value, as in sheet_titled.
[[noreturn]] void unparsable(std::string_view text) {
  throw ApiRefusal(400, "Unable to parse range: " + std::string(text));
}

// The range within the sheet's grid; unbounded ends stop at the grid's edge.
struct Area {
  // All four are inclusive, which is why the last column of a grid is column_count - 1.
  std::int64_t first_row, last_row, first_column, last_column;
};

// On a grid of 1000 rows, "A2:C" becomes rows 2 to 1000 and columns 0 to 2. An open end takes the
// grid's edge, so only an end that was given can exceed the limits; text serves the message alone.
Area area_of(const Range& range, const FakeSheet& sheet, std::string_view text) {
  const Area area{range.first_row, range.last_row.value_or(sheet.row_count), range.first_column,
                  range.last_column.value_or(sheet.column_count - 1)};
  if (area.last_row > sheet.row_count || area.last_column >= sheet.column_count)
    throw ApiRefusal(400, "Range (" + std::string(text) + ") exceeds grid limits. Max rows: " +
                              std::to_string(sheet.row_count) + ", max columns: " + std::to_string(sheet.column_count));
  return area;
}

// The index is the sheet's position in the spreadsheet's list. Like the id, it is left out when it
// is 0, so a reader must take a missing one as 0.
Json sheet_properties(const FakeSheet& sheet, std::size_t index) {
  Json properties = Json::object();
  if (sheet.sheet_id != 0) properties["sheetId"] = sheet.sheet_id;
  properties["title"] = sheet.title;
  if (index != 0) properties["index"] = index;
  properties["sheetType"] = "GRID";
  properties["gridProperties"] = {{"rowCount", sheet.row_count}, {"columnCount", sheet.column_count}};
  return properties;
}

Json metadata_document(const std::pair<std::string, std::string>& entry, std::int64_t sheet_id) {
  return {{"metadataKey", entry.first},
          {"metadataValue", entry.second},
          {"location", {{"locationType", "SHEET"}, {"sheetId", sheet_id}}},
          {"visibility", "DOCUMENT"}};
}

// The message is built even when the condition holds, so its expression must be valid in both
// cases.
void require(bool condition, const std::string& message) {
  if (!condition) throw ApiRefusal(400, message);
}

Json add_sheet(Spreadsheet& spreadsheet, const Json& request) {
  const Json properties = request.value("properties", Json::object());
  const std::string title = properties.value("title", "");
  require(!title.empty(), "addSheet: a title is required");
  require(std::ranges::none_of(spreadsheet.sheets, [&](const FakeSheet& s) { return s.title == title; }),
          "Invalid requests[0].addSheet: A sheet with the name \"" + title + "\" already exists.");
  const Json grid = properties.value("gridProperties", Json::object());
  // The counter moves on even when the request brings its own sheetId, because the default is
  // evaluated before the lookup.
  FakeSheet sheet{.sheet_id = properties.value("sheetId", spreadsheet.next_sheet_id++),
                  .title = title,
                  .row_count = grid.value("rowCount", std::int64_t{1000}),
                  .column_count = grid.value("columnCount", std::int64_t{26})};
  spreadsheet.sheets.push_back(sheet);
  return {{"addSheet", {{"properties", sheet_properties(sheet, spreadsheet.sheets.size() - 1)}}}};
}

// A missing sheetId means sheet 0, matching replies that leave a zero id out. The reference points
// into the list of sheets, so it must not be used after a sheet is added.
FakeSheet& sheet_of(Spreadsheet& spreadsheet, const Json& holder) {
  FakeSheet* sheet = spreadsheet.sheet_with_id(holder.value("sheetId", std::int64_t{0}));
  require(sheet != nullptr, "No grid with id: " + holder.value("sheetId", Json(0)).dump());
  return *sheet;
}

// Only the grid size changes; no cells are stored for the new rows or columns until something is
// written there.
Json append_dimension(Spreadsheet& spreadsheet, const Json& request) {
  FakeSheet& sheet = sheet_of(spreadsheet, request);
  const std::int64_t length = request.value("length", std::int64_t{0});
  require(length > 0, "appendDimension: length must be positive");
  const std::string dimension = request.value("dimension", "");
  require(dimension == "ROWS" || dimension == "COLUMNS", "appendDimension: dimension must be ROWS or COLUMNS");
  (dimension == "ROWS" ? sheet.row_count : sheet.column_count) += length;
  return Json::object();
}

// The indexes are zero-based and the end is exclusive: 0 to 3 covers columns 0, 1 and 2. A missing
// start means the first column, a missing end the grid's edge.
Json update_dimension_properties(Spreadsheet& spreadsheet, const Json& request) {
  const Json range = request.value("range", Json::object());
  FakeSheet& sheet = sheet_of(spreadsheet, range);
  require(range.value("dimension", "") == "COLUMNS", "the fake keeps hidden columns only");
  require(request.value("fields", "") == "hiddenByUser", "the fake updates hiddenByUser only");
  const std::int64_t start = range.value("startIndex", std::int64_t{0});
  const std::int64_t end = range.value("endIndex", sheet.column_count);
  require(start >= 0 && start < end && end <= sheet.column_count, "updateDimensionProperties: range outside the grid");
  // A missing hiddenByUser counts as false and so shows the columns again.
  const bool hidden = request.value("properties", Json::object()).value("hiddenByUser", false);
  for (std::int64_t column = start; column < end; ++column)
    hidden ? (void)sheet.hidden_columns.insert(column) : (void)sheet.hidden_columns.erase(column);
  return Json::object();
}

// The same key may be added repeatedly, each time as a further entry. The new id appears in the
// reply only; the sheet keeps just key and value.
Json create_developer_metadata(Spreadsheet& spreadsheet, const Json& request) {
  const Json metadata = request.value("developerMetadata", Json::object());
  require(metadata.contains("metadataKey"), "createDeveloperMetadata: a key is required");
  require(metadata.contains("visibility"), "createDeveloperMetadata: a visibility is required");
  const Json location = metadata.value("location", Json::object());
  // Without this check sheet_of would take a missing id as sheet 0.
  require(location.contains("sheetId"), "the fake keeps metadata on sheets only");
  FakeSheet& sheet = sheet_of(spreadsheet, location);
  const auto& entry =
      sheet.metadata.emplace_back(metadata["metadataKey"].get<std::string>(), metadata.value("metadataValue", ""));
  Json created = metadata_document(entry, sheet.sheet_id);
  created["metadataId"] = spreadsheet.next_metadata_id++;
  return {{"createDeveloperMetadata", {{"developerMetadata", created}}}};
}

// A criterion missing from the lookup matches everything: a key alone deletes from every sheet, a
// sheet id alone clears that sheet's metadata. No match is no error and gives an empty list.
Json delete_developer_metadata(Spreadsheet& spreadsheet, const Json& request) {
  const Json lookup = request.value("dataFilter", Json::object()).value("developerMetadataLookup", Json::object());
  require(!lookup.empty(), "the fake finds metadata to delete by a developerMetadataLookup only");
  const Json location = lookup.value("metadataLocation", Json::object());
  const auto matches = [&](const std::pair<std::string, std::string>& entry) {
    return (!lookup.contains("metadataKey") || lookup["metadataKey"] == entry.first) &&
           (!lookup.contains("metadataValue") || lookup["metadataValue"] == entry.second);
  };
  Json deleted = Json::array();
  for (FakeSheet& sheet : spreadsheet.sheets) {
    if (location.contains("sheetId") && location["sheetId"] != sheet.sheet_id) continue;
    // The reply is filled before the erase, while the entries still exist.
    for (const auto& entry : sheet.metadata) {
      if (matches(entry)) deleted.push_back(metadata_document(entry, sheet.sheet_id));
    }
    std::erase_if(sheet.metadata, matches);
  }
  return {{"deleteDeveloperMetadata", {{"deletedDeveloperMetadata", deleted}}}};
}

// The single key of the request names its kind and the value under it is the body. A handler with
// nothing to report returns an empty object, so each request still has one reply.
Json apply_request(Spreadsheet& spreadsheet, const Json& request) {
  require(request.is_object() && request.size() == 1, "each request must hold exactly one kind");
  const std::string kind = request.begin().key();
  const Json& body = request.begin().value();
  if (kind == "addSheet") return add_sheet(spreadsheet, body);
  if (kind == "appendDimension") return append_dimension(spreadsheet, body);
  if (kind == "updateDimensionProperties") return update_dimension_properties(spreadsheet, body);
  if (kind == "createDeveloperMetadata") return create_developer_metadata(spreadsheet, body);
  if (kind == "deleteDeveloperMetadata") return delete_developer_metadata(spreadsheet, body);
  throw ApiRefusal(400, "the fake does not know the request " + kind);
}

}  // namespace

FakeSheet& Spreadsheet::sheet_titled(const std::string& title) {
  for (auto& sheet : sheets) {
    if (sheet.title == title) return sheet;
  }
  unparsable(quoted_title(title));
}

// Null when no sheet has the id; sheet_of turns that into a refusal.
FakeSheet* Spreadsheet::sheet_with_id(std::int64_t id) {
  for (auto& sheet : sheets) {
    if (sheet.sheet_id == id) return &sheet;
  }
  return nullptr;
}

// Reads the title first, quoted or plain, then the cells after '!'. Starts left open become row 1
// and column 0, while open ends stay unset until area_of knows the grid.
Range parse_range(std::string_view text) {
  Range range;
  std::size_t at = 0;
  if (text.starts_with('\'')) {
    for (at = 1;; ++at) {
      // The quote was never closed.
      if (at >= text.size()) unparsable(text);
      if (text[at] != '\'') {
        range.title += text[at];
      } else if (at + 1 < text.size() && text[at + 1] == '\'') {
        range.title += '\'';
        ++at;
      } else {
        ++at;
        break;
      }
    }
  } else {
    // Without a '!' find returns npos, which min turns into the text's length, so all of the text
    // is the title.
    at = std::min(text.find('!'), text.size());
    range.title = std::string(text.substr(0, at));
  }
  if (at == text.size()) return range;  // the whole sheet
  if (text[at] != '!') unparsable(text);
  const std::string_view cells = text.substr(at + 1);
  const std::size_t colon = cells.find(':');
  const auto first = parse_reference(cells.substr(0, colon));
  // Without a colon both ends are the same reference: "H1" is one cell, "H" a whole column and "1"
  // a whole row.
  const auto last = colon == std::string_view::npos ? first : parse_reference(cells.substr(colon + 1));
  if (!first || !last) unparsable(text);
  range.first_row = first->row.value_or(1);
  range.last_row = last->row;
  range.first_column = first->column.value_or(0);
  range.last_column = last->column;
  // "A1" qualifies but "A1:A1" does not, so a write to the latter is held to its one cell.
  range.single_cell = colon == std::string_view::npos && first->row && first->column;
  return range;
}

Json spreadsheet_document(const Spreadsheet& spreadsheet) {
  Json sheets = Json::array();
  for (std::size_t i = 0; i < spreadsheet.sheets.size(); ++i) {
    const FakeSheet& sheet = spreadsheet.sheets[i];
    Json document = {{"properties", sheet_properties(sheet, i)}};
    // The first push_back turns the missing key into a list; a sheet without metadata has no such
    // key.
    for (const auto& entry : sheet.metadata)
      document["developerMetadata"].push_back(metadata_document(entry, sheet.sheet_id));
    sheets.push_back(document);
  }
  return {{"spreadsheetId", spreadsheet.key}, {"properties", {{"title", "Stand test"}}}, {"sheets", sheets}};
}

// Blanks are cut from the end of each row and blank rows from the end of the list, while those in
// between stay to keep positions. Rows of "a", nothing, and a blank before "b" give [["a"], [],
// ["", "b"]]. The range in the reply is the full area, not the trimmed one.
Json read_values(Spreadsheet& spreadsheet, const std::string& text) {
  const Range range = parse_range(text);
  const FakeSheet& sheet = spreadsheet.sheet_titled(range.title);
  const Area area = area_of(range, sheet, text);
  Json rows = Json::array();
  std::size_t listed = 0;  // rows up to the last that holds a value
  for (std::int64_t row = area.first_row; row <= area.last_row; ++row) {
    Json cells = Json::array();
    std::size_t used = 0;
    for (std::int64_t column = area.first_column; column <= area.last_column; ++column) {
      cells.push_back(text_of(sheet.cell(row, column)));
      if (!cells.back().get_ref<const std::string&>().empty()) used = cells.size();
    }
    cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(used), cells.end());
    rows.push_back(cells);
    if (used > 0) listed = rows.size();
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(listed), rows.end());
  Json reply = {{"range", a1(sheet.title, area.first_row, area.first_column, area.last_row, area.last_column)},
                {"majorDimension", "ROWS"}};
  // An area without values is reported by leaving the key out, not by an empty list.
  if (!rows.empty()) reply["values"] = rows;
  return reply;
}

// Shape, grid limits and range are all checked before the first cell is set, so a refusal leaves
// the sheet as it was. The reply counts the whole rectangle: [[1, 2], [3]] at B2 gives B2:C3 and 4
// updated cells, though three were set.
Json write_values(Spreadsheet& spreadsheet, const std::string& text, const Json& values) {
  const Range range = parse_range(text);
  FakeSheet& sheet = spreadsheet.sheet_titled(range.title);
  require(values.is_array(), "values must be a list of rows");
  std::int64_t width = 0;
  for (const Json& row : values) {
    require(row.is_array(), "each row must be a list of cells");
    width = std::max<std::int64_t>(width, static_cast<std::int64_t>(row.size()));
  }
  const auto height = static_cast<std::int64_t>(values.size());
  if (height == 0) return {{"updatedRange", text}, {"updatedCells", 0}};
  // The area takes its start from the range and its size from the values, so this call checks the
  // grid limits for what will really be written.
  const Area area = area_of(
      {range.title, range.first_row, range.first_row + height - 1, range.first_column, range.first_column + width - 1},
      sheet, text);
  // An end the range leaves open sets no limit of its own.
  const bool within = (!range.last_row || area.last_row <= *range.last_row) &&
                      (!range.last_column || area.last_column <= *range.last_column);
  require(range.single_cell || within, "Requested writing within range [" + text + "], but tried writing beyond it");
  std::int64_t row = area.first_row;
  for (const Json& cells : values) {
    std::int64_t column = area.first_column;
    for (const Json& value : cells) {
      if (!value.is_null()) sheet.set_cell(row, column, value);  // null leaves the cell as it is
      ++column;
    }
    ++row;
  }
  return {{"updatedRange", a1(sheet.title, area.first_row, area.first_column, area.last_row, area.last_column)},
          {"updatedRows", height},
          {"updatedColumns", width},
          {"updatedCells", height * width}};
}

// Rows and columns are kept with their title, so row 1 of two sheets counts twice. A1:B2 and B2:C3
// on one sheet give 3 rows and 3 columns but 8 cells, since the shared cell counts for each write.
Json values_batch_reply(const Spreadsheet& spreadsheet, const Json& responses) {
  std::set<std::pair<std::string, std::int64_t>> rows;     // title, row
  std::set<std::pair<std::string, std::int64_t>> columns;  // title, column
  std::set<std::string> sheets;
  std::int64_t cells = 0;
  for (const Json& response : responses) {
    // A write without rows echoes its request's range, which must not count as touched.
    if (response.value("updatedCells", std::int64_t{0}) == 0) continue;
    const Range range = parse_range(response.at("updatedRange").get<std::string>());
    for (std::int64_t row = range.first_row; row <= range.last_row.value_or(range.first_row); ++row)
      rows.emplace(range.title, row);
    for (std::int64_t column = range.first_column; column <= range.last_column.value_or(range.first_column); ++column)
      columns.emplace(range.title, column);
    sheets.insert(range.title);
    cells += response.at("updatedCells").get<std::int64_t>();
  }
  return {{"spreadsheetId", spreadsheet.key},      {"totalUpdatedRows", rows.size()},
          {"totalUpdatedColumns", columns.size()}, {"totalUpdatedCells", cells},
          {"totalUpdatedSheets", sheets.size()},   {"responses", responses}};
}

// Finds the last row of the area with a value and writes from the next one. With values down to
// row 4, "A:C" starts at row 5; on an empty sheet "A3:C" starts at row 3.
Json append_values(Spreadsheet& spreadsheet, const std::string& text, const Json& values, bool insert_rows) {
  const Range range = parse_range(text);
  FakeSheet& sheet = spreadsheet.sheet_titled(range.title);
  const Area area = area_of(range, sheet, text);
  std::int64_t last = 0;
  for (std::int64_t row = area.first_row; row <= area.last_row; ++row) {
    for (std::int64_t column = area.first_column; column <= area.last_column; ++column) {
      if (!is_empty(sheet.cell(row, column))) last = row;
    }
  }
  const std::int64_t start = std::max(last + 1, area.first_row);
  const auto count = static_cast<std::int64_t>(values.size());
  if (insert_rows) {
    // Stored rows from start on move down. When the storage ends above start there is nothing to
    // move.
    if (static_cast<std::int64_t>(sheet.cells.size()) >= start)
      sheet.cells.insert(sheet.cells.begin() + (start - 1), static_cast<std::size_t>(count), {});
    sheet.row_count += count;
  } else {
    // The grid must grow before the write, which checks against it: 3 rows from row 1000 of 1000
    // make it 1002.
    sheet.row_count = std::max(sheet.row_count, start + count - 1);
  }
  // A target of one cell lets write_values spread to the right and down as far as the values need.
  const std::string target =
      quoted_title(sheet.title) + "!" + column_letters(area.first_column) + std::to_string(start);
  Json updates = write_values(spreadsheet, target, values);
  updates["spreadsheetId"] = spreadsheet.key;
  return {{"spreadsheetId", spreadsheet.key}, {"tableRange", text}, {"updates", updates}};
}

// Requests run in order on a copy, so a later one sees the sheets and ids made by earlier ones. An
// exception skips the move back and leaves the spreadsheet and its id counters untouched.
Json apply_requests(Spreadsheet& spreadsheet, const Json& requests) {
  require(requests.is_array() && !requests.empty(), "requests must be a non-empty list");
  Spreadsheet changed = spreadsheet;  // all or nothing
  Json replies = Json::array();
  for (const Json& request : requests) replies.push_back(apply_request(changed, request));
  spreadsheet = std::move(changed);
  return replies;
}

}  // namespace fake_sheets
}  // namespace stand::testing
