#include "stand/util/command_line.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace stand::command_line {

std::vector<std::string> expand_prefixes(std::span<const std::string> args, std::span<const std::string> long_names) {
  std::vector<std::string> expanded(args.begin(), args.end());
  for (std::string& arg : expanded) {
    if (arg == "--") break;
    if (arg.size() <= 2 || !arg.starts_with("--")) continue;
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    if (std::find(long_names.begin(), long_names.end(), name) != long_names.end()) continue;

    std::vector<std::string> fits;
    std::copy_if(long_names.begin(), long_names.end(), std::back_inserter(fits),
                 [&name](const std::string& candidate) { return candidate.starts_with(name); });
    if (fits.size() > 1) {
      throw UsageError(fmt::format("неоднозначний ключ {}: підходять {}", name, fmt::join(fits, ", ")));
    }
    if (fits.size() == 1) arg = fits.front() + (equals == std::string::npos ? "" : arg.substr(equals));
  }
  return expanded;
}

}  // namespace stand::command_line
