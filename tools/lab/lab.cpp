#include "lab.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "stand/config/config.h"
#include "stand/packs/bdf.h"
#include "stand/packs/matcher.h"
#include "stand/packs/pack_text.h"
#include "stand/results/storage.h"
#include "stand/util/command_line.h"
#include "stand/util/files.h"
#include "stand/util/text.h"
#include "stand/version.h"

namespace stand::lab {
namespace {

using namespace packs;

constexpr const char* PROGRAM = "lab";
constexpr const char* DESCRIPTION = "Батареї з протестованих елементів і файли тестів для аналізу";

// A refusal of the database, the matcher or a file, said to the person at the console.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PackOptions {
  std::string db;
  PackRequest request{.reject_grade = DEFAULT_REJECT_GRADE};
  std::vector<std::string> grades;
  std::string out;
};

struct BdfOptions {
  std::string db;
  std::vector<std::int64_t> runs;
  std::string out;
};

// The labels command_line::prepare leaves in English, for a tool with commands.
void prepare(CLI::App& app) {
  command_line::prepare(app);
  const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
  formatter->label("SUBCOMMAND", "КОМАНДА");
  formatter->label("REQUIRED", "(обовʼязково)");
}

// Options that must be given are checked here rather than by the parser, whose refusal is English,
// and so are words the command did not know.
struct Required {
  CLI::App* command;
  std::vector<std::string> names;
};

std::optional<std::string> refusal_of(const Required& required) {
  // Left over by the command's parser, which the shared one does not look into.
  if (const auto left = required.command->remaining(); !left.empty())
    return fmt::format("невідомий аргумент: {}", left.front());
  for (const auto& name : required.names) {
    if (required.command->count(name) == 0) return fmt::format("бракує ключа {}", name);
  }
  return std::nullopt;
}

void database_option(CLI::App& command, std::string& db) {
  command.add_option("--db", db, "база результатів стенда (лише читається; обовʼязково)")->type_name("PATH");
}

void describe_pack(CLI::App& pack, PackOptions& options) {
  database_option(pack, options.db);
  pack.add_option("--series", options.request.series, "послідовних блоків (S; обовʼязково)")->type_name("S");
  pack.add_option("--parallel", options.request.parallel, "паралельних елементів у блоці (P; обовʼязково)")
      ->type_name("P");
  pack.add_option("--grade", options.grades,
                  "лише елементи цієї групи (можна кілька разів); без цього ключа — усі групи, крім браку")
      ->type_name("ГРУПА");
  pack.add_option("--reject-grade", options.request.reject_grade,
                  fmt::format("як у стенда зветься група браку (типово «{}»): вона береться лише названа в --grade",
                              DEFAULT_REJECT_GRADE))
      ->type_name("ГРУПА");
  pack.add_option("--max-ir-spread", options.request.max_ir_spread_mohm,
                  "найбільший розкид опору в блоці, мОм; 0 — без межі, як у вікні стенда")
      ->type_name("МОМ");
  pack.add_flag("--min-spread", options.request.min_spread,
                "найменший розкид ємності блоків, навіть ціною ємності найслабшого блоку");
  pack.add_option("--out", options.out, "куди записати розміщення (CSV)")->type_name("PATH");
  pack.footer(rule_text(false));
}

void describe_bdf(CLI::App& bdf, BdfOptions& options) {
  database_option(bdf, options.db);
  bdf.add_option("--run", options.runs, "№ тесту (можна кілька разів; хоч один обовʼязково)")->type_name("N");
  bdf.add_option("--out", options.out, "тека для файлів (обовʼязково)")->type_name("DIR");
}

std::unique_ptr<Storage> open_database(const std::string& db) {
  const std::filesystem::path path = strings::path_from_utf8(db);
  if (!std::filesystem::is_regular_file(path)) throw Refused(fmt::format("файлу бази результатів {} немає", db));
  try {
    return std::make_unique<Storage>(path, Storage::Access::READ_ONLY);
  } catch (const StorageError& error) {
    throw Refused(unread_words(error, db));
  }
}

void write_file(const std::filesystem::path& file, std::string_view content, const Storage& storage) {
  try {
    refuse_replacing_database(file, storage.path());
    files::write_atomically(file, content);
  } catch (const ReplacesDatabase& refusal) {
    throw Refused(refusal.what());
  } catch (const std::filesystem::filesystem_error& error) {
    throw Refused(files::failure_words("Не вдалося записати", error, file));
  }
}

int run_pack(PackOptions options, std::ostream& out) {
  const auto storage = open_database(options.db);
  if (!options.grades.empty()) options.request.grades = options.grades;
  const Candidates found = candidates_of(storage->find_runs({.limit = EVERY_RUN}));
  Pack pack;
  try {
    pack = match(found.cells, options.request);
  } catch (const PackRefusal& refusal) {
    throw Refused(refusal.what());
  }
  // The file first: a refusal to write it leaves no report that looks like success.
  if (!options.out.empty()) write_file(strings::path_from_utf8(options.out), assignment_csv(pack), *storage);
  out << pack_report(pack);
  if (const std::string skipped = skipped_text(found.runs_without_cell); !skipped.empty()) out << skipped << '\n';
  if (!options.out.empty()) out << "Розміщення записано: " << options.out << '\n';
  return 0;
}

int run_bdf(const BdfOptions& options, std::ostream& out) {
  const auto storage = open_database(options.db);
  const auto folder = strings::path_from_utf8(options.out);
  if (!std::filesystem::is_directory(folder))
    throw Refused(fmt::format("теки {} немає: створіть її або вкажіть іншу", options.out));
  // Every run is looked up before any file is written: a mistyped number leaves nothing half done.
  std::vector<Run> runs;
  for (const auto id : options.runs) {
    auto found = storage->get_run(id);
    if (!found) throw Refused(fmt::format("тесту №{} у базі {} немає", id, options.db));
    runs.push_back(std::move(*found));
  }
  for (const auto& found : runs) {
    bdf::Written written;
    try {
      written = bdf::write_run(folder, found, storage->samples_of(*found.id), version(), storage->path());
    } catch (const ReplacesDatabase& refusal) {
      throw Refused(refusal.what());
    } catch (const std::filesystem::filesystem_error& error) {
      throw Refused(files::failure_words("Не вдалося записати", error));
    }
    out << "Записано: " << strings::utf8(written.data) << '\n'
        << "Записано: " << strings::utf8(written.metadata) << '\n';
  }
  return 0;
}

// The command's long options in full where `args` gives an unambiguous prefix of one ("--ser 14"):
// the shared parser knows only the options of the program itself, not those of its commands.
std::vector<std::string> with_full_names(const CLI::App& app, std::span<const std::string> args) {
  std::vector<std::string> expanded(args.begin(), args.end());
  if (expanded.empty()) return expanded;
  for (const CLI::App* command : app.get_subcommands({})) {
    if (command->get_name() != expanded.front()) continue;
    const auto rest = command_line::expand_prefixes(std::span(expanded).subspan(1), command_line::long_names(*command));
    std::copy(rest.begin(), rest.end(), expanded.begin() + 1);
  }
  return expanded;
}

}  // namespace

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  CLI::App app{DESCRIPTION, PROGRAM};
  prepare(app);
  PackOptions pack_options;
  BdfOptions bdf_options;
  CLI::App* pack = app.add_subcommand("pack", "скласти батарею SxP з елементів, протестованих на стенді");
  CLI::App* bdf = app.add_subcommand("bdf", "записати тести у формі battery-data CSV (.bdf.csv) з метаданими JSON");
  for (CLI::App* command : {pack, bdf}) {
    prepare(*command);
    command->group("Команди");
  }
  describe_pack(*pack, pack_options);
  app.footer(rule_text(false) + " Найменший розкид, навіть ціною ємності: pack --min-spread.");
  describe_bdf(*bdf, bdf_options);
  std::vector<std::string> expanded;
  try {
    expanded = with_full_names(app, args);
  } catch (const command_line::UsageError& error) {
    return command_line::refuse(app, error.what(), err);
  }
  if (const std::optional<int> status = command_line::parse(app, expanded, out, err)) return *status;
  if (!pack->parsed() && !bdf->parsed()) return command_line::refuse(app, "вкажіть команду: pack або bdf", err);
  const Required required =
      pack->parsed() ? Required{pack, {"--db", "--series", "--parallel"}} : Required{bdf, {"--db", "--run", "--out"}};
  if (const auto lacking = refusal_of(required)) {
    return command_line::refuse(app, fmt::format("{}: {}", required.command->get_name(), *lacking), err);
  }
  try {
    if (pack->parsed()) return run_pack(pack_options, out);
    return run_bdf(bdf_options, out);
  } catch (const Refused& refusal) {
    err << PROGRAM << ": " << refusal.what() << '\n';
    return REFUSED;
  } catch (const StorageError& error) {
    err << PROGRAM << ": " << unread_words(error, pack->parsed() ? pack_options.db : bdf_options.db) << '\n';
    return REFUSED;
  }
}

}  // namespace stand::lab
