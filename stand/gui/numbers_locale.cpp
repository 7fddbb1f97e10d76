/*
 * Puts the C library's LC_NUMERIC category, and no other, on "C".
 */
#include "stand/gui/numbers_locale.h"

#include <clocale>

namespace stand::gui {

void keep_numbers_locale_free() { std::setlocale(LC_NUMERIC, "C"); }

}  // namespace stand::gui
