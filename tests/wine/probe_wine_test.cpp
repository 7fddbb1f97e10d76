// The probe of the Windows build, probe.exe, run under Wine through the checks of the Linux
// program's process tests (probe/probe_runs.h): the same lines, which Windows ends with CR LF in
// the log and on the console, and paths in Windows' form. A test that gives the probe a bus puts
// the fake hidapi.dll beside the program, where the Windows user puts the real one. All tests share
// one Wine prefix, made in a temporary folder for this run of the program: booting one takes
// seconds, a probe's run in a booted one a tenth of a second.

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

#include "helpers/child_process.h"
#include "helpers/eventually.h"
#include "helpers/temp_dir.h"
#include "probe/probe_runs.h"

namespace stand::probe {
namespace {

using namespace std::chrono_literals;
using namespace runs;

constexpr auto BOOT_DEADLINE = 120s;  // a prefix boots in about ten seconds, its server at once
constexpr auto DEADLINE = 60s;        // far beyond any run below; only a hung probe reaches it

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

class ProbeUnderWine : public ::testing::Test, public ProbeProcess {
 protected:
  ProbeUnderWine() {
    std::filesystem::create_directory(program_folder());
    std::filesystem::create_directory(work_folder());
    std::filesystem::copy_file(PROBE_EXE, program_folder() / "probe.exe");
  }

  testing::ChildRun run(const std::string& bus, std::vector<std::string> args) override {
    std::filesystem::copy_file(FAKE_HIDAPI_DLL, program_folder() / "hidapi.dll",
                               std::filesystem::copy_options::overwrite_existing);
    return run_probe(std::move(args), {{"FAKE_HID_BUS", bus}, {"FAKE_HID_WAIT_SCALE", WAIT_SCALE}});
  }

  // probe.exe alone, as on a computer without hidapi.
  testing::ChildRun run_without_hidapi(std::vector<std::string> args) { return run_probe(std::move(args), {}); }

  std::filesystem::path work_folder() const override { return folder / "work"; }

  std::string lines(std::string_view text) const override {
    std::string result;
    for (const char c : text) {
      if (c == '\n') result += '\r';
      result += c;
    }
    return result;
  }

  // As Wine shows a Linux path to a Windows program: the root as the drive Z:.
  std::filesystem::path shown(const std::filesystem::path& file) const override {
    std::string text = "Z:" + std::filesystem::canonical(file.parent_path()).string() + "/" + file.filename().string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
  }

 private:
  testing::ChildRun run_probe(std::vector<std::string> args, const std::map<std::string, std::string>& bus) {
    std::map<std::string, std::string> environment = WinePrefix::environment();
    environment.insert(bus.begin(), bus.end());
    args.insert(args.begin(), (program_folder() / "probe.exe").string());
    return testing::run_child(WINE_PROGRAM, std::move(args), environment, work_folder(), DEADLINE);
  }

  std::filesystem::path program_folder() const { return folder / "program"; }

  testing::TempDir folder;
};

class WholeLogUnderWine : public ProbeUnderWine, public ::testing::WithParamInterface<Case> {};

TEST_P(WholeLogUnderWine, IsAsOnLinuxWithWindowsLineEnds) { expect_whole_log(*this, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Probe, WholeLogUnderWine, ::testing::ValuesIn(WHOLE_LOGS),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ProbeUnderWine, LongListenDumpsTheFirstTwelveAndEveryTwentyFifth) {
  expect_long_listen_dumps_the_first_twelve_and_every_twenty_fifth(*this);
}

TEST_F(ProbeUnderWine, RelativeOutWritesThereAndShowsTheAbsolutePath) {
  expect_relative_out_written_there_and_shown_absolute(*this);
}

TEST_F(ProbeUnderWine, CyrillicLogPathIsTakenAsGiven) { expect_cyrillic_log_path_taken_as_given(*this); }

TEST_F(ProbeUnderWine, DefaultLogIsNamedAfterTheStartInTheWorkingFolder) {
  expect_default_log_named_after_the_start(*this);
}

TEST_F(ProbeUnderWine, LogThatCannotBeCreatedEndsWithAMessageAndStatusTwo) {
  expect_log_that_cannot_be_created_to_end_with_status_two(*this);
}

TEST_F(ProbeUnderWine, UsageErrorsEndWithStatusTwoBeforeTheLogExists) {
  expect_usage_errors_to_end_with_status_two_before_the_log(*this);
}

TEST_F(ProbeUnderWine, HelpShowsTheDescriptionOptionsAndDefaults) {
  expect_help_with_the_description_options_and_defaults(*this);
}

TEST_F(ProbeUnderWine, WithoutHidapiDllSaysWhatToInstallWithStatusTwo) {
  const testing::ChildRun result = run_without_hidapi({"--out", LOG_NAME});
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_THAT(result.err, ::testing::IsEmpty());
  const std::string log = read_text(work_folder() / LOG_NAME);
  EXPECT_EQ(masked(log),
            lines(title() + "Не встановлено бібліотеку hidapi: покладіть hidapi.dll для x64 поруч із програмою\n" +
                  texts::done(shown(work_folder() / LOG_NAME))));
  EXPECT_EQ(result.out, log);
}

}  // namespace
}  // namespace stand::probe
