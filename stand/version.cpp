/*
 * Builds the version label from the compile-time STAND_VERSION and STAND_PACKAGED and, when
 * packaged, the executable's modification time.
 */
#include "stand/version.h"

#include <fmt/format.h>

#include "stand/util/platform.h"

namespace stand {

std::string version() { return STAND_VERSION; }

bool packaged() {
#ifdef STAND_PACKAGED
  return true;
#else
  return false;
#endif
}

std::string label_for(std::optional<std::time_t> built_at) {
  if (!built_at) return fmt::format("{} (з вихідних текстів)", version());
  return fmt::format("{} від {}", version(), platform::local_time_text(*built_at, "%d.%m.%Y %H:%M"));
}

std::string build_label() {
  if (!packaged()) return label_for(std::nullopt);
  // A failed path lookup passes through as an absent time, so neither step is checked here.
  return label_for(platform::file_modified_time(platform::executable_path()));
}

}  // namespace stand
