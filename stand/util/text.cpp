#include "stand/util/text.h"

namespace stand::text {

std::string trimmed(std::string_view value) {
  constexpr std::string_view SPACE = " \t\r\n\v\f";
  const auto first = value.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  const auto last = value.find_last_not_of(SPACE);
  return std::string(value.substr(first, last - first + 1));
}

}  // namespace stand::text
