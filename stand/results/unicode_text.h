#pragma once

// Unicode's own rules for texts that came from outside (through ICU).

#include <string>
#include <string_view>

namespace stand {

// Case folding, for the history's filters: "елемент" finds "Елемент" as "cell" finds "CELL".
std::string fold_case(std::string_view utf8);

}  // namespace stand
