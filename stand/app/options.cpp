/*
 * Reads the command line into Options by way of a CLI11 parser. parse_command_line yields either
 * the options or an exit status; the caller then passes the options to check_combinations, which
 * may change them, and hands any error text to refuse. The last two functions build a fresh Parser
 * just for its option definitions, so no parser state is shared between calls.
 */
#include "stand/app/options.h"

#include <CLI/CLI.hpp>

#include "stand/util/command_line.h"
#include "stand/util/text.h"

namespace stand::app {
namespace {

constexpr const char* EXECUTABLE = "zapusk";

// The parser with the places its options are read into. Paths arrive as UTF-8 texts and become
// paths afterwards, so that Cyrillic names survive on every system.
struct Parser {
  // CLI11 keeps references to the members named here and writes to them while parsing, so the
  // object must stay in place until the parse is over.
  Parser() {
    command_line::prepare(app);
    app.add_option("--config", config, "файл налаштувань")->type_name("PATH");
    app.add_option("--sim", options.sim, "окремий деморежим без запису в Google")->type_name("N");
    app.add_option("--positions", options.positions, "кількість позицій")->type_name("N");
    app.add_flag("--debug", options.debug, "докладний журнал: рівень DEBUG");
    app.add_flag("--smoke-test", options.smoke_test, "автоматична перевірка на двох імітаторах");
    app.add_option("--smoke-report", smoke_report, "JSON з результатом автоматичної перевірки")->type_name("PATH");
    app.add_flag("--log", options.log, "писати журнал у файл поруч із програмою");
    app.add_flag("--version", options.version, "показати версію і вийти");
    app.add_flag("--support", options.support, "локальний запис стану, помилок та знімків вікна");
    app.add_option("--support-dir", support_dir, "каталог локальних звітів діагностики")->type_name("PATH");
    app.add_flag("--remote", options.remote, "віддалена допомога: показати код для підключення");
  }

  // The count decides, not the text, so an option that was not given differs from one given an
  // empty value. The name must be one registered above, or CLI11 throws.
  std::optional<std::filesystem::path> given_path(const char* option, const std::string& text) const {
    if (app.count(option) == 0) return std::nullopt;
    return strings::path_from_utf8(text);
  }

  CLI::App app{PROGRAM_NAME, EXECUTABLE};
  Options options;
  std::string config, smoke_report, support_dir;
};

}  // namespace

std::variant<Options, Exit> parse_command_line(std::span<const std::string> args, std::ostream& out,
                                               std::ostream& err) {
  Parser parser;
  // A status is present for help as well as for errors; the options are read only when there is
  // none.
  if (const std::optional<int> status = command_line::parse(parser.app, args, out, err)) return Exit{*status};
  Options options = parser.options;
  options.config = parser.given_path("--config", parser.config);
  options.smoke_report = parser.given_path("--smoke-report", parser.smoke_report);
  options.support_dir = parser.given_path("--support-dir", parser.support_dir);
  return options;
}

std::optional<std::string> check_combinations(Options& options) {
  // Comes first because it sets support: "--remote --support-dir X" then passes the next check
  // without "--support".
  if (options.remote) {
    if (options.smoke_test) return "віддалена допомога не поєднується з автоматичною перевіркою";
    options.support = true;
  }
  if (options.support_dir && !options.support) return "--support-dir використовується разом із --support";
  // Zero is allowed here, as it stands for real loads, but not for the positions: "--sim 0" passes
  // and "--positions 0" is refused. For both, 24 is the last value taken.
  const bool sim_out_of_range = options.sim < 0 || options.sim > MAX_POSITIONS;
  const bool positions_out_of_range =
      options.positions && (*options.positions < 1 || *options.positions > MAX_POSITIONS);
  if (sim_out_of_range || positions_out_of_range) return "кількість позицій: 1..24";
  // The smoke test counts as a demonstration too, so it refuses "--config" even without "--sim".
  if (options.demonstration() && options.config) {
    return "деморежим використовує власні налаштування; приберіть --config";
  }
  return std::nullopt;
}

int refuse(std::string_view error, std::ostream& err) { return command_line::refuse(Parser().app, error, err); }

std::vector<std::string> long_option_names() { return command_line::long_names(Parser().app); }

}  // namespace stand::app
