#pragma once

// The command line of the windowed program. Parsing ends the program only for help and usage
// errors; `--version` is answered before the combinations are checked, so it always works.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace stand::app {

constexpr const char* PROGRAM_NAME = "Orvalda";
constexpr int MAX_POSITIONS = 24;

struct Options {
  std::optional<std::filesystem::path> config;
  int sim = 0;  // simulated loads of the demonstration; 0: real loads
  std::optional<int> positions;
  bool debug = false;
  bool smoke_test = false;
  std::optional<std::filesystem::path> smoke_report;
  bool log = false;  // acted on by the launcher; accepted here so that the parser knows it
  bool version = false;
  bool support = false;
  std::optional<std::filesystem::path> support_dir;
  bool remote = false;

  bool demonstration() const { return sim != 0 || smoke_test; }
};

// The command line ended the program: help (0) or a usage error (2).
struct Exit {
  int status = 0;
};

// The options of `args` (without the program's name), or the exit after the help went to `out` or
// the usage and the error to `err`.
std::variant<Options, Exit> parse_command_line(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// The combinations the parser cannot see. `--remote` turns `--support` on. Returns the usage
// error's text, or nothing when the options can be used.
std::optional<std::string> check_combinations(Options& options);

// "--config", "--sim", ...: every long option the parser knows.
std::vector<std::string> long_option_names();

// Writes a usage error found by `check_combinations` as the parser writes its own; returns 2.
int refuse(std::string_view error, std::ostream& err);

}  // namespace stand::app
