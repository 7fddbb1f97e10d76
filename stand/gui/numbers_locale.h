#pragma once

namespace stand::gui {

// On Linux, making the QApplication sets the C library's locale from the environment; under a
// locale with a decimal comma the C library would then write "2,875" and read "2.8" as 2.
// Start-up calls this right after the QApplication exists, so that every number the program
// writes or reads keeps a point, whatever the operator's language.
void keep_numbers_locale_free();

}  // namespace stand::gui
