/*
 * Works out which folder holds the program's files and makes it when missing. this_process gathers
 * the facts of the running process into a Surroundings, base_folder turns that value into a path
 * without creating anything, and prepare_base_folder creates the folder at that path.
 */
#include "stand/util/base_folder.h"

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "stand/util/platform.h"
#include "stand/util/text.h"

namespace stand::folders {
namespace {

// A variable that is set but empty comes back as an empty string, not as nullopt, so callers check
// for emptiness themselves.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// $HOME, or for a process started without it (a service, a cron job) the user database's entry.
std::optional<std::string> home_folder() {
  if (auto home = variable("HOME"); home && !home->empty()) return home;
#ifndef _WIN32
  // Reached when HOME is empty as well as when it is unset. The entry lies in storage that a later
  // getpwuid may overwrite, so pw_dir is copied into the result at once.
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
#endif
  return std::nullopt;
}

// The XDG base directory rule: $XDG_DATA_HOME when it is an absolute path, otherwise ~/.local/share.
std::filesystem::path user_data_folder(const Surroundings& place) {
  // An empty or relative value, such as "data", is not absolute and falls through to the home
  // folder.
  if (place.xdg_data_home && std::filesystem::path(*place.xdg_data_home).is_absolute())
    return std::filesystem::path(*place.xdg_data_home);
  // Checked only here, so a user without a home still gets a folder when XDG_DATA_HOME is
  // absolute.
  if (!place.home || place.home->empty())
    throw std::runtime_error(
        "не знайдено домашньої теки користувача для файлів програми: задайте HOME або XDG_DATA_HOME");
  return std::filesystem::path(*place.home) / ".local" / "share";
}

}  // namespace

std::filesystem::path log_folder(const std::filesystem::path& configuration) {
  return configuration.parent_path() / LOG_FOLDER_NAME;
}

ProgramFiles program_files(const std::filesystem::path& base, const std::filesystem::path& configuration,
                           const std::filesystem::path& database) {
  return {.base = base,
          .configuration = configuration,
          .database = database,
          .log = log_folder(configuration) / PROGRAM_LOG_NAME};
}

Surroundings this_process(bool packaged) {
  Surroundings place;
  place.packaged = packaged;
#ifndef _WIN32
  place.per_user = packaged;
#endif
  place.working = std::filesystem::current_path();
  // canonical throws when the path cannot be resolved, so it is called only in the case where
  // base_folder reads `executable`; otherwise the field stays empty.
  if (packaged && !place.per_user) place.executable = std::filesystem::canonical(platform::executable_path());
  if (place.per_user) {
    place.xdg_data_home = variable("XDG_DATA_HOME");
    place.home = home_folder();
  }
  return place;
}

std::filesystem::path base_folder(const Surroundings& place) {
  // Tested first: without `packaged`, per_user has no effect.
  if (!place.packaged) return place.working;
  if (!place.per_user) return place.executable.parent_path();
  return user_data_folder(place) / DATA_FOLDER_NAME;
}

std::filesystem::path prepare_base_folder(const Surroundings& place) {
  const std::filesystem::path folder = base_folder(place);
  std::error_code error;
  // A folder that already exists is no error, so each start can call this.
  std::filesystem::create_directories(folder, error);
  if (error)
    throw std::runtime_error(
        fmt::format("не вдалося створити теку файлів програми {}: {}", strings::utf8(folder), error.message()));
  return folder;
}

}  // namespace stand::folders
