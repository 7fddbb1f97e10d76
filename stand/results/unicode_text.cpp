/*
 * Decodes UTF-8 into ICU's UTF-16 string, folds its case and encodes it back; malformed bytes
 * become U+FFFD rather than an error.
 */
#include "stand/results/unicode_text.h"

#include <unicode/unistr.h>

namespace stand {
namespace {

icu::UnicodeString decoded(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
}

}  // namespace

std::string fold_case(std::string_view utf8) {
  std::string folded;
  decoded(utf8).foldCase().toUTF8String(folded);
  return folded;
}

}  // namespace stand
