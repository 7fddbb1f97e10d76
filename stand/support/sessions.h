#pragma once

// The support folder keeps only the newest sessions: every start of the program with recording
// adds one, and without a bound they would fill the disk.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace stand::support {

struct SessionLimits {
  std::size_t sessions = 20;
  std::uintmax_t bytes = 200'000'000;  // 200 MB, every file of the kept sessions together
};

// Whether `name` is a session folder's name as the recorder gives it: "20240501-140309-3fa2b1c0".
bool is_session_name(std::string_view name);

// Removes the oldest session folders under `root` until the newest that remain are within both
// limits, whichever is reached first. `current`, the session being written, always stays and
// counts; anything under `root` not named as a session is left alone. A folder that cannot be
// measured or removed is left as it is. The names removed, oldest first.
std::vector<std::string> prune_sessions(const std::filesystem::path& root, std::string_view current,
                                        const SessionLimits& limits = {});

}  // namespace stand::support
