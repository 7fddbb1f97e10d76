/*
 * Turns an ordered JSON value into text by walking it recursively, appending to one string. Both
 * public writers differ only in the Layout they hand down, which travels unchanged through every
 * level and sets line breaks and the treatment of invalid UTF-8. Members come out in the order
 * they were inserted, as ordered_json keeps them. Strings go through the library's own escaping,
 * while reals are laid out here digit by digit.
 */
#include "stand/util/json_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace stand::json_text {
namespace {

// Within this range of decimal exponents a real reads best without an exponent.
constexpr int FIXED_MIN_EXPONENT = -4;
// Exclusive: 1e15 is still written as "1000000000000000.0", 1e16 as "1e+16".
constexpr int FIXED_END_EXPONENT = 16;

using Json = nlohmann::ordered_json;

// How a writer lays out containers: one member per line, indented, or all on one line.
struct Layout {
  bool multiline;
  Json::error_handler_t invalid;
};

std::string quoted(const std::string& text, const Layout& layout) {
  return Json(text).dump(-1, ' ', false, layout.invalid);
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

void write(std::string& out, const Json& value, int depth, const Layout& layout);

// Writes `items` between `open` and `close`, each through `item`, separated as the layout has it.
template <typename Items, typename Item>
void write_container(std::string& out, const Items& items, char open, char close, int depth, const Layout& layout,
                     Item item) {
  out += open;
  bool first = true;
  for (const auto& element : items) {
    if (!first) out += layout.multiline ? ",\n" : ", ";
    if (first && layout.multiline) out += '\n';
    first = false;
    if (layout.multiline) indent(out, depth + 1);
    item(element);
  }
  // `first` is still true when there were no items, so an empty container closes right after its
  // opening bracket, as "[]" or "{}".
  if (!first && layout.multiline) {
    out += '\n';
    indent(out, depth);
  }
  out += close;
}

void write(std::string& out, const Json& value, int depth, const Layout& layout) {
  using Type = Json::value_t;
  switch (value.type()) {
    case Type::object:
      return write_container(out, value.items(), '{', '}', depth, layout, [&](const auto& member) {
        out += quoted(member.key(), layout);
        out += ": ";
        write(out, member.value(), depth + 1, layout);
      });
    case Type::array:
      return write_container(out, value, '[', ']', depth, layout,
                             [&](const Json& element) { write(out, element, depth + 1, layout); });
    case Type::string: out += quoted(value.get_ref<const std::string&>(), layout); return;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::number_integer: out += fmt::format("{}", value.get<std::int64_t>()); return;
    case Type::number_unsigned: out += fmt::format("{}", value.get<std::uint64_t>()); return;
    case Type::number_float: out += real(value.get<double>()); return;
    default: out += "null"; return;  // null, and the binary and discarded kinds JSON text lacks
  }
}

Json::error_handler_t handler_for(InvalidUtf8 invalid) {
  return invalid == InvalidUtf8::REPLACE ? Json::error_handler_t::replace : Json::error_handler_t::strict;
}

std::string written(const Json& value, const Layout& layout) {
  std::string out;
  write(out, value, 0, layout);
  return out;
}

}  // namespace

std::string real(double value) {
  if (!std::isfinite(value)) return "null";
  // Shortest round-trip digits, in the form d.ddde±x, then laid out as a person would write them.
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const auto e = text.find('e');
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a "+" is stepped over: "e+16" is read from
  // "16", "e-05" from "-05".
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  const bool negative = text.front() == '-';
  std::string digits;
  for (const char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
    if (c != '.') digits += c;

  std::string out = negative ? "-" : "";
  if (exponent < FIXED_MIN_EXPONENT || exponent >= FIXED_END_EXPONENT) {
    out += digits.front();
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
  } else if (exponent < 0) {
    // 0.05 arrives as 5e-02: digits "5", exponent -2, so one zero goes between "0." and the
    // digits.
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  } else if (const auto whole = static_cast<std::size_t>(exponent) + 1; digits.size() <= whole) {
    // `whole` is the number of digits before the point. 1200 arrives as 1.2e+03: digits "12",
    // whole 4, so two zeros fill up to "1200" and ".0" keeps it a real. Zero has the single digit
    // "0" and gives "0.0".
    out.append(digits).append(whole - digits.size(), '0').append(".0");
  } else {
    // 12.5 arrives as 1.25e+01: digits "125", whole 2, split into "12" and "5".
    out.append(digits, 0, whole).append(".").append(digits, whole);
  }
  return out;
}

std::string pretty(const Json& value, InvalidUtf8 invalid) {
  return written(value, {.multiline = true, .invalid = handler_for(invalid)});
}

std::string line(const Json& value, InvalidUtf8 invalid) {
  return written(value, {.multiline = false, .invalid = handler_for(invalid)});
}

}  // namespace stand::json_text
