#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace stand {

// Whether this is the build handed to a stand's computer rather than one run from the sources.
bool packaged();

// The program's version, as support events and the bridge's User-Agent carry it.
std::string version();

// "0.10.6 від 05.03.2025 14:07" in a packaged build (the executable's modification time, local),
// "0.10.6 (з вихідних текстів)" in a development build or when that time cannot be read.
std::string build_label();

// The label for a build made at `built_at`, or the development label when that is unknown.
std::string label_for(std::optional<std::time_t> built_at);

}  // namespace stand
