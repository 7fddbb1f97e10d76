// The probe of the Windows build, probe.exe, run under Wine: the runs of the Linux program's tests
// (probe/probe_runs.h) with the same lines, which Windows ends with CR LF in the log and on the
// console, and the log's path in Windows' form. A test that gives the probe a bus puts the fake
// hidapi.dll beside the program, where the Windows user puts the real one. All tests share one
// Wine prefix, made in a temporary folder for this run of the program: booting one takes seconds.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "probe/probe_runs.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace stand::probe {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace texts;

constexpr auto BOOT_DEADLINE = 120s;  // a prefix boots in about ten seconds, its server at once
constexpr auto DEADLINE = 60s;        // far beyond any run below; only a hung probe reaches it

constexpr std::string_view NO_HIDAPI =
    "Не встановлено бібліотеку hidapi: покладіть hidapi.dll для x64 поруч із програмою\n";

// `text` with its line ends as Windows writes them.
std::string windows_lines(std::string_view text) {
  std::string result;
  for (const char c : text) {
    if (c == '\n') result += '\r';
    result += c;
  }
  return result;
}

// How Wine shows a Linux path to a Windows program: the root as drive Z:.
std::filesystem::path windows_path(const std::filesystem::path& path) {
  std::string text = "Z:" + std::filesystem::canonical(path.parent_path()).string() + "/" + path.filename().string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// Runs a Wine program with its output into `output`, not into a pipe: the server and the services
// that the first programs start stay behind, and would keep a pipe they inherited open. The exit
// status, or nothing when the program outlived `deadline` and was killed.
std::optional<int> run_into_file(const std::filesystem::path& program, std::vector<std::string> args,
                                 const std::map<std::string, std::string>& environment_changes,
                                 const std::filesystem::path& output, std::chrono::milliseconds deadline) {
  args.insert(args.begin(), program.string());
  std::vector<char*> argv = testing::detail::pointers_to(args);
  std::vector<std::string> environment = testing::detail::environment_with(environment_changes);
  std::vector<char*> envp = testing::detail::pointers_to(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t child = -1;
  const int failed = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::system_error(failed, std::generic_category(), "posix_spawn " + program.string());

  int wait_status = 0;
  if (!testing::eventually([&] { return ::waitpid(child, &wait_status, WNOHANG) == child; }, deadline)) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &wait_status, 0);
    return std::nullopt;
  }
  return testing::detail::exit_status_of(wait_status);
}

// The Wine prefix of this run with its server kept running, made before the first test and taken
// down after the last.
class WinePrefix : public ::testing::Environment {
 public:
  // What every Wine program of the run is started with: no display, no debugging chatter, no
  // offer to install Mono or Gecko, no search path of the caller's.
  static std::map<std::string, std::string> environment() {
    return {{"WINEPREFIX", prefix().string()},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
            {"WINEPATH", ""},
            {"LC_ALL", "C.UTF-8"},  // how Wine turns Linux's names of files and arguments into Windows' ones
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
  }

  void SetUp() override {
    std::filesystem::create_directory(prefix());
    for (const auto& [program, args] : {std::pair{WINESERVER_PROGRAM, std::vector<std::string>{"--persistent"}},
                                        std::pair{WINE_PROGRAM, std::vector<std::string>{"wineboot", "--init"}}}) {
      ASSERT_EQ(run_into_file(program, args, environment(), wine_output(), BOOT_DEADLINE), 0)
          << program << ": " << read_text(wine_output());
    }
  }

  void TearDown() override {
    EXPECT_EQ(run_into_file(WINESERVER_PROGRAM, {"--kill"}, environment(), wine_output(), DEADLINE), 0)
        << read_text(wine_output());
  }

 private:
  static const testing::TempDir& folder() {
    static const testing::TempDir instance;
    return instance;
  }
  static std::filesystem::path prefix() { return folder() / "prefix"; }
  static std::filesystem::path wine_output() { return folder() / "wine.txt"; }
};

[[maybe_unused]] const auto* const wine_prefix = ::testing::AddGlobalTestEnvironment(new WinePrefix);

class ProbeUnderWine : public ::testing::Test {
 protected:
  ProbeUnderWine() {
    std::filesystem::create_directory(program_folder());
    std::filesystem::create_directory(work_folder());
    std::filesystem::copy_file(PROBE_EXE, program_folder() / "probe.exe");
  }

