/*
 * Parses the command line of four commands, pack, unpack, packs and bdf, and runs the one that was
 * named. run first completes abbreviated options, then parses, then checks the rules left out of
 * the parser, and only then calls the matching run_ function. Each of those opens its data,
 * through open_source or for bdf through open_database, does its work and reports to the output
 * stream. Failures below travel as exceptions, often turned into Refused on the way, and run turns
 * them into one line on the error stream and the status REFUSED.
 */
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
#include "stand/packs/stock.h"
#include "stand/results/storage.h"
#include "stand/sheet/pack_sheet.h"
#include "stand/upload/lab_history.h"
#include "stand/upload/lab_packs.h"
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

// Where the runs and the saved packs are: a stand's results database, or the lab database that
// a stand's configuration names (every stand's runs, and the packs that count).
struct Source {
  // One of the two paths is given and the other stays empty: refusal_of turns down both and
  // neither, and open_source looks at this one first.
  std::string db;
  std::string lab;
};

// Filled by the parser through the references that describe_pack hands out. An empty out, pdf or
// save means that the step was not asked for.
struct PackOptions {
  Source source;
  // The limits go straight into the request, but the grades are collected apart and copied in by
  // run_pack, so that no --grade at all stays different from a list.
  PackRequest request{.reject_grade = DEFAULT_REJECT_GRADE};
  std::vector<std::string> grades;
  std::string out;
  std::string pdf;
  std::string save;
  std::string operator_;
};

struct UnpackOptions {
  Source source;
  std::string name;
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
  const CLI::App* command;
  std::vector<std::string> names;
};

// Returns the first objection, or nothing when the command line is complete. Unknown words come
// before missing options, and missing options are named in the order of `names`: pack without both
// sizes complains about --series first.
std::optional<std::string> refusal_of(const Required& required) {
  // Left over by the command's parser, which the shared one does not look into.
  if (const auto left = required.command->remaining(); !left.empty())
    return fmt::format("невідомий аргумент: {}", left.front());
  for (const auto& name : required.names) {
    // The option is counted, not its value looked at, so a number given as 0 still counts as
    // given.
    if (required.command->count(name) == 0) return fmt::format("бракує ключа {}", name);
  }
  return std::nullopt;
}

// Neither option is marked as required here, because each is needed only when the other is absent;
// refusal_of checks the pair after parsing.
void source_options(CLI::App& command, Source& source, const char* db_use) {
  command.add_option("--db", source.db, fmt::format("база результатів стенда ({})", db_use))->type_name("PATH");
  command
      .add_option("--lab", source.lab,
                  "файл налаштувань стенда: замість --db — лабораторна база з його lab_database (тести всіх стендів "
                  "і батареї, що в ній збережені)")
      ->type_name("PATH");
}

void database_option(CLI::App& command, std::string& db) {
  command.add_option("--db", db, "база результатів стенда (лише читається; обовʼязково)")->type_name("PATH");
}

// The options are bound by reference, so `options` has to live until parsing is over and must not
// be moved in between.
void describe_pack(CLI::App& pack, PackOptions& options) {
  source_options(pack, options.source, "читається; пишеться лише з --save");
  pack.add_option("--series", options.request.series, "послідовних блоків (S; обовʼязково)")->type_name("S");
  pack.add_option("--parallel", options.request.parallel, "паралельних елементів у блоці (P; обовʼязково)")
      ->type_name("P");
  pack.add_option("--grade", options.grades,
                  "лише елементи цієї групи (можна кілька разів); без цього ключа — усі групи, крім браку")
      ->type_name("ГРУПА");
  // The same constant is the default in PackOptions and the one printed in the help, so changing
  // it keeps the two together.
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
  pack.add_option("--pdf", options.pdf, "куди записати аркуш для збирання батареї (PDF, A4)")->type_name("PATH");
  pack.add_option("--save", options.save,
                  "зберегти батарею під цією назвою: її елементи більше не пропонуються, доки її не розібрати")
      ->type_name("НАЗВА");
  pack.add_option("--operator", options.operator_,
                  "хто зберігає батарею (для --save; з --lab типово оператор з налаштувань)")
      ->type_name("ІМʼЯ");
  pack.footer(rule_text(false) + " Елементи збережених батарей не пропонуються.");
}

void describe_unpack(CLI::App& unpack, UnpackOptions& options) {
  source_options(unpack, options.source, "пишеться");
  unpack.add_option("--name", options.name, "назва збереженої батареї (обовʼязково)")->type_name("НАЗВА");
}

void describe_bdf(CLI::App& bdf, BdfOptions& options) {
  database_option(bdf, options.db);
  bdf.add_option("--run", options.runs, "№ тесту (можна кілька разів; хоч один обовʼязково)")->type_name("N");
  bdf.add_option("--out", options.out, "тека для файлів (обовʼязково)")->type_name("DIR");
}

