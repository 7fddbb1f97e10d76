#pragma once

// The base folder: where the program keeps its configuration, and beside it the results database,
// the log, the demonstration and the support records. A development build uses the working
// folder. The packaged build on Windows keeps them beside the program; on Linux the program's
// folder is the system's, so each user gets a folder of their own in their data folder
// ($XDG_DATA_HOME/orvalda, by default ~/.local/share/orvalda).

#include <filesystem>
#include <optional>
#include <string>

namespace stand::folders {

constexpr const char* DATA_FOLDER_NAME = "orvalda";
constexpr const char* LOG_FOLDER_NAME = "logs";        // beside the configuration
constexpr const char* PROGRAM_LOG_NAME = "stand.log";  // in the log folder

// Where a running program keeps its files, as "Про програму" shows them.
struct ProgramFiles {
  std::filesystem::path base;
  std::filesystem::path configuration;
  std::filesystem::path database;
  std::filesystem::path log;
};

// The log's folder, "logs" beside the configuration file.
std::filesystem::path log_folder(const std::filesystem::path& configuration);

// The files of a program with its base folder, configuration file and database at these paths.
ProgramFiles program_files(const std::filesystem::path& base, const std::filesystem::path& configuration,
                           const std::filesystem::path& database);

// What the base folder is decided from: the process's surroundings, or a test's.
struct Surroundings {
  bool packaged = false;
  bool per_user = false;             // the packaged build's files go to the user's data folder
  std::filesystem::path executable;  // with links resolved
  std::filesystem::path working;
  std::optional<std::string> xdg_data_home;  // as the environment has it, when set
  std::optional<std::string> home;           // $HOME, or the user's home from the user database
};

// The surroundings of this process, for a build that is `packaged` or not.
Surroundings this_process(bool packaged);

// The base folder for `place`; it may not exist yet. Throws std::runtime_error, saying what to
// set, when a user's folder is asked for and the user has no home.
std::filesystem::path base_folder(const Surroundings& place);

// `base_folder`, made with its parents when missing (the first start). Throws std::runtime_error
// naming the folder and the reason when it cannot be made.
std::filesystem::path prepare_base_folder(const Surroundings& place);

}  // namespace stand::folders
