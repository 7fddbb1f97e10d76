#include "stand/config/setpoints.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "stand/util/numbers.h"

namespace stand {
namespace {

// "0,1": the operator's decimal comma in a refusal, whatever the locale.
std::string with_comma(double value) {
  std::string text = fmt::format("{:g}", value);
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

}  // namespace

bool SetpointLimits::admits(double value) const { return within(value, min, max); }

double SetpointLimits::fitted(double value) const {
  const double scale = std::pow(10.0, decimals);
  return std::clamp(std::round(value * scale) / scale, min, max);
}

std::string SetpointLimits::range_text() const {
  return fmt::format("{}..{} {}", with_comma(min), with_comma(max), unit);
}

}  // namespace stand