// For commands that only read. A path that is missing or is a folder is refused before Storage
// sees it, and a StorageError gets its wording here, where the path is known.
std::unique_ptr<Storage> open_database(const std::string& db) {
  const std::filesystem::path path = strings::path_from_utf8(db);
  if (!std::filesystem::is_regular_file(path)) throw Refused(fmt::format("файлу бази результатів {} немає", db));
  try {
    return std::make_unique<Storage>(path, Storage::Access::READ_ONLY);
  } catch (const StorageError& error) {
    throw Refused(unread_words(error, db));
  }
}

// Unlike open_database, this lets a StorageError pass through: run words it with the same
// unread_words and the path from the command line.
std::unique_ptr<Storage> open_for_writing(const std::string& db) {
  const std::filesystem::path path = strings::path_from_utf8(db);
  if (!std::filesystem::is_regular_file(path)) throw Refused(fmt::format("файлу бази результатів {} немає", db));
  return std::make_unique<Storage>(path);
}

// The runs and the packs of a source, opened for what the command does with them.
struct Opened {
  std::shared_ptr<const RunReader> runs;
  std::shared_ptr<PackShelf> shelf;
  std::filesystem::path database;  // that no file may replace; empty for the lab's
  std::string operator_;           // the configuration's, with --lab
};

// Turns either kind of source into the same pair of reader and shelf, so the commands need not
// know which one was given. `writes` decides only how a --db file is opened; with --lab it has no
// effect.
Opened open_source(const Source& source, bool writes) {
  if (!source.db.empty()) {
    std::shared_ptr<Storage> storage = writes ? open_for_writing(source.db) : open_database(source.db);
    // Both pointers share one Storage, so runs and packs come through the same open database,
    // which lives as long as either pointer does. operator_ stays empty: a results database names
    // nobody.
    return {.runs = storage, .shelf = storage, .database = storage->path()};
  }
  const std::filesystem::path path = strings::path_from_utf8(source.lab);
  // Loading a missing file would create one.
  if (!std::filesystem::is_regular_file(path)) throw Refused(fmt::format("файлу налаштувань {} немає", source.lab));
  Config config;
  try {
    config = Config::load(path);
  } catch (const std::invalid_argument& error) {
    throw Refused(error.what());
  }
  // A configuration can lack the lab database in two ways: a recorded error is passed on as it is,
  // and without one the setting is reported as not given.
  if (!config.lab_database) {
    throw Refused(config.lab_database_error.empty()
                      ? fmt::format("у {} не задано lab_database: лабораторної бази немає", source.lab)
                      : config.lab_database_error);
  }
  // `database` is left empty on purpose, since there is no local file that an output could
  // overwrite; refuse_replacing relies on that.
  return {.runs = lab_history_of(config),
          .shelf = std::make_shared<LabPacks>(lab_connection(config), lab_password_file(config), config.stand),
          .operator_ = config.operator_};
}

void write_file(const std::filesystem::path& file, std::string_view content) {
  try {
    files::write_atomically(file, content);
  } catch (const std::filesystem::filesystem_error& error) {
    throw Refused(files::failure_words("Не вдалося записати", error, file));
  }
}

// Does nothing when no output was asked for or when the source is the lab, so callers may pass
// every output path without checking it.
void refuse_replacing(const std::string& file, const Opened& opened) {
  if (file.empty() || opened.database.empty()) return;
  try {
    refuse_replacing_database(strings::path_from_utf8(file), opened.database);
  } catch (const ReplacesDatabase& refusal) {
    throw Refused(refusal.what());
  }
}

