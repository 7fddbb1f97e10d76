// The built probe, run as a process over the fake HID bus, which stands in for hidapi through the
// loader's search path exactly as the system's library would be found. The checks are those that
// the Windows build's probe passes under Wine (probe_runs.h).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/child_process.h"
#include "helpers/temp_dir.h"
#include "probe/probe_runs.h"

namespace stand::probe {
namespace {

using namespace std::chrono_literals;
using namespace runs;

constexpr auto DEADLINE = 60s;  // far beyond any run below; only a hung probe reaches it

class ProbeRun : public ::testing::Test, public ProbeProcess {
 protected:
  testing::ChildRun run(const std::string& bus, std::vector<std::string> args) override {
    return testing::run_child(
        PROBE_PROGRAM, std::move(args),
        {{"LD_LIBRARY_PATH", FAKE_HIDAPI_FOLDER}, {"FAKE_HID_BUS", bus}, {"FAKE_HID_WAIT_SCALE", WAIT_SCALE}},
        folder.path(), DEADLINE);
  }
  std::filesystem::path work_folder() const override { return folder.path(); }
  std::string lines(std::string_view text) const override { return std::string(text); }
  std::filesystem::path shown(const std::filesystem::path& file) const override { return file; }

  testing::TempDir folder;
};

class WholeLog : public ProbeRun, public ::testing::WithParamInterface<Case> {};

TEST_P(WholeLog, IsAsExpected) { expect_whole_log(*this, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Probe, WholeLog, ::testing::ValuesIn(WHOLE_LOGS),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ProbeRun, LongListenDumpsTheFirstTwelveAndEveryTwentyFifth) {
  expect_long_listen_dumps_the_first_twelve_and_every_twenty_fifth(*this);
}

TEST_F(ProbeRun, RelativeOutWritesThereAndShowsTheAbsolutePath) {
  expect_relative_out_written_there_and_shown_absolute(*this);
}

TEST_F(ProbeRun, CyrillicLogPathIsTakenAsGiven) { expect_cyrillic_log_path_taken_as_given(*this); }

TEST_F(ProbeRun, DefaultLogIsNamedAfterTheStartInTheWorkingFolder) { expect_default_log_named_after_the_start(*this); }

TEST_F(ProbeRun, LogThatCannotBeCreatedEndsWithAMessageAndStatusTwo) {
  expect_log_that_cannot_be_created_to_end_with_status_two(*this);
}

TEST_F(ProbeRun, UsageErrorsEndWithStatusTwoBeforeTheLogExists) {
  expect_usage_errors_to_end_with_status_two_before_the_log(*this);
}

TEST_F(ProbeRun, HelpShowsTheDescriptionOptionsAndDefaults) {
  expect_help_with_the_description_options_and_defaults(*this);
}

}  // namespace
}  // namespace stand::probe
