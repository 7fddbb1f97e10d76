#pragma once

// Reading JSON text that comes from outside the program: a peer's reply, the configuration file,
// a key file. Such a text is read into plain `nlohmann::json` (the member order of what is read
// is never written back) and only when it nests arrays and objects no deeper than MAX_DEPTH:
// copying, comparing or destroying a value takes a stack frame per level in nlohmann's code, and
// a reply of a few hundred kilobytes of brackets would overflow the thread's stack.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace stand::json_read {

// Levels of arrays and objects; "[[1]]" has two. Far beyond any reply or file the program reads.
constexpr int MAX_DEPTH = 64;

// `text` as nlohmann::json::parse reads it, with `callback` and `allow_exceptions` as there, once
// a scan of the bytes found no deeper nesting than MAX_DEPTH. Deeper nesting fails before any
// value is built, as text that is not JSON fails: nlohmann::json::parse_error, or a discarded
// value when `allow_exceptions` is false.
nlohmann::json parse(std::string_view text, const nlohmann::json::parser_callback_t& callback = nullptr,
                     bool allow_exceptions = true);

// A parse error as the person who edits the file needs it: where, counted as an editor counts
// (lines and characters from 1), and what is wrong there in Ukrainian words. The library gives
// only a byte offset and English.
struct ParseFault {
  std::size_t line = 1;
  std::size_t column = 1;
  std::string words;  // "зайва кома перед закривною дужкою: приберіть її"
};

// The fault of `error`, which parsing `text` raised. A trailing comma is placed at the comma
// itself, where the editor has to go.
ParseFault describe(std::string_view text, const nlohmann::json::parse_error& error);

}  // namespace stand::json_read
