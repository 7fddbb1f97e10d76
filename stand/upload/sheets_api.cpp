/*
 * Turns calls about one spreadsheet into Sheets REST requests and their JSON replies into plain
 * structs. The free functions send nothing: they build single request objects, which a caller
 * gathers in an array and passes to batch_update(). The SheetsApi methods that reach the network
 * go through call(), which builds the address, has authorised() add the token, sends, and insists
 * on a JSON object in return. What a method then reads from that object is checked by the method
 * itself, and a reply of the wrong shape ends in unexpected_reply().
 */
#include "stand/upload/sheets_api.h"

#include <fmt/format.h>

#include "stand/util/json_read.h"

namespace stand {
namespace {

using Json = nlohmann::ordered_json;  // what is sent
using Reply = nlohmann::json;         // what comes back, read with the depth limit

// The field mask names just what read_sheet() reads, so the reply carries no cell contents. A
// property newly read there has to be added here too, or it will be missing from the reply.
constexpr const char* SHEET_FIELDS =
    "sheets(properties(sheetId,title,gridProperties(rowCount,columnCount)),developerMetadata(metadataKey,"
    "metadataValue))";

[[noreturn]] void unexpected_reply() { throw std::runtime_error("Google Sheets дав незрозумілу відповідь"); }

// Only "properties" and its "title" are required: at() throws without them, and the callers turn
// that into unexpected_reply(). A missing grid becomes an empty object, so both counts read as
// zero.
SheetProperties read_sheet(const Reply& sheet) {
  const Reply& properties = sheet.at("properties");
  const Reply grid = properties.value("gridProperties", Reply::object());
  SheetProperties result{
      .sheet_id = properties.value("sheetId", std::int64_t{0}),  // the first sheet's id 0 is left out
      .title = properties.at("title").get<std::string>(),
      .row_count = grid.value("rowCount", std::int64_t{0}),
      .column_count = grid.value("columnCount", std::int64_t{0}),
  };
  for (const Reply& entry : sheet.value("developerMetadata", Reply::array()))
    result.metadata.emplace_back(entry.value("metadataKey", ""), entry.value("metadataValue", ""));
  return result;
}

// A count of the reply; zero when it is missing or no whole number.
std::int64_t count_in(const Reply& reply, const char* name) {
  // Looked up by hand because value() would throw on a text or null under this name, and a write
  // that has already succeeded should not fail over its statistics.
  const auto found = reply.find(name);
  return found != reply.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

// A cell that is no string is given as its JSON text: 12 becomes "12" and true becomes "true".
std::string cell_text(const Reply& cell) { return cell.is_string() ? cell.get<std::string>() : cell.dump(); }

}  // namespace

// The opening quote is put in here and the closing one by the format string, so only quotes inside
// the title are doubled: title "A'b" with cells "A1:C1" gives 'A''b'!A1:C1.
std::string a1_range(std::string_view title, std::string_view cells) {
  std::string quoted = "'";
  for (const char c : title) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return fmt::format("{}'!{}", quoted, cells);
}

// `length` is how many rows or columns to add at the end, not the new total.
Json append_dimension(std::int64_t sheet_id, std::string_view dimension, std::int64_t length) {
  return {{"appendDimension", {{"sheetId", sheet_id}, {"dimension", dimension}, {"length", length}}}};
}

// A start of 2 and an end of 5 hide columns C, D and E. The "fields" mask limits the update to the
// hidden flag, so the columns' other properties, such as their width, stay as they are.
Json hide_columns(std::int64_t sheet_id, int start, int end) {
  return {{"updateDimensionProperties",
           {{"range", {{"sheetId", sheet_id}, {"dimension", "COLUMNS"}, {"startIndex", start}, {"endIndex", end}}},
            {"properties", {{"hiddenByUser", true}}},
            {"fields", "hiddenByUser"}}}};
}

Json create_sheet_metadata(std::int64_t sheet_id, std::string_view key, std::string_view value) {
  return {{"createDeveloperMetadata",
           {{"developerMetadata",
             {{"metadataKey", key},
              {"metadataValue", value},
              {"location", {{"sheetId", sheet_id}}},
              {"visibility", "DOCUMENT"}}}}}};  // seen by every stand, whichever account it uses
}

// Key and value must both match, so an entry with the same key but another value on this sheet
// stays.
Json delete_sheet_metadata(std::int64_t sheet_id, std::string_view key, std::string_view value) {
  return {{"deleteDeveloperMetadata",
           {{"dataFilter",
             {{"developerMetadataLookup",
               {{"metadataKey", key}, {"metadataValue", value}, {"metadataLocation", {{"sheetId", sheet_id}}}}}}}}}};
}

// One trailing slash is dropped because call() puts its own after the root. The HTTP client and
// the token are held by reference and must outlive this object.
SheetsApi::SheetsApi(std::string api_root, std::string spreadsheet_id, net::HttpClient& http, AccessToken& token)
    : _root(api_root.ends_with('/') ? api_root.substr(0, api_root.size() - 1) : api_root),
      _spreadsheet_id(std::move(spreadsheet_id)),
      _http(http),
      _token(token) {}

std::vector<SheetProperties> SheetsApi::sheets() {
  const Reply reply = call(net::Method::GET, fmt::format("?fields={}", net::percent_encode(SHEET_FIELDS)), nullptr);
  std::vector<SheetProperties> result;
  // Json and Reply are different types but share one exception class, so this handler also catches
  // what reading a Reply throws.
  try {
    for (const Reply& sheet : reply.value("sheets", Reply::array())) result.push_back(read_sheet(sheet));
  } catch (const Json::exception&) {
    unexpected_reply();
  }
  return result;
}

SheetProperties SheetsApi::add_sheet(std::string_view title, std::int64_t rows, std::int64_t columns) {
  const Json body = {
      {"requests",
       {{{"addSheet",
          {{"properties", {{"title", title}, {"gridProperties", {{"rowCount", rows}, {"columnCount", columns}}}}}}}}}}};
  const Reply reply = call(net::Method::POST, ":batchUpdate", &body);
  try {
    // Replies come in the order of the requests, and one was sent, so index 0 is the new sheet.
    // Its id is the one Google assigned.
    return read_sheet(reply.at("replies").at(0).at("addSheet"));
  } catch (const Json::exception&) {
    unexpected_reply();
  }
}

// `requests` must be a JSON array, even for a single request. The reply's content is not used, but
// call() still throws if it is no object.
void SheetsApi::batch_update(Json requests) {
  const Json body = {{"requests", std::move(requests)}};
  call(net::Method::POST, ":batchUpdate", &body);
}

CellRows SheetsApi::values(const std::string& range) {
  // The range is percent-encoded because a sheet title may hold spaces, slashes or question marks,
  // which would otherwise change the address.
  const Reply reply =
      call(net::Method::GET,
           fmt::format("/values/{}?majorDimension=ROWS&valueRenderOption=FORMATTED_VALUE", net::percent_encode(range)),
           nullptr);
  CellRows rows;
  // The API leaves "values" out when the range is empty, which gives no rows rather than an error.
  const Reply listed = reply.value("values", Reply::array());
  // Needed because iterating over a JSON scalar yields the scalar itself, and over an object its
  // values, so a wrong shape would pass as rows.
  if (!listed.is_array()) unexpected_reply();
  for (const Reply& row : listed) {
    if (!row.is_array()) unexpected_reply();
    // An empty row is kept as an empty vector, so that a row's index stays its distance from the
    // top of the range.
    auto& cells = rows.emplace_back();
    for (const Reply& cell : row) cells.push_back(cell_text(cell));
  }
  return rows;
}

// RAW stores texts as they are: "=1+1" stays a text and is not calculated. The range stands in
// both the address and the body, and the API wants the two to agree.
void SheetsApi::update_values(const std::string& range, Json rows) {
  const Json body = {{"range", range}, {"majorDimension", "ROWS"}, {"values", std::move(rows)}};
  call(net::Method::PUT, fmt::format("/values/{}?valueInputOption=RAW", net::percent_encode(range)), &body);
}

UpdatedCount SheetsApi::batch_update_values(Json data) {
  const Json body = {{"valueInputOption", "RAW"}, {"data", std::move(data)}};
  const Reply reply = call(net::Method::POST, "/values:batchUpdate", &body);
  return {.rows = count_in(reply, "totalUpdatedRows"), .cells = count_in(reply, "totalUpdatedCells")};
}

// USER_ENTERED has the spreadsheet interpret each text as if it were typed in, unlike the RAW
// writes above. Calling this twice adds the rows twice.
void SheetsApi::append_values(const std::string& range, Json rows) {
  const Json body = {{"range", range}, {"majorDimension", "ROWS"}, {"values", std::move(rows)}};
  call(net::Method::POST,
       fmt::format("/values/{}:append?valueInputOption=USER_ENTERED&insertDataOption=INSERT_ROWS",
                   net::percent_encode(range)),
       &body);
}

// `path` follows the spreadsheet's own address: "", ":batchUpdate", "/values/...".
Reply SheetsApi::call(net::Method method, const std::string& path, const Json* body) {
  net::Request request{
      .method = method,
      .url = fmt::format("{}/v4/spreadsheets/{}{}", _root, net::percent_encode(_spreadsheet_id), path),
      .headers = {{"Accept", "application/json"}},
  };
  // A null `body` sends neither content nor a Content-Type, as the GET calls need.
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    request.body = body->dump();
  }
  net::Response response;
  try {
    // authorised() works on a copy, so `request` itself never holds an Authorization header and
    // the second attempt carries only the new token.
    response = _http.send(authorised(request));
  } catch (const net::HttpError& error) {
    // Other failures pass straight on: after a timeout, say, the write may have been done, and
    // repeating an append could double its rows.
    if (error.kind() != net::FailureKind::HTTP_STATUS || error.status() != 401) throw;
    // Google refuses a token that was revoked or that ended before our clock said so. It checks
    // the token first, so nothing was done: a fresh token and one more try at once, rather than
    // a failed flush.
    _token.forget();
    // Sent from inside the handler, so a second failure, another 401 included, goes to the caller
    // and there is no third attempt.
    response = _http.send(authorised(request));
  }
  Reply reply = json_read::parse(response.body, nullptr, false);
  if (!reply.is_object()) unexpected_reply();  // text that cannot be read is "discarded", no object either
  return reply;
}

net::Request SheetsApi::authorised(net::Request request) {
  request.headers.emplace_back("Authorization", "Bearer " + _token.get());
  return request;
}

}  // namespace stand
