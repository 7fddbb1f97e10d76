#pragma once

// The windowed program from its command line to its exit status: the configuration, one copy of
// the program per database, the log, the loads and their positions, the stand's runtime over
// them with its workers, the window, and a final block that always takes everything down in a
// fixed order: workers (each confirming its load OFF), then the loads, the database, and the lock
// last.

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "stand/gui/dialogs.h"

namespace stand::app {

constexpr const char* LOCK_REFUSED_TITLE = "Програму вже запущено";
constexpr const char* LOCK_REFUSED_TEXT = "Закрийте інший екземпляр програми для цієї бази.";
constexpr const char* LOCK_FILE_FAILED_TITLE = "Програму не запущено";
constexpr int WINDOW_WIDTH = 1000;
constexpr int WINDOW_HEIGHT = 480;

constexpr int NO_DISPLAY_STATUS = 2;  // nowhere to show the window: as a usage error, nothing was made

// `args` without the program's name. Help, usage errors, a refused lock and a missing display
// return their status; a failed start throws after the final block has run. The boxes of start-up
// go through `dialogs`; when none is given, the platform's message boxes, or standard error on a
// platform that shows no windows. `report_folder`, when given, is set to the configuration's
// folder once it is known: a failed start's report goes there, where the operator looks.
int main(std::span<const std::string> args, std::shared_ptr<gui::Dialogs> dialogs = nullptr,
         std::filesystem::path* report_folder = nullptr);

}  // namespace stand::app
