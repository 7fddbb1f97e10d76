#pragma once

#include <string>
#include <string_view>

namespace stand::text {

// `value` without ASCII white space at either end.
std::string trimmed(std::string_view value);

}  // namespace stand::text
