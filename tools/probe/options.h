#pragma once

// The probe's command line.

#include <ctime>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace stand::probe {

constexpr const char* DESCRIPTION = "Діагностика приладів DL24";

struct Options {
  int seconds = 1;                           // how long to listen to each load
  bool all = false;                          // also list every HID device of the machine
  int device = 0;                            // the load's number in the list, from 1; 0 = every load
  bool poke = false;                         // send the read requests even to a load that was heard
  std::optional<std::filesystem::path> out;  // the log file; absent: default_log_name()
};

// The command line ended the program before anything else happened: help (0) or a usage error (2).
struct Exit {
  int status = 0;
};

// The options of `args` (the arguments without the program's name), or the exit after the help
// was written to `out` or the usage and the error to `err`. Long options may be abbreviated.
std::variant<Options, Exit> parse_command_line(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// "dl24-diagnostika-20240501-140309.txt", from the local time `started`.
std::filesystem::path default_log_name(std::time_t started);

}  // namespace stand::probe
