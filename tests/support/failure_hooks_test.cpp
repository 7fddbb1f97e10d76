// Failures that nothing handled become events, and the handling that was there before still
// runs; closing the recorder gives that handling back.

#include "stand/support/failure_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "helpers/temp_dir.h"
#include "record_files.h"
#include "stand/support/recorder.h"
#include "stand/util/failures.h"
#include "stand/util/threads.h"

namespace stand::support {
namespace {

using testing::events_of_kind;
using ::testing::HasSubstr;
using testing::recorded;

class FailureHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_failure_hook(
        [this](std::string_view where, std::exception_ptr) { earlier_told.push_back(std::string(where)); });
  }
  void TearDown() override { set_failure_hook(nullptr); }

  testing::TempDir dir;
  std::vector<std::string> earlier_told;  // written by the failing thread, read after it ended
};

TEST_F(FailureHooksTest, AThreadsFailureIsRecordedWithItsNameAndTheEarlierHookIsStillTold) {
  SupportRecorder recorder(dir.path());
  recorder.install_exception_hooks();
  NamedThread thread("load-3", [] { throw std::runtime_error("обрив звʼязку"); });
  ASSERT_TRUE(thread.join_for(std::chrono::seconds(10)));
  ASSERT_TRUE(recorded(recorder.folder(), "thread_exception"));

  const auto failures = events_of_kind(recorder.folder() / EVENTS_FILE, "thread_exception");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["thread"], "load-3");
  const std::string message = failures[0]["message"];
  EXPECT_THAT(message, ::testing::StartsWith("std::runtime_error: обрив звʼязку\n"));
  EXPECT_THAT(message, HasSubstr("stand::NamedThread"));  // the trace names where it was caught
  EXPECT_EQ(earlier_told, std::vector<std::string>{thread_place("load-3")});
}

TEST_F(FailureHooksTest, AHandlersFailureIsRecordedAsUncaughtOnTheCurrentThread) {
  SupportRecorder recorder(dir.path());
  recorder.install_exception_hooks();
  report_failure("MainWindow::tick", std::make_exception_ptr(std::logic_error("поганий стан")));
  ASSERT_TRUE(recorded(recorder.folder(), "uncaught_exception"));
  const auto failure = events_of_kind(recorder.folder() / EVENTS_FILE, "uncaught_exception").front();
  EXPECT_FALSE(failure["thread"].get<std::string>().empty());
  EXPECT_THAT(failure["message"].get<std::string>(),
              ::testing::StartsWith("MainWindow::tick: std::logic_error: поганий стан\n"));
  EXPECT_EQ(earlier_told, std::vector<std::string>{"MainWindow::tick"});
}

TEST_F(FailureHooksTest, CloseGivesBackTheEarlierHandlers) {
  const std::terminate_handler terminate_before = std::get_terminate();
  SupportRecorder recorder(dir.path());
  recorder.install_exception_hooks();
  EXPECT_NE(std::get_terminate(), terminate_before);
  recorder.close();
  EXPECT_EQ(std::get_terminate(), terminate_before);

  report_failure("кнопка", std::make_exception_ptr(std::runtime_error("після закриття")));
  EXPECT_EQ(earlier_told, std::vector<std::string>{"кнопка"});
  for (const auto& event : recorder.remote_snapshot().events) EXPECT_NE(event["kind"], "uncaught_exception");
}

TEST_F(FailureHooksTest, AHookInstalledLaterIsLeftInPlaceAtClose) {
  SupportRecorder recorder(dir.path());
  recorder.install_exception_hooks();
  std::vector<std::string> later_told;
  set_failure_hook([&](std::string_view where, std::exception_ptr) { later_told.push_back(std::string(where)); });
  recorder.close();
  report_failure("кнопка", std::make_exception_ptr(std::runtime_error("x")));
  EXPECT_EQ(later_told, std::vector<std::string>{"кнопка"});
  EXPECT_TRUE(earlier_told.empty());
}

TEST_F(FailureHooksTest, ASecondRecordersHooksTakeOverWithoutChainingToTheFirst) {
  const std::terminate_handler terminate_before = std::get_terminate();
  SupportRecorder first(dir / "first");
  first.install_exception_hooks();
  SupportRecorder second(dir / "second");
  second.install_exception_hooks();
  report_failure("кнопка", std::make_exception_ptr(std::runtime_error("один раз")));
  ASSERT_TRUE(recorded(second.folder(), "uncaught_exception"));
  EXPECT_EQ(earlier_told, std::vector<std::string>{"кнопка"});  // told once, not once per recorder
  for (const auto& event : first.remote_snapshot().events) EXPECT_NE(event["kind"], "uncaught_exception");
  second.close();
  first.close();
  EXPECT_EQ(std::get_terminate(), terminate_before);
}

// An exception that escapes everything ends the process; its event must be on disk by then.
// A forked child cannot start threads under ThreadSanitizer, so that build leaves this out.
#if !defined(__SANITIZE_THREAD__)
// Never inlined: the test looks for its name in the trace, whatever the optimiser does.
[[noreturn, gnu::noinline]] void escape_everything() noexcept(false) { throw std::runtime_error("нікому не спіймати"); }

TEST_F(FailureHooksTest, AnExceptionThatEndsTheProcessIsWrittenByTheFailingThreadThenTheEarlierHandlerRuns) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const auto root = dir.path();
  EXPECT_DEATH(
      {
        SupportRecorder recorder(root, monotonic_clock(), std::chrono::hours(1));
        recorder.install_exception_hooks();
        recorder.event("before");
        // Once it is written the writer waits for an hour, so the failing thread finds the
        // events file free.
        if (!recorded(recorder.folder(), "before")) std::_Exit(3);
        std::thread([] { escape_everything(); }).join();
      },
      "terminate called after throwing an instance of 'std::runtime_error'");

  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(root), std::filesystem::directory_iterator()), 1);
  const auto folder = std::filesystem::directory_iterator(root)->path();
  const auto failures = events_of_kind(folder / EVENTS_FILE, "uncaught_exception");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0]["message"].get<std::string>(),
              ::testing::StartsWith("std::runtime_error: нікому не спіймати\n"));
  EXPECT_THAT(failures[0]["message"].get<std::string>(), HasSubstr("escape_everything"));  // the throw's stack
  EXPECT_EQ(events_of_kind(folder / EVENTS_FILE, "before").size(), 1u);
}
#endif

}  // namespace
}  // namespace stand::support
