/*
 * Reads the probe's arguments into Options, or into an Exit when the parser has already answered
 * with help or an error, and builds the default log name.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <ostream>

#include "stand/util/command_line.h"
#include "stand/util/platform.h"
#include "stand/util/text.h"

namespace stand::probe {
namespace {

constexpr const char* PROGRAM = "probe";

void describe_options(CLI::App& app, Options& options, std::string& out) {
  command_line::prepare(app);
  // The help shows the value that the variable holds at this moment, so the defaults must already
  // be in `options` when this is called.
  app.add_option("--seconds", options.seconds, "скільки слухати прилад")->type_name("N")->capture_default_str();
  app.add_flag("--all", options.all, "показати всі USB-пристрої");
  app.add_option("--device", options.device, "номер приладу зі списку")->type_name("N")->capture_default_str();
  app.add_flag("--poke", options.poke, "спробувати запити до приладу");
  app.add_option("--out", out, "куди писати лог")->type_name("PATH");
}

}  // namespace

std::variant<Options, Exit> parse_command_line(std::span<const std::string> args, std::ostream& out,
                                               std::ostream& err) {
  Options options;
  // The path is read as plain UTF-8 text first and converted explicitly after parsing.
  std::string log_path;
  CLI::App app{DESCRIPTION, PROGRAM};
  describe_options(app, options, log_path);
  if (const std::optional<int> status = command_line::parse(app, args, out, err)) return Exit{*status};
  // Without --out the optional stays empty, which tells the caller to use default_log_name.
  if (app.count("--out") > 0) options.out = strings::path_from_utf8(log_path);
  return options;
}

std::filesystem::path default_log_name(std::time_t started) {
  return platform::local_time_text(started, "dl24-diagnostika-%Y%m%d-%H%M%S.txt");
}

}  // namespace stand::probe
