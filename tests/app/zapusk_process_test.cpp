// The built program as a process: its command line, the smoke test, a start that fails, and a
// stop by SIGTERM, on simulated loads or over the stand-in hidapi with no load on the bus.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "app/lock_refusals.h"
#include "fakes/fake_bridge.h"
#include "helpers/child_process.h"
#include "helpers/file_text.h"
#include "helpers/temp_dir.h"
#include "stand/config/config.h"
#include "stand/results/storage.h"

namespace stand {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::filesystem::path ZAPUSK = ZAPUSK_PROGRAM;

// A serial number no other test, nor another run of this one, uses: claims on loads are machine-wide.
std::string unique_serial(const std::string& prefix) { return prefix + "-" + std::to_string(std::random_device{}()); }

bool holds(const std::filesystem::path& file, const std::string& text) {
  return testing::file_text(file).find(text) != std::string::npos;
}

// Waits until `file` holds `text`, for at most `deadline`.
bool wait_for_text(const std::filesystem::path& file, const std::string& text, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!holds(file, text)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class ZapuskProcess : public ::testing::Test {
 protected:
  testing::ChildRun run(std::vector<std::string> args) {
    return testing::run_child(ZAPUSK, std::move(args), environment(), folder.path(), 60s);
  }

  // Starts the program, waits until its window is open (until `marker` shows in a file under
  // `written`), then sends SIGTERM and waits for its end.
  testing::ChildRun run_until_open_then_terminate(const std::vector<std::string>& args,
                                                  const std::filesystem::path& written,
                                                  const std::string& marker = "вікно відкрито",
                                                  std::map<std::string, std::string> extra_environment = {}) {
    std::string command = "\"$0\"";
    for (std::size_t i = 0; i < args.size(); ++i) command += " \"${" + std::to_string(i + 1) + "}\"";
    const std::string script = command + " & pid=$!\n" + "until grep -rqs '" + marker + "' '" + written.string() +
                               "'; do sleep 0.05; done\n"
                               "kill -TERM $pid\nwait $pid\n";
    std::vector<std::string> sh_args = {"-c", script, ZAPUSK.string()};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    auto child_environment = environment();
    for (auto& [name, value] : extra_environment) child_environment[name] = std::move(value);  // the test's own win
    return testing::run_child("/bin/sh", sh_args, child_environment, folder.path(), 60s);
  }

  std::map<std::string, std::string> environment() const {
    return {{"QT_QPA_PLATFORM", "offscreen"},
            {"TMPDIR", (folder / "tmp").string()},
            {"LD_LIBRARY_PATH", FAKE_HIDAPI_FOLDER},
            {"FAKE_HID_BUS", ""}};
  }

  void SetUp() override { std::filesystem::create_directory(folder / "tmp"); }

  testing::TempDir folder;
};

TEST_F(ZapuskProcess, VersionIsAnsweredBeforeAnythingElseIsChecked) {
  const testing::ChildRun result = run({"--version", "--sim", "30"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Orvalda, версія 0.10.6 (з вихідних текстів)\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "demo"));
}

TEST_F(ZapuskProcess, TheLogOptionEvenByItsPrefixSendsAllOutputIntoTheJournalBesideTheProgram) {
  const auto journal = ZAPUSK.parent_path() / "zhurnal.txt";
  std::filesystem::remove(journal);
  const testing::ChildRun result = run({"--lo", "--version"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(testing::file_text(journal),
            "журнал: " + journal.string() + "\nOrvalda, версія 0.10.6 (з вихідних текстів)\n");
  std::filesystem::remove(journal);
}

TEST_F(ZapuskProcess, UsageErrorsEndWithTwoAndTheirText) {
  struct Row {
    std::vector<std::string> args;
    const char* text;
  };
  const Row rows[] = {
      {{"--remote", "--smoke-test"}, "віддалена допомога не поєднується з автоматичною перевіркою"},
      {{"--support-dir", "d"}, "--support-dir використовується разом із --support"},
      {{"--sim", "25"}, "кількість позицій: 1..24"},
      {{"--sim", "-1"}, "кількість позицій: 1..24"},
      {{"--positions", "0"}, "кількість позицій: 1..24"},
      {{"--sim", "2", "--config", "x.json"}, "деморежим використовує власні налаштування; приберіть --config"},
      {{"--smoke-test", "--config", "x.json"}, "деморежим використовує власні налаштування; приберіть --config"},
      {{"--sim", "два"}, "--sim"},
      {{"--unknown"}, "--unknown"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    const testing::ChildRun result = run(row.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, HasSubstr("zapusk: помилка: "));
    EXPECT_THAT(result.err, HasSubstr(row.text));
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder / "tmp"));  // no smoke folder was made
}

TEST_F(ZapuskProcess, SmokeTestPassesWritesItsReportAndImageAndLeavesNoFolder) {
  const testing::ChildRun result = run({"--smoke-test", "--smoke-report", "r.json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto report = nlohmann::ordered_json::parse(testing::file_text(folder / "r.json"));
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["started"], true);
  EXPECT_EQ(report["error"], "");
  EXPECT_EQ(report["outcomes"], nlohmann::ordered_json::array({"done", "done"}));
  EXPECT_EQ(report["loads_off"], true);
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("ok", "started", "error", "platform", "frozen", "environment", "outcomes",
                                           "capacities", "loads_off"));
  EXPECT_THAT(testing::file_text(folder / "r.png"), StartsWith("\x89PNG\r\n\x1a\n"));
  for (const auto& entry : std::filesystem::directory_iterator(folder / "tmp")) {
    EXPECT_THAT(entry.path().filename().string(), Not(StartsWith("dl24-smoke-")));
  }
}

TEST_F(ZapuskProcess, AFailedStartReleasesTheLockAndWritesTheReportBesideTheConfiguration) {
  Config config;
  config.save(folder / CONFIG_NAME);
  std::filesystem::create_directories(folder / "stand.db" / "not-a-database");
  const auto beside_program = ZAPUSK.parent_path() / "startup-error.txt";
  std::filesystem::remove(beside_program);

  const testing::ChildRun result = run({});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("запуск не вдався"));
  EXPECT_THAT(result.err, HasSubstr("Звіт: " + (folder / "startup-error.txt").string()));
  EXPECT_FALSE(std::filesystem::exists(folder / "stand.db.lock"));
  EXPECT_THAT(testing::file_text(folder / "startup-error.txt"), HasSubstr("Стек викликів:"));
  EXPECT_FALSE(std::filesystem::exists(beside_program));
}

// One comma too many in a configuration someone edited by hand: the operator is told the file, the
// line and the column in Ukrainian; the trace of calls is for support and stays in the report.
TEST_F(ZapuskProcess, AConfigurationWithATrailingCommaIsNamedByFileLineAndColumn) {
  std::ofstream(folder / CONFIG_NAME) << "{\n  \"stand\": \"2/A\",\n  \"operator\": \"Олена\",\n}\n";
  const testing::ChildRun result = run({});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr((folder / CONFIG_NAME).string() +
                                    ": не є правильним JSON: рядок 3, стовпчик 22: зайва кома перед закривною "
                                    "дужкою: приберіть її"));
  EXPECT_THAT(result.err, Not(HasSubstr("Стек викликів")));
  EXPECT_THAT(result.err, Not(HasSubstr("syntax error")));
  const std::string report = testing::file_text(folder / "startup-error.txt");
  EXPECT_THAT(report, HasSubstr("рядок 3, стовпчик 22: зайва кома"));
  EXPECT_THAT(report, HasSubstr("Стек викликів:"));
}

// Qt aborts a program whose platform finds no display (status 134, English lines only).
TEST_F(ZapuskProcess, WithoutADisplayTheProgramSaysSoInUkrainianAndEndsWithTwo) {
  struct Row {
    const char* name;
    const char* display;
  };
  const Row rows[] = {{"no display named", ""}, {"a display nobody serves", ":7391"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto no_display = environment();
    no_display["QT_QPA_PLATFORM"] = "";  // removed: Qt's own choice, as on a stand's computer
    no_display["DISPLAY"] = row.display;
    no_display["WAYLAND_DISPLAY"] = "";
    no_display["XDG_SESSION_TYPE"] = "";
    const testing::ChildRun result = testing::run_child(ZAPUSK, {"--sim", "2"}, no_display, folder.path(), 60s);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_THAT(result.err, StartsWith("zapusk: немає дисплея, вікно програми ніде показати."));
    EXPECT_FALSE(std::filesystem::exists(folder / "demo"));  // nothing was made before
  }
}

// Under a real X server the failed start also shows its box, and waits for the operator.
TEST_F(ZapuskProcess, AFailedStartShowsItsBoxWhereADisplayExists) {
  std::ofstream(folder / CONFIG_NAME) << "{\"stand\": \"1\",}";
  const std::string script =
      "\"$1\" & pid=$!\n"
      "for i in $(seq 600); do xwininfo -root -tree | grep -q '\"Orvalda\"' && break; sleep 0.05; done\n"
      "xwininfo -root -tree | grep '\"Orvalda\"'\n"
      "kill -TERM $pid\nwait $pid\n";
  auto with_display = environment();
  with_display["QT_QPA_PLATFORM"] = "xcb";
  const testing::ChildRun result = testing::run_child(
      "/usr/bin/xvfb-run",
      {"-a", "-s", "-screen 0 1280x1024x24 -nolisten tcp", "/bin/sh", "-c", script, "sh", ZAPUSK.string()},
      with_display, folder.path(), 60s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_THAT(result.out, HasSubstr("\"Orvalda\""));  // the box, titled as the program
  EXPECT_THAT(result.err, HasSubstr("рядок 1, стовпчик 14: зайва кома"));
  EXPECT_THAT(testing::file_text(folder / "startup-error.txt"), HasSubstr("Стек викликів:"));
}

// A mistake inside "lab_database" turns off the lab upload alone: the program starts, says why in
// its log, and keeps the entry in the file for a person to mend.
TEST_F(ZapuskProcess, AMistakeInTheLabSettingsLeavesTheProgramRunningWithoutTheLabUpload) {
  std::ofstream(folder / CONFIG_NAME) << R"({"positions": [{"number": 1}],
    "lab_database": {"host": "db.lab", "dbname": "results", "user": "stand", "sslmode": "disable"}})";
  const auto log = folder / "logs" / "stand.log";
  const testing::ChildRun result = run_until_open_then_terminate({}, log);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(testing::file_text(log), HasSubstr("ERROR лабораторну базу вимкнено, бо її налаштування хибні: "));
  EXPECT_THAT(testing::file_text(log), HasSubstr("\"lab_database.sslmode\""));
  EXPECT_THAT(testing::file_text(folder / CONFIG_NAME), HasSubstr("\"host\": \"db.lab\""));
}

TEST_F(ZapuskProcess, PositionsKeepsTheRecordsBelowTheCountAndDropsTheOthers) {
  Config config;
  config.bind(1, "A-1")->current_a = 2.5;
  config.bind(2, "");
  config.bind(5, "A-5");
  config.save(folder / CONFIG_NAME);

  const testing::ChildRun result = run_until_open_then_terminate({"--positions", "3"}, folder / "logs" / "stand.log");
  EXPECT_EQ(result.status, 0) << result.err;
  const Config saved = Config::load(folder / CONFIG_NAME);
  ASSERT_EQ(saved.positions.size(), 3u);
  EXPECT_EQ(saved.positions[0]->serial, "A-1");
  EXPECT_EQ(saved.positions[0]->current_a, 2.5);
  EXPECT_EQ(saved.positions[2]->number, 3);
  EXPECT_EQ(saved.positions[2]->current_a, 1.0);
  EXPECT_EQ(saved.position(5), nullptr);
}

TEST_F(ZapuskProcess, TheSupportRecorderWritesItsFolderWithARealImageOfTheWindow) {
  const testing::ChildRun result = run_until_open_then_terminate(
      {"--sim", "2", "--support", "--support-dir", (folder / "D").string()}, folder / "demo" / "logs" / "stand.log");
  EXPECT_EQ(result.status, 0) << result.err;
  ASSERT_TRUE(std::filesystem::is_directory(folder / "D"));
  const auto session = std::filesystem::directory_iterator(folder / "D")->path();
  EXPECT_THAT(testing::file_text(session / "window.png"), StartsWith("\x89PNG\r\n\x1a\n"));
  const auto state = nlohmann::ordered_json::parse(testing::file_text(session / "state.json"));
  EXPECT_EQ(state["mode"], "simulation");
  EXPECT_THAT(testing::file_text(session / "events.jsonl"), HasSubstr("support_started"));
}

// Remote assistance comes up with the window and tries the bridge at once; here it finds the way
// out closed (a proxy nobody listens at) and keeps trying until SIGTERM closes it first.
TEST_F(ZapuskProcess, RemoteAssistanceTriesTheBridgeAndClosesWithTheProgram) {
  const testing::ChildRun result = run_until_open_then_terminate(
      {"--sim", "2", "--remote", "--support-dir", (folder / "D").string()}, folder / "D", "remote_connection_error",
      {{"https_proxy", "http://127.0.0.1:9"}, {"HTTPS_PROXY", "http://127.0.0.1:9"}, {"no_proxy", ""}});
  EXPECT_EQ(result.status, 0) << result.err;
  const auto session = std::filesystem::directory_iterator(folder / "D")->path();
  const std::string events = testing::file_text(session / "events.jsonl");
  EXPECT_THAT(events, HasSubstr(R"("kind": "remote_connection_error", "phase": "enrol", "code": "NETWORK")"));
  EXPECT_THAT(events, Not(HasSubstr("remote_client_error")));
  const auto state = nlohmann::ordered_json::parse(testing::file_text(session / "state.json"));
  EXPECT_EQ(state["remote_pending"], "");
}

// The state of position `number` in the support folder's latest "state.json", or null before there is one.
nlohmann::json channel_state(const std::filesystem::path& support_root, int number) {
  if (!std::filesystem::is_directory(support_root) || std::filesystem::is_empty(support_root)) return nullptr;
  const auto state_file = std::filesystem::directory_iterator(support_root)->path() / "state.json";
  const auto state = nlohmann::json::parse(testing::file_text(state_file), nullptr, false);
  if (!state.is_object() || !state.contains("channels")) return nullptr;
  for (const auto& channel : state["channels"])
    if (channel.value("position", 0) == number) return channel;
  return nullptr;
}

// A bridge reply of 240 KB whose command id nests arrays 120000 deep costs the stand its remote
// assistance and nothing else: the discharge the bridge started goes on, and SIGTERM still ends the program
// cleanly.
TEST_F(ZapuskProcess, ADeeplyNestedBridgeReplyEndsRemoteAssistanceAndTheDischargeGoesOn) {
  testing::FakeBridge bridge;
  bridge.send_commands(nlohmann::ordered_json::array(
      {{{"id", "start-1"}, {"command", {{"action", "start"}, {"position", 1}}}, {"ttl", 10}}}));
  const auto support_root = folder / "D";
  const auto events = [&] {
    return std::filesystem::is_directory(support_root) && !std::filesystem::is_empty(support_root)
               ? testing::file_text(std::filesystem::directory_iterator(support_root)->path() / "events.jsonl")
               : std::string();
  };
  const auto started = [&] {
    for (const auto& result : bridge.results())
      if (result["id"] == "start-1") return result["ok"] == true;
    return false;
  };
  const auto elapsed = [&] {
    const auto channel = channel_state(support_root, 1);
    return channel.is_object() && channel["state"] == "running" ? channel["elapsed_seconds"].get<double>() : -1.0;
  };
  enum class Step { STARTING, SENT_DEEP_REPLY, DISCHARGE_WATCHED } step = Step::STARTING;
  double elapsed_when_ended = 0;
  const auto watched = [&] {
    switch (step) {
      case Step::STARTING:
        if (!started()) return false;
        bridge.script("/api/device/poll",
                      testing::BridgeAnswer::raw(R"({"commands": [{"id": )" + std::string(120000, '[') +
                                                 std::string(120000, ']') + R"(, "ttl": 5}]})"));
        step = Step::SENT_DEEP_REPLY;
        return false;
      case Step::SENT_DEEP_REPLY:
        if (events().find(R"("phase": "poll", "code": "RESPONSE")") == std::string::npos) return false;
        elapsed_when_ended = elapsed();
        step = Step::DISCHARGE_WATCHED;
        return false;
      case Step::DISCHARGE_WATCHED: return elapsed() > elapsed_when_ended + 2;
    }
    return false;
  };
  const testing::ChildRun result = testing::run_child_until(
      ZAPUSK, {"--sim", "2", "--remote", "--support-dir", support_root.string()},
      [&] {
        auto with_bridge = environment();
        with_bridge["STAND_BRIDGE_URL"] = bridge.origin();
        return with_bridge;
      }(),
      folder.path(), watched, SIGTERM, 120s);

  EXPECT_TRUE(result.signalled) << "ended by itself with " << result.status << " at step " << static_cast<int>(step)
                                << ":\n"
                                << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_GT(elapsed_when_ended, 0);
  EXPECT_THAT(events(), HasSubstr(R"("error_type": "InvalidResponse")"));
  EXPECT_THAT(events(), Not(HasSubstr("remote_client_error")));
}

// An earlier program was killed in the middle of a discharge on the demonstration's first load;
// the next start closes that run as failed, and a stop by SIGTERM still ends with status 0.
TEST_F(ZapuskProcess, TheNextStartClosesAKilledProgramsRunAndSigtermEndsCleanly) {
  std::filesystem::create_directories(folder / "demo");
  std::int64_t interrupted = 0;
  {
    Storage storage(folder / "demo" / "stand.db");
    interrupted = *storage.start_run(stand::Run{.serial = "SIM-0001", .position = 1}).id;
  }
  const testing::ChildRun result =
      run_until_open_then_terminate({"--sim", "2"}, folder / "demo" / "logs" / "stand.log");
  EXPECT_EQ(result.status, 0) << result.err;

  Storage storage(folder / "demo" / "stand.db");
  const stand::Run closed = *storage.get_run(interrupted);
  EXPECT_EQ(closed.outcome, Outcome::FAILED);
  EXPECT_EQ(closed.note, INTERRUPTED_NOTE);
  EXPECT_THAT(testing::file_text(folder / "demo" / "logs" / "stand.log"), HasSubstr("INFO Orvalda, версія"));
}

TEST_F(ZapuskProcess, TheWindowOpensWhereItClosedButNeverOutOfSight) {
  const auto place_file = folder / "demo" / "vikno.json";
  const auto log_file = folder / "demo" / "logs" / "stand.log";
  // One screen of 1920×1080 instead of the offscreen platform's 800×600, narrower than the window.
  const auto screens = folder / "screens.json";
  std::ofstream(screens) << R"({"screens": [{"name": "main", "x": 0, "y": 0, "width": 1920, "height": 1080,
                                             "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
  const auto start_and_close = [&] {
    std::filesystem::remove_all(log_file.parent_path());  // the mark of an open window is this start's
    const testing::ChildRun result = run_until_open_then_terminate(
        {"--sim", "2"}, log_file, "вікно відкрито", {{"QT_QPA_PLATFORM", "offscreen:configfile=" + screens.string()}});
    EXPECT_EQ(result.status, 0) << result.err;
    return nlohmann::json::parse(testing::file_text(place_file));
  };

  const nlohmann::json first = start_and_close();
  EXPECT_EQ(first["width"], 1000);
  EXPECT_EQ(first["height"], 480);
  EXPECT_EQ(first["maximized"], false);
  EXPECT_THAT(testing::file_text(folder / "demo" / CONFIG_NAME), Not(HasSubstr("width")));  // a file of its own

  // The place of a screen that is not there today.
  std::ofstream(place_file, std::ios::trunc)
      << R"({"x": -7000, "y": 3000, "width": 1200, "height": 600, "maximized": false})";
  const nlohmann::json second = start_and_close();
  EXPECT_EQ(second["width"], 1200);
  EXPECT_EQ(second["height"], 600);
  EXPECT_EQ(second["x"], (1920 - 1200) / 2);  // in the middle of the screen
  EXPECT_EQ(second["y"], (1080 - 600) / 2);

  // A place on the screen is taken as it is.
  std::ofstream(place_file, std::ios::trunc)
      << R"({"x": 20, "y": 10, "width": 1900, "height": 1000, "maximized": false})";
  const nlohmann::json third = start_and_close();
  EXPECT_EQ(third["x"], 20);
  EXPECT_EQ(third["y"], 10);
  EXPECT_EQ(third["width"], 1900);
  EXPECT_EQ(third["height"], 1000);
}

TEST_F(ZapuskProcess, AStartWithoutTheLockSaysWhyOnStandardErrorWhereNoWindowCanShowAndEndsWithTwo) {
  for (const auto& row : testing::LOCK_REFUSALS) {
    SCOPED_TRACE(row.name);
    const auto other = testing::arrange_lock_refusal(row, folder.path());
    ASSERT_EQ(other->isLocked(), row.held_elsewhere);

    const testing::ChildRun result = testing::run_child(ZAPUSK, {}, environment(), folder.path(), 20s);
    EXPECT_FALSE(result.timed_out);  // no box waiting for a click nobody can give
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, HasSubstr(std::string(row.title) + ". " + testing::lock_refusal_text(row, folder.path())));
  }
}

TEST_F(ZapuskProcess, ASmokeReportThatCannotBeWrittenEndsWithOneAndSaysWhy) {
  struct Row {
    const char* report;
    const char* text;
  };
  const Row rows[] = {
      {"r.png", "збігається зі знімком вікна"},
      {"missing/r.json", "не вдалося записати звіт перевірки"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.report);
    const testing::ChildRun result = run({"--smoke-test", "--smoke-report", row.report});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr(row.text));
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "r.png"));
}

