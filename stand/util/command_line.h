#pragma once

// What the command lines of both programs share beyond their parser: every long option may be
// given as an unambiguous prefix of its name ("--sec 5" for "--seconds 5").

#include <iosfwd>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace stand::command_line {

constexpr int USAGE_ERROR_STATUS = 2;

// A command line the parser must refuse.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// `args` with every long option that is a prefix of exactly one of `long_names` ("--seconds", ...)
// spelled out in full, a value given with "=" kept. A full name is never taken for a prefix of a
// longer one; what matches nothing is left for the parser to refuse; nothing after "--" is touched.
// UsageError when a prefix fits several names.
std::vector<std::string> expand_prefixes(std::span<const std::string> args, std::span<const std::string> long_names);

// "--seconds", ...: every long name of `app`'s options.
std::vector<std::string> long_names(const CLI::App& app);

// Gives `app` the help flag and the Ukrainian labels of the usage text; call before adding options.
void prepare(CLI::App& app);

// Parses `args` (without the program's name), long options by unambiguous prefix. Returns the exit
// status when the command line ends the program: 0 after the help went to `out`, or
// USAGE_ERROR_STATUS after the usage and the error went to `err`; nothing when parsing succeeded.
std::optional<int> parse(CLI::App& app, std::span<const std::string> args, std::ostream& out, std::ostream& err);

// A refusal found after parsing, written as the parser writes its own: the usage, then
// "{program}: помилка: {error}". Returns USAGE_ERROR_STATUS.
int refuse(const CLI::App& app, std::string_view error, std::ostream& err);

}  // namespace stand::command_line
