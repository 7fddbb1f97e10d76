#include "stand/util/json_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace stand::json_read {
namespace {

using Json = nlohmann::json;

// Parse error 101 is nlohmann's own for text that cannot be read as JSON.
constexpr int PARSE_ERROR_ID = 101;

std::string too_deep_words() { return fmt::format("вкладеність масивів і обʼєктів глибша за {} рівні", MAX_DEPTH); }

// The library's own words for a fault, each with the words the person editing the file reads, the
// most particular first: "unexpected end of input" is also an "expected ']'".
struct Meaning {
  std::string_view english;
  std::string_view words;
};
constexpr std::array MEANINGS = {
    Meaning{"unexpected end of input", "файл обривається: бракує закривної дужки або лапок"},
    Meaning{"missing closing quote", "незакриті лапки"},
    Meaning{"control character", "у тексті в лапках перенесення рядка або табуляція: закрийте лапки в тому ж рядку"},
    Meaning{"forbidden character after backslash",
            "зворотна скісна риска в тексті: пишіть її подвійною (\\\\) або замініть на /"},
    Meaning{"ill-formed UTF-8", "файл не в кодуванні UTF-8: збережіть його як UTF-8"},
    Meaning{"invalid number", "неправильне число"},
    Meaning{"expected end of input", "зайвий текст після кінця налаштувань"},
    Meaning{"expected ':'", "бракує двокрапки після ключа"},
    Meaning{"parsing object key", "ключ має бути в подвійних лапках"},
    Meaning{"expected '}'", "бракує коми між значеннями"},
    Meaning{"expected ']'", "бракує коми між значеннями"},
    Meaning{"invalid literal", "незрозуміле значення: текст пишуть у подвійних лапках, числа з крапкою"},
};
constexpr std::string_view TRAILING_COMMA = "зайва кома перед закривною дужкою: приберіть її";
constexpr std::string_view UNKNOWN_FAULT = "неправильний запис JSON";
constexpr std::string_view EMPTY = "файл порожній";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The closing bracket at `at` that follows a comma, with only blanks between: the comma's offset.
std::optional<std::size_t> trailing_comma(std::string_view text, std::size_t at) {
  if (at >= text.size() || (text[at] != '}' && text[at] != ']')) return std::nullopt;
  std::size_t before = at;
  while (before > 0 && blank(text[before - 1])) --before;
  if (before == 0 || text[before - 1] != ',') return std::nullopt;
  return before - 1;
}

std::string_view words_for(std::string_view english) {
  for (const Meaning& meaning : MEANINGS) {
    if (english.find(meaning.english) != english.npos) return meaning.words;
  }
  return UNKNOWN_FAULT;
}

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
    throw Json::parse_error::create(PARSE_ERROR_ID, *at + 1, too_deep_words(), nullptr);
  }
  return Json::parse(text, callback, allow_exceptions);
}

ParseFault describe(std::string_view text, const nlohmann::json::parse_error& error) {
  // nlohmann counts the byte it stopped at from 1; at the end of the text it stands one past it.
  std::size_t at = std::min<std::size_t>(error.byte > 0 ? error.byte - 1 : 0, text.size());
  ParseFault fault;
  const std::string_view english = error.what();
  if (const auto comma = trailing_comma(text, at)) {
    at = *comma;
    fault.words = TRAILING_COMMA;
  } else if (std::all_of(text.begin(), text.end(), blank)) {
    fault.words = EMPTY;
  } else if (english.find(too_deep_words()) != english.npos) {
    fault.words = too_deep_words();
  } else {
    fault.words = words_for(english);
  }
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++fault.line;
      fault.column = 1;
    } else if (!utf8_continuation(text[i])) {
      ++fault.column;
    }
  }
  return fault;
}

}  // namespace stand::json_read
