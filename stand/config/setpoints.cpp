#include "stand/config/setpoints.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "stand/util/numbers.h"
#include "stand/util/text.h"

namespace stand {
namespace {

// "0,1": the operator's decimal comma in a refusal, whatever the locale.
std::string with_comma(double value) {
  std::string text = fmt::format("{:g}", value);
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }  // not the other scripts' digits

// A number as typed: [-|+]digits[(,|.)digits], with how many digits follow the separator.
struct TypedNumber {
  double value = 0.0;
  int decimals = 0;
};

std::optional<TypedNumber> number_of(std::string_view text) {
  std::string number(text);
  std::size_t at = 0;
  if (at < number.size() && (number[at] == '-' || number[at] == '+')) ++at;
  int digits = 0;
  for (; at < number.size() && is_digit(number[at]); ++at) ++digits;
  int decimals = 0;
  if (at < number.size() && (number[at] == ',' || number[at] == '.')) {
    number[at++] = '.';
    for (; at < number.size() && is_digit(number[at]); ++at) ++decimals;
  }
  // Something more than the number, or no digit at all ("", "-", ","): no number.
  if (at != number.size() || digits + decimals == 0) return std::nullopt;
  // Locale-free: the C library's strtod would read "1.5" as 1 under a locale with a decimal comma.
  const char* first = number.data() + (number[0] == '+' ? 1 : 0);
  TypedNumber read{.decimals = decimals};
  const auto [end, error] = std::from_chars(first, number.data() + number.size(), read.value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return read;
}

// `typed` without blanks at its ends and without one of `units` after the number.
std::string without_unit(std::string_view typed, std::string_view units) {
  const std::string text = strings::trimmed(typed);
  for (std::size_t from = 0; from < units.size();) {
    const std::size_t to = std::min(units.find(' ', from), units.size());
    const std::string_view unit = units.substr(from, to - from);
    if (!unit.empty() && std::string_view(text).ends_with(unit)) {
      return strings::trimmed(std::string_view(text).substr(0, text.size() - unit.size()));
    }
    from = to + 1;
  }
  return text;
}

}  // namespace

std::optional<double> SetpointLimits::read(std::string_view typed) const {
  const std::optional<TypedNumber> number = number_of(without_unit(typed, typed_units));
  if (!number || number->decimals > decimals || !admits(number->value)) return std::nullopt;
  return number->value;
}

std::string SetpointLimits::problem(std::string_view typed) const {
  if (read(typed)) return "";
  std::string words = range_words();
  const std::optional<TypedNumber> number = number_of(without_unit(typed, typed_units));
  if (number && number->decimals > decimals && admits(number->value)) {
    words += fmt::format(", не більше {} знаків після коми", decimals);
  }
  return words;
}

std::string SetpointLimits::range_words() const {
  return fmt::format("{} від {} до {} {}", name, with_comma(min), with_comma(max), unit);
}

bool SetpointLimits::admits(double value) const { return within(value, min, max); }

double SetpointLimits::fitted(double value) const {
  const double scale = std::pow(10.0, decimals);
  return std::clamp(std::round(value * scale) / scale, min, max);
}

std::string SetpointLimits::range_text() const {
  return fmt::format("{}..{} {}", with_comma(min), with_comma(max), unit);
}

}  // namespace stand
