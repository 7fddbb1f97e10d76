#include "stand/util/json_read.h"

#include <fmt/format.h>

#include <optional>

namespace stand::json_read {
namespace {

using Json = nlohmann::json;

// Parse error 101 is nlohmann's own for text that cannot be read as JSON.
constexpr int PARSE_ERROR_ID = 101;

// Where the first bracket that opens level MAX_DEPTH + 1 stands, outside texts. Valid JSON nests
// exactly as its brackets outside texts say; for anything else nlohmann finds its own fault.
std::optional<std::size_t> too_deep_at(std::string_view text) {
  int depth = 0;
  bool in_text = false;
  bool escaped = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (in_text) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_DEPTH) return at;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

Json parse(std::string_view text, const Json::parser_callback_t& callback, bool allow_exceptions) {
  if (const auto at = too_deep_at(text)) {
    if (!allow_exceptions) return Json(Json::value_t::discarded);
    // nlohmann counts bytes from 1, as its own parse errors do.
    throw Json::parse_error::create(
        PARSE_ERROR_ID, *at + 1, fmt::format("вкладеність масивів і обʼєктів глибша за {} рівні", MAX_DEPTH), nullptr);
  }
  return Json::parse(text, callback, allow_exceptions);
}

}  // namespace stand::json_read