// Takes the options by value because it completes them: the operator may come from the
// configuration, and the grades move into the request. The caller's copy stays as parsed.
int run_pack(PackOptions options, std::ostream& out) {
  const bool saves = !options.save.empty();
  // Only --save needs write access; without it a --db file is opened read-only.
  const Opened opened = open_source(options.source, saves);
  // A name given with --operator wins over the configured one. With --db there is no configured
  // one, so saving then needs --operator, which the next check enforces.
  if (options.operator_.empty()) options.operator_ = opened.operator_;
  if (saves && options.operator_.empty()) throw Refused("скажіть, хто зберігає батарею: --operator ІМʼЯ");
  // The request's grades are set only when some were named. Left unset, they mean every group
  // except the reject one, as the help of --grade promises.
  if (!options.grades.empty()) options.request.grades = options.grades;
  Candidates found = candidates_of(opened.runs->find_runs({.limit = EVERY_RUN}));
  // Has to come before match: it takes the cells of saved packs out of `found`, and without it a
  // cell could be offered for a second pack. It also leaves in found.in_packs what the report
  // mentions later.
  leave_out_packed(found, opened.shelf->saved_packs());
  Pack pack;
  try {
    // match refuses by exception, so past this block `pack` is a complete result and nothing has
    // been saved or written yet.
    pack = match(found.cells, options.request);
  } catch (const PackRefusal& refusal) {
    throw Refused(refusal.what());
  }
  // The files are checked, the pack saved, and only then written: a refused save leaves no file
  // that looks like a kept pack, and no report that looks like success.
  for (const std::string& file : {options.out, options.pdf}) refuse_replacing(file, opened);
  // Stays empty without --save; the sheet then gets empty texts for time and keeper, and the
  // report has no line about saving.
  std::optional<SavedPack> saved;
  if (saves) saved = opened.shelf->save_pack(saved_of(pack, options.request, options.save, options.operator_));
  if (!options.out.empty()) write_file(strings::path_from_utf8(options.out), assignment_csv(pack));
  if (!options.pdf.empty()) {
    sheet::ensure_application();
    // The sheet is drawn after the save so that it can carry the time and the keeper the shelf
    // returned, not values guessed beforehand.
    const QByteArray page = sheet::pdf(pack, {.name = options.save,
                                              .saved_at = saved ? saved->saved_at : std::string(),
                                              .saved_by = saved ? saved->saved_by : std::string(),
                                              .min_spread = options.request.min_spread});
    // The size is passed explicitly because a PDF is binary: a zero byte inside it would end a
    // plain C string early.
    write_file(strings::path_from_utf8(options.pdf),
               std::string_view(page.constData(), static_cast<std::size_t>(page.size())));
  }
  out << pack_report(pack);
  // Either text may be empty when there is nothing to tell, and is then left out rather than
  // printed as a blank line.
  for (const std::string& line : {skipped_text(found.runs_without_cell), packed_text(found.in_packs)}) {
    if (!line.empty()) out << line << '\n';
  }
  if (saved) out << saved_text(*saved) << '\n';
  if (!options.out.empty()) out << "Розміщення записано: " << options.out << '\n';
  if (!options.pdf.empty()) out << "Аркуш записано: " << options.pdf << '\n';
  return 0;
}

int run_unpack(const UnpackOptions& options, std::ostream& out) {
  const Opened opened = open_source(options.source, true);
  // The result is empty when no pack has that name. That is a refusal, not a success with nothing
  // to do, so a script notices a mistyped name.
  const auto dissolved = opened.shelf->dissolve_pack(options.name);
  if (!dissolved) throw Refused(fmt::format("збереженої батареї «{}» немає: lab packs покаже, які є", options.name));
  out << dissolved_text(*dissolved) << '\n';
  return 0;
}

int run_packs(const Source& source, std::ostream& out) {
  const Opened opened = open_source(source, false);
  const auto packs = opened.shelf->saved_packs();
  // An empty shelf is a normal answer and still ends with status 0.
  if (packs.empty()) out << "Збережених батарей немає\n";
  for (const auto& pack : packs) out << saved_pack_line(pack) << '\n';
  return 0;
}

