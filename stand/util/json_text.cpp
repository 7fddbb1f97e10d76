#include "stand/util/json_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace stand::json_text {
namespace {

// Within this range of decimal exponents a real reads best without an exponent.
constexpr int FIXED_MIN_EXPONENT = -4;
constexpr int FIXED_END_EXPONENT = 16;

std::string quoted(const std::string& text) {
  return nlohmann::ordered_json(text).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

void write(std::string& out, const nlohmann::ordered_json& value, int depth);

void write_members(std::string& out, const nlohmann::ordered_json& object, int depth) {
  if (object.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  bool first = true;
  for (const auto& [key, member] : object.items()) {
    if (!first) out += ",\n";
    first = false;
    indent(out, depth + 1);
    out += quoted(key);
    out += ": ";
    write(out, member, depth + 1);
  }
  out += '\n';
  indent(out, depth);
  out += '}';
}

void write_elements(std::string& out, const nlohmann::ordered_json& array, int depth) {
  if (array.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  bool first = true;
  for (const auto& element : array) {
    if (!first) out += ",\n";
    first = false;
    indent(out, depth + 1);
    write(out, element, depth + 1);
  }
  out += '\n';
  indent(out, depth);
  out += ']';
}

void write(std::string& out, const nlohmann::ordered_json& value, int depth) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::object: return write_members(out, value, depth);
    case Type::array: return write_elements(out, value, depth);
    case Type::string: out += quoted(value.get_ref<const std::string&>()); return;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::number_integer: out += fmt::format("{}", value.get<std::int64_t>()); return;
    case Type::number_unsigned: out += fmt::format("{}", value.get<std::uint64_t>()); return;
    case Type::number_float: out += real(value.get<double>()); return;
    default: out += "null"; return;  // null, and the binary and discarded kinds JSON text lacks
  }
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
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  } else if (const auto whole = static_cast<std::size_t>(exponent) + 1; digits.size() <= whole) {
    out.append(digits).append(whole - digits.size(), '0').append(".0");
  } else {
    out.append(digits, 0, whole).append(".").append(digits, whole);
  }
  return out;
}

std::string pretty(const nlohmann::ordered_json& value) {
  std::string out;
  write(out, value, 0);
  return out;
}

}  // namespace stand::json_text
