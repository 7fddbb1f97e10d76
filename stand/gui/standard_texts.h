#pragma once

// Qt's own buttons and dialogs ("Yes", "Cancel", the file dialog's labels) come in English unless
// Qt's Ukrainian translation is loaded; the program speaks Ukrainian whatever the system's language.

#include <filesystem>
#include <optional>

namespace stand::gui {

// Loads Qt's Ukrainian texts into the running application, first from `own_folder` when given
// (the packaged build carries them there), then from where Qt keeps its translations. Loading
// again changes nothing. False, and Qt's texts stay in English, when neither place has them.
bool use_ukrainian_standard_texts(const std::optional<std::filesystem::path>& own_folder = std::nullopt);

}  // namespace stand::gui
