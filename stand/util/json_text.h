#pragma once

// The one writer of the program's human-readable JSON files. Its text is fixed byte for byte:
// two-space indentation, one member per line, ": " after a key, "[]" and "{}" for empty
// containers, letters outside ASCII as themselves in UTF-8, no line break after the last
// brace. Reals are written in the shortest form that reads back to the same double and keep
// a decimal point when whole ("1.0", "2.8", "0.05"), so they stay reals when read again; very
// large or small ones use an exponent ("1e+16", "1.5e-05"). A real that is not finite has no
// JSON form and is written as null.

#include <nlohmann/json.hpp>
#include <string>

namespace stand::json_text {

// Throws nlohmann::json::type_error when a text holds bytes that are not UTF-8.
std::string pretty(const nlohmann::ordered_json& value);

// `value` as `pretty` writes a real: "1.0", "2.8", "0.05", "1e+16".
std::string real(double value);

}  // namespace stand::json_text