// Works on a --db file only, opened read-only. The folder must already exist; it is not created
// here.
int run_bdf(const BdfOptions& options, std::ostream& out) {
  const auto storage = open_database(options.db);
  const auto folder = strings::path_from_utf8(options.out);
  if (!std::filesystem::is_directory(folder))
    throw Refused(fmt::format("теки {} немає: створіть її або вкажіть іншу", options.out));
  // Every run is looked up before any file is written: a mistyped number leaves nothing half done.
  std::vector<Run> runs;
  // Runs are gathered in the order of the --run options, and a number given twice is taken twice.
  for (const auto id : options.runs) {
    auto found = storage->get_run(id);
    if (!found) throw Refused(fmt::format("тесту №{} у базі {} немає", id, options.db));
    runs.push_back(std::move(*found));
  }
  for (const auto& found : runs) {
    bdf::Written written;
    try {
      // The database path goes along so that write_run can refuse, with ReplacesDatabase, to write
      // over the very file it reads from.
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
  // Guards the front() below, which must not be called on an empty vector.
  if (expanded.empty()) return expanded;
  // The empty filter gives every command that was declared; the call without an argument would
  // give only the parsed ones, and nothing is parsed yet.
  for (const CLI::App* command : app.get_subcommands({})) {
    // Only the first word can name the command. When it is anything else, such as an option, the
    // arguments go to the parser unchanged.
    if (command->get_name() != expanded.front()) continue;
    const auto rest = command_line::expand_prefixes(std::span(expanded).subspan(1), command_line::long_names(*command));
    // The expanded words go back over the old ones in place, behind the command's name, which
    // relies on expand_prefixes returning one word for each it was given.
    std::copy(rest.begin(), rest.end(), expanded.begin() + 1);
  }
  return expanded;
}

// What a parsed command line asks for, or why the parser must refuse it.
std::optional<std::string> refusal_of(const CLI::App& pack, const CLI::App& unpack, const CLI::App& packs,
                                      const CLI::App& bdf) {
  // bdf is the case left when the other three were not parsed, so run must make sure beforehand
  // that some command was given.
  const Required required = pack.parsed()     ? Required{&pack, {"--series", "--parallel"}}
                            : unpack.parsed() ? Required{&unpack, {"--name"}}
                            : packs.parsed()  ? Required{&packs, {}}
                                              : Required{&bdf, {"--db", "--run", "--out"}};
  if (const auto lacking = refusal_of(required)) return fmt::format("{}: {}", required.command->get_name(), *lacking);
  // bdf has no --lab, and its --db was already among the required names, so the choice between
  // sources does not concern it.
  if (bdf.parsed()) return std::nullopt;
  const bool db = required.command->count("--db") > 0;
  const bool lab = required.command->count("--lab") > 0;
  // Equal flags mean both were given or neither was, and one message serves both mistakes.
  if (db == lab) return fmt::format("{}: вкажіть або --db, або --lab", required.command->get_name());
  return std::nullopt;
}

}  // namespace

// The four option structures are declared before parsing and outlive it, since the parser writes
// into them by reference.
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  CLI::App app{DESCRIPTION, PROGRAM};
  prepare(app);
  PackOptions pack_options;
  UnpackOptions unpack_options;
  Source packs_source;
  BdfOptions bdf_options;
  CLI::App* pack = app.add_subcommand("pack", "скласти батарею SxP з елементів, протестованих на стенді");
  CLI::App* unpack = app.add_subcommand("unpack", "розібрати збережену батарею: її елементи знову пропонуються");
  CLI::App* packs = app.add_subcommand("packs", "перелічити збережені батареї");
  CLI::App* bdf = app.add_subcommand("bdf", "записати тести у формі battery-data CSV (.bdf.csv) з метаданими JSON");
  // Each command has a parser and a help text of its own, so each needs the same preparation as
  // the program.
  for (CLI::App* command : {pack, unpack, packs, bdf}) {
    prepare(*command);
    command->group("Команди");
  }
  describe_pack(*pack, pack_options);
  app.footer(rule_text(false) + " Найменший розкид, навіть ціною ємності: pack --min-spread.");
  describe_unpack(*unpack, unpack_options);
  source_options(*packs, packs_source, "лише читається");
  describe_bdf(*bdf, bdf_options);
  std::vector<std::string> expanded;
  try {
    // Must precede parsing, which gets the expanded words. An abbreviation that cannot be resolved
    // is a usage error, not a refusal.
    expanded = with_full_names(app, args);
  } catch (const command_line::UsageError& error) {
    return command_line::refuse(app, error.what(), err);
  }
  // A status here means the parser has finished the job, by printing help or an error, and no
  // command may run.
  if (const std::optional<int> status = command_line::parse(app, expanded, out, err)) return *status;
  if (!pack->parsed() && !unpack->parsed() && !packs->parsed() && !bdf->parsed())
    return command_line::refuse(app, "вкажіть команду: pack, unpack, packs або bdf", err);
  if (const auto refusal = refusal_of(*pack, *unpack, *packs, *bdf)) return command_line::refuse(app, *refusal, err);
  // Names the source in the message for a StorageError. One of the two joined paths is empty, so
  // the sum is simply the one that was given.
  const std::string& source = pack->parsed()     ? pack_options.source.db + pack_options.source.lab
                              : unpack->parsed() ? unpack_options.source.db + unpack_options.source.lab
                              : packs->parsed()  ? packs_source.db + packs_source.lab
                                                 : bdf_options.db;
  try {
    if (pack->parsed()) return run_pack(pack_options, out);
    if (unpack->parsed()) return run_unpack(unpack_options, out);
    if (packs->parsed()) return run_packs(packs_source, out);
    return run_bdf(bdf_options, out);
  } catch (const StorageError& error) {
    err << PROGRAM << ": " << unread_words(error, source) << '\n';
  } catch (const std::runtime_error& refusal) {  // ours, the lab's, a pack's cell or name already taken
    err << PROGRAM << ": " << refusal.what() << '\n';
  } catch (const std::invalid_argument& refusal) {  // a pack that cannot be saved as it is
    err << PROGRAM << ": " << refusal.what() << '\n';
  }
  // Reached only from the handlers above, as a command that succeeds returns its own status inside
  // the try block.
  return REFUSED;
}

}  // namespace stand::lab
