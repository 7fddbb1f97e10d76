#pragma once

// Unicode's own rules for texts that came from outside (through ICU): a byte that is not UTF-8
// becomes U+FFFD.

#include <string>
#include <string_view>

namespace stand {

// Case folding, for the history's filters: "елемент" finds "Елемент" as "cell" finds "CELL".
std::string fold_case(std::string_view utf8);
// `text` as valid UTF-8, for file formats that refuse anything else.
std::string valid_utf8(std::string_view text);

}  // namespace stand