// The stop signal lands while start-up is still opening a load that takes its time.
TEST_F(ZapuskProcess, SigtermDuringStartUpStillEndsThroughTheFinalBlock) {
  Config().save(folder / CONFIG_NAME);
  auto slow_bus = environment();
  slow_bus["FAKE_HID_BUS"] = "slow-open:" + unique_serial("SLOW") + ":3000";
  const auto log = folder / "logs" / "stand.log";
  const testing::ChildRun result = testing::run_child_until(
      ZAPUSK, {}, slow_bus, folder.path(), [&] { return holds(log, "версія"); }, SIGTERM, 60s);
  ASSERT_TRUE(result.signalled);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(std::filesystem::exists(folder / "stand.db.lock"));
}

// Two copies of the program as two user accounts run them, each with its own runtime folder and
// home, on one computer with one load: the load belongs to the copy that took it first.
TEST_F(ZapuskProcess, LoadsBeyondTheConfiguredPositionsAreNamedInTheLog) {
  const std::string beyond = unique_serial("Z");  // sorts after the two others, so it finds no position
  Config config;
  config.bind(1, "");
  config.bind(2, "");
  config.save(folder / CONFIG_NAME);
  const testing::ChildRun result = run_until_open_then_terminate(
      {}, folder / "logs" / "stand.log", "вікно відкрито",
      {{"FAKE_HID_BUS", fmt::format("sim:{},sim:{},sim:{}", unique_serial("A"), unique_serial("B"), beyond)}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(testing::file_text(folder / "logs" / "stand.log"),
              HasSubstr(fmt::format("WARNING знайдено навантажень: 3, позицій: 2; без позиції: {}", beyond)));
}

TEST_F(ZapuskProcess, ALoadThatOneUsersCopyDrivesIsRefusedToAnotherUsersCopy) {
  const std::string bus = "sim:" + unique_serial("SHARED");
  auto as_user = [&](const std::string& user) {
    for (const char* own : {"run", "tmp"}) {
      std::filesystem::create_directories(folder / user / own);
      std::filesystem::permissions(folder / user / own, std::filesystem::perms::owner_all);
    }
    Config().save(folder / user / CONFIG_NAME);
    auto environment_of_user = environment();
    environment_of_user["FAKE_HID_BUS"] = bus;
    environment_of_user["XDG_RUNTIME_DIR"] = (folder / user / "run").string();
    environment_of_user["TMPDIR"] = (folder / user / "tmp").string();
    environment_of_user["HOME"] = (folder / user).string();
    return environment_of_user;
  };
  const auto first = testing::detail::start_child(ZAPUSK, {}, as_user("first"), folder / "first");
  const bool first_open = wait_for_text(folder / "first" / "logs" / "stand.log", "вікно відкрито", 30s);

  const auto second_log = folder / "second" / "logs" / "stand.log";
  const testing::ChildRun second = testing::run_child_until(
      ZAPUSK, {}, as_user("second"), folder / "second", [&] { return holds(second_log, "вікно відкрито"); }, SIGTERM,
      60s);
  ::kill(first.pid, SIGTERM);
  const testing::ChildRun first_run = testing::detail::collect_child(first, 30s);

  ASSERT_TRUE(first_open) << first_run.err;
  EXPECT_EQ(first_run.status, 0) << first_run.err;
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(testing::file_text(second_log), HasSubstr("зайнятий іншою програмою"));
  EXPECT_EQ(Config::load(folder / "second" / CONFIG_NAME).position(1)->serial, "");
  EXPECT_NE(Config::load(folder / "first" / CONFIG_NAME).position(1)->serial, "");
}

// A service manager's stop waits for the program's end: nothing on the way may wait for a click,
// not even the configuration that can no longer be saved at the close.
TEST_F(ZapuskProcess, SigtermEndsTheProgramByItselfWhenTheConfigurationCannotBeSaved) {
  const auto demo = folder / "demo";
  const auto log = demo / "logs" / "stand.log";
  const testing::ChildRun result = testing::run_child_until(
      ZAPUSK, {"--sim", "2"}, environment(), folder.path(),
      [&] {
        if (testing::file_text(log).find("вікно відкрито") == std::string::npos) return false;
        std::filesystem::remove(demo / CONFIG_NAME);
        std::filesystem::create_directory(demo / CONFIG_NAME);  // fails the save for root too
        return true;
      },
      SIGTERM, 30s);
  ASSERT_TRUE(result.signalled) << result.err;
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(std::filesystem::exists(demo / "stand.db.lock"));  // the final block ran to its end
  EXPECT_THAT(testing::file_text(log), HasSubstr(fmt::format("ERROR Не вдалося зберегти налаштування у файл {}: ",
                                                             (demo / CONFIG_NAME).string())));
}

}  // namespace
}  // namespace stand
