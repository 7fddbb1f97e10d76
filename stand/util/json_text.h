#pragma once

// The writers of the program's JSON texts. `pretty` writes the human-readable files, fixed byte
// for byte: two-space indentation, one member per line, ": " after a key, "[]" and "{}" for
// empty containers, letters outside ASCII as themselves in UTF-8, no line break after the last
// brace. `line` writes the same values on one line, ", " between members and elements and ": "
// after a key, for files of one record per line.
//
// Reals are written in the shortest form that reads back to the same double and keep a decimal
// point when whole ("1.0", "2.8", "0.05"), so they stay reals when read again; very large or
// small ones use an exponent ("1e+16", "1.5e-05"). A real that is not finite has no JSON form
// and is written as null.

#include <nlohmann/json.hpp>
#include <string>

namespace stand::json_text {

// What a writer does with a text that holds bytes that are not UTF-8: refuse it with
// nlohmann::json::type_error (files the program reads back, where a changed text would be a
// silent change of a setting), or write U+FFFD in their place (records of what happened, which
// must be written whatever a failure's text holds).
enum class InvalidUtf8 { REFUSE, REPLACE };

std::string pretty(const nlohmann::ordered_json& value, InvalidUtf8 invalid = InvalidUtf8::REFUSE);
std::string line(const nlohmann::ordered_json& value, InvalidUtf8 invalid = InvalidUtf8::REFUSE);

// `value` as `pretty` writes a real: "1.0", "2.8", "0.05", "1e+16".
std::string real(double value);

}  // namespace stand::json_text
