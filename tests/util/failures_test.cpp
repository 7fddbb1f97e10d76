// Unhandled failures of threads and handlers reach one hook and the log, and never escape it.

#include "stand/util/failures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "helpers/log_capture.h"
#include "stand/util/platform.h"
#include "stand/util/threads.h"

namespace stand {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Owns its strings, because the hook receives only a view of the place and a pointer to the
// exception.
struct Reported {
  std::string where;
  std::string what;
};

// Installs a hook that records each std::exception it is given, so a test can compare the reports
// with the captured log.
class FailureHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_failure_hook([this](std::string_view where, std::exception_ptr error) {
      try {
        // An exception_ptr can be read only by throwing it again and catching it.
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        // The hook may run on the thread that failed while the test thread reads the list.
        std::lock_guard lock(_lock);
        reported.push_back({std::string(where), e.what()});
      }
    });
  }
  // The hook captures this fixture, so it must be removed before the fixture is destroyed.
  void TearDown() override { set_failure_hook(nullptr); }

  // Returns a copy, so the caller can inspect it after the lock is released.
  std::vector<Reported> reports() {
    std::lock_guard lock(_lock);
    return reported;
  }

  testing::LogCapture log;

 private:
  std::mutex _lock;  // guards reported
  std::vector<Reported> reported;
};

TEST_F(FailureHookTest, AReportIsLoggedAtErrorAndHandedToTheHook) {
  report_failure("MainWindow::tick", std::make_exception_ptr(std::runtime_error("зламано")));
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].where, "MainWindow::tick");
  EXPECT_EQ(reports()[0].what, "зламано");
  EXPECT_THAT(log.messages(), ElementsAre("ERROR необроблена помилка: MainWindow::tick\nstd::runtime_error: зламано"));
}

TEST_F(FailureHookTest, AnErrorEscapingANamedThreadIsReportedWithTheThreadsName) {
  NamedThread thread("load-7", [] { throw std::logic_error("тіло потоку"); });
  // The report is made on the failing thread, so it is read only after the join. The limit turns a
  // hang into a test failure.
  ASSERT_TRUE(thread.join_for(std::chrono::seconds(10)));
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].where, "потік load-7");
  EXPECT_EQ(reports()[0].what, "тіло потоку");
}

TEST_F(FailureHookTest, AHookThatFailsItselfIsLoggedAndContained) {
  // Replaces the recording hook from SetUp, so this test looks at the log alone: the original
  // failure comes first, then the hook's own.
  set_failure_hook([](std::string_view, std::exception_ptr) { throw std::runtime_error("гачок"); });
  EXPECT_NO_THROW(report_failure("кнопка", std::make_exception_ptr(std::runtime_error("перша"))));
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("гачок"));
}

// The two functions are inverses for thread names; a place that was not built from one gives
// nullopt.
TEST(FailurePlace, AThreadsPlaceGivesBackItsName) {
  EXPECT_EQ(thread_of_place(thread_place("support-recorder")), "support-recorder");
  EXPECT_EQ(thread_of_place("MainWindow::tick"), std::nullopt);
}

TEST(ThreadName, ANamedThreadKnowsItsWholeName) {
  // Written by the thread and read after the join, so it needs no lock. A name cut to 15 bytes
  // would read "support-recorde".
  std::string seen;
  // Longer than the 15 bytes the system keeps.
  NamedThread thread("support-recorder-long", [&] { seen = platform::current_thread_name(); });
  ASSERT_TRUE(thread.join_for(std::chrono::seconds(10)));
  EXPECT_EQ(seen, "support-recorder-long");
  // The test's own thread was not started through NamedThread, yet it must have a name too.
  EXPECT_FALSE(platform::current_thread_name().empty());
}

}  // namespace
}  // namespace stand
