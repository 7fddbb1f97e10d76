#include "stand/support/sessions.h"

#include <algorithm>
#include <cctype>

namespace stand::support {
namespace {

namespace fs = std::filesystem;

bool digits(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool lower_hex(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0 || (c >= 'a' && c <= 'f'); });
}

// Every file under `folder`; what cannot be read counts as nothing.
std::uintmax_t bytes_under(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    std::error_code size_error;
    if (it->is_regular_file(size_error)) {
      const std::uintmax_t size = it->file_size(size_error);
      if (!size_error) total += size;
    }
  }
  return total;
}

// The session folders under `root`, newest first: their names begin with the local time of their
// start, so the order of names is the order of starts.
std::vector<std::string> sessions_newest_first(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    std::error_code kind_error;
    std::string name = it->path().filename().string();
    if (it->is_directory(kind_error) && is_session_name(name)) names.push_back(std::move(name));
  }
  std::ranges::sort(names, std::greater<>());
  return names;
}

}  // namespace

bool is_session_name(std::string_view name) {
  return name.size() == 24 && name[8] == '-' && name[15] == '-' && digits(name.substr(0, 8)) &&
         digits(name.substr(9, 6)) && lower_hex(name.substr(16));
}

std::vector<std::string> prune_sessions(const fs::path& root, std::string_view current, const SessionLimits& limits) {
  std::vector<std::string> names = sessions_newest_first(root);
  // The session being written is kept first, whatever its name says about its age.
  if (const auto found = std::ranges::find(names, current); found != names.end())
    std::rotate(names.begin(), found, found + 1);
  std::size_t kept = 0;
  std::uintmax_t kept_bytes = 0;
  bool full = false;  // once one session is over a limit, every older one goes too
  std::vector<std::string> removed;
  for (const std::string& name : names) {
    const std::uintmax_t size = bytes_under(root / name);
    if (name != current) {
      full = full || kept + 1 > limits.sessions || kept_bytes + size > limits.bytes;
      if (full) {
        std::error_code error;
        if (fs::remove_all(root / name, error) != static_cast<std::uintmax_t>(-1) && !error) removed.push_back(name);
        continue;
      }
    }
    ++kept;
    kept_bytes += size;
  }
  std::ranges::reverse(removed);
  return removed;
}

}  // namespace stand::support
