#include "options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <ostream>

#include "stand/util/command_line.h"
#include "stand/util/platform.h"
#include "stand/util/text.h"

namespace stand::probe {
namespace {

constexpr const char* PROGRAM = "probe";

void describe_options(CLI::App& app, Options& options, std::string& out) {
  app.option_defaults()->group("Параметри");
  app.set_help_flag("-h,--help", "показати цю довідку і вийти");
  app.add_option("--seconds", options.seconds, "скільки слухати прилад")->type_name("N")->capture_default_str();
  app.add_flag("--all", options.all, "показати всі USB-пристрої");
  app.add_option("--device", options.device, "номер приладу зі списку")->type_name("N")->capture_default_str();
  app.add_flag("--poke", options.poke, "спробувати запити до приладу");
  app.add_option("--out", out, "куди писати лог")->type_name("PATH");
}

std::vector<std::string> long_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

}  // namespace

std::variant<Options, Exit> parse_command_line(std::span<const std::string> args, std::ostream& out,
                                               std::ostream& err) {
  Options options;
  std::string log_path;
  CLI::App app{DESCRIPTION, PROGRAM};
  const auto formatter = std::make_shared<CLI::Formatter>();
  formatter->label("Usage", "Використання");
  formatter->label("OPTIONS", "ПАРАМЕТРИ");
  app.formatter(formatter);
  describe_options(app, options, log_path);
  const auto refuse = [&app, &err, &formatter](const char* error) {
    err << formatter->make_usage(&app, PROGRAM) << PROGRAM << ": помилка: " << error << '\n';
    return Exit{USAGE_ERROR_STATUS};
  };
  try {
    std::vector<std::string> reversed = command_line::expand_prefixes(args, long_names(app));
    std::reverse(reversed.begin(), reversed.end());  // CLI11 takes its arguments last first
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return Exit{0};
  } catch (const CLI::ParseError& error) {
    return refuse(error.what());
  } catch (const command_line::UsageError& error) {
    return refuse(error.what());
  }
  if (app.count("--out") > 0) options.out = strings::path_from_utf8(log_path);
  return options;
}

std::filesystem::path default_log_name(std::time_t started) {
  return platform::local_time_text(started, "dl24-diagnostika-%Y%m%d-%H%M%S.txt");
}

}  // namespace stand::probe