  // probe.exe run in the work folder; with a bus, over the fake hidapi.dll beside it.
  testing::ChildRun run(const std::optional<std::string>& bus, std::vector<std::string> args) {
    std::map<std::string, std::string> environment = WinePrefix::environment();
    if (bus) {
      std::filesystem::copy_file(FAKE_HIDAPI_DLL, program_folder() / "hidapi.dll",
                                 std::filesystem::copy_options::overwrite_existing);
      environment.insert({{"FAKE_HID_BUS", *bus}, {"FAKE_HID_WAIT_SCALE", WAIT_SCALE}});
    }
    args.insert(args.begin(), (program_folder() / "probe.exe").string());
    return testing::run_child(WINE_PROGRAM, args, environment, work_folder(), DEADLINE);
  }

  // The files the probe left in its working folder.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(work_folder())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::filesystem::path program_folder() const { return folder / "program"; }
  std::filesystem::path work_folder() const { return folder / "work"; }

  testing::TempDir folder;
};

class WholeLogUnderWine : public ProbeUnderWine, public ::testing::WithParamInterface<Case> {};

TEST_P(WholeLogUnderWine, IsAsOnLinuxWithWindowsLineEnds) {
  const Case& c = GetParam();
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"--out", LOG_NAME});
  const testing::ChildRun result = run(c.bus, args);

  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_THAT(result.err, IsEmpty());
  const std::string log = read_text(work_folder() / LOG_NAME);
  EXPECT_EQ(masked(log), windows_lines(c.log(windows_path(work_folder() / LOG_NAME))));
  EXPECT_EQ(result.out, log);
}

INSTANTIATE_TEST_SUITE_P(Probe, WholeLogUnderWine, ::testing::ValuesIn(WHOLE_LOGS),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ProbeUnderWine, DefaultLogIsNamedAfterTheStartInTheWorkingFolder) {
  const testing::ChildRun result = run("sim:SIM-0001", {"--seconds", "0"});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> names = files();
  ASSERT_EQ(names.size(), 1u);
  constexpr std::string_view SHAPE = "dl24-diagnostika-99999999-999999.txt";
  EXPECT_TRUE(names[0].size() == SHAPE.size() && starts_with_shape(names[0], SHAPE)) << names[0];
  EXPECT_THAT(result.out, EndsWith(windows_lines(done(windows_path(work_folder() / names[0])))));
  EXPECT_EQ(read_text(work_folder() / names[0]), result.out);
}

TEST_F(ProbeUnderWine, CyrillicLogPathIsTakenAsGiven) {
  const testing::ChildRun result = run("sim:SIM-0001", {"--seconds", "0", "--out", "журнал.txt"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(files(), ::testing::ElementsAre("журнал.txt"));
  EXPECT_THAT(result.out, EndsWith(windows_lines(done(windows_path(work_folder() / "журнал.txt")))));
}

TEST_F(ProbeUnderWine, WithoutHidapiDllSaysWhatToInstallWithStatusTwo) {
  const testing::ChildRun result = run(std::nullopt, {"--out", LOG_NAME});
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_THAT(result.err, IsEmpty());
  const std::string log = read_text(work_folder() / LOG_NAME);
  EXPECT_EQ(masked(log), windows_lines(title() + std::string(NO_HIDAPI)));
  EXPECT_EQ(result.out, log);
}

TEST_F(ProbeUnderWine, UsageErrorsEndWithStatusTwoBeforeTheLogExists) {
  for (const auto& args : USAGE_ERRORS) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const testing::ChildRun result = run("sim:SIM-0001", args);
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, StartsWith(windows_lines(USAGE_ERROR_START)));
    EXPECT_THAT(result.out, IsEmpty());
    EXPECT_THAT(files(), IsEmpty());
  }
}

TEST_F(ProbeUnderWine, HelpShowsTheDescriptionOptionsAndDefaults) {
  const testing::ChildRun result = run("sim:SIM-0001", {"--help"});
  EXPECT_EQ(result.status, 0);
  for (const std::string_view expected : HELP_PIECES) EXPECT_THAT(result.out, HasSubstr(std::string(expected)));
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'),
            std::count(result.out.begin(), result.out.end(), '\r'))
      << "every line ends with CR LF";
  EXPECT_THAT(files(), IsEmpty());
}

}  // namespace
}  // namespace stand::probe
