#include "stand/util/command_line.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <ostream>
#include <regex>

namespace stand::command_line {
namespace {

// CLI11 words its refusals in English. Those these command lines can meet are said again in the
// operator's words; any other keeps the library's text after a Ukrainian lead.
std::string operator_words(const CLI::ParseError& error) {
  static const std::regex not_converted{R"(Could not convert: (\S+) = (.*))"};
  static const std::regex value_missing{R"((\S+): \d+ required (\S+) missing)"};
  const std::string text = error.what();
  std::smatch part;
  if (std::regex_match(text, part, not_converted)) {
    return fmt::format("{}: неприпустиме значення «{}»", part[1].str(), part[2].str());
  }
  if (std::regex_match(text, part, value_missing))
    return fmt::format("{}: бракує значення {}", part[1].str(), part[2].str());
  return fmt::format("неправильний командний рядок ({})", text);
}

// What the parser left over: unknown options and stray words, kept by `prepare` so that they are
// named here in the operator's words and in the order given.
std::optional<std::string> leftovers(const CLI::App& app) {
  const std::vector<std::string> left = app.remaining();
  if (left.empty()) return std::nullopt;
  return fmt::format("{}: {}", left.size() == 1 ? "невідомий аргумент" : "невідомі аргументи", fmt::join(left, " "));
}

}  // namespace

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

std::vector<std::string> long_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

void prepare(CLI::App& app) {
  const auto formatter = std::make_shared<CLI::Formatter>();
  formatter->label("Usage", "Використання");
  formatter->label("OPTIONS", "ПАРАМЕТРИ");
  app.formatter(formatter);
  app.option_defaults()->group("Параметри");
  app.set_help_flag("-h,--help", "показати цю довідку і вийти");
  app.allow_extras();  // refused by `parse` in Ukrainian rather than by the library in English
}

std::optional<int> parse(CLI::App& app, std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  try {
    std::vector<std::string> reversed = expand_prefixes(args, long_names(app));
    std::reverse(reversed.begin(), reversed.end());  // CLI11 takes its arguments last first
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::ParseError& error) {
    return refuse(app, operator_words(error), err);
  } catch (const UsageError& error) {
    return refuse(app, error.what(), err);
  }
  if (const std::optional<std::string> unknown = leftovers(app)) return refuse(app, *unknown, err);
  return std::nullopt;
}

int refuse(const CLI::App& app, std::string_view error, std::ostream& err) {
  if (const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter())) {
    err << formatter->make_usage(&app, app.get_name());
  }
  err << app.get_name() << ": помилка: " << error << '\n';
  return USAGE_ERROR_STATUS;
}

}  // namespace stand::command_line
