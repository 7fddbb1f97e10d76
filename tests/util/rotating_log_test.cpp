/*
 * Writes through the size-limited log sink into real files and compares which lines end up under
 * which name. The tests build the sink with a path and, except for the format test, a byte limit
 * and a number of older files to keep. Those with a limit log through the fixture's bare pattern,
 * so sizes can be counted by hand. Each test flushes before it reads, as lines may still sit in a
 * buffer.
 */
#include "stand/util/rotating_log.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <fstream>
#include <sstream>

#include "helpers/file_text.h"
#include "helpers/temp_dir.h"
#include "stand/util/logging.h"

namespace stand {
namespace {

class RotatingLog : public ::testing::Test {
 protected:
  // A logger whose lines are exactly the message and a line break, so sizes are easy to count.
  std::shared_ptr<spdlog::logger> logger_on(const std::shared_ptr<logging::RotatingFileSink>& sink) {
    sink->set_pattern("%v");
    // Built directly and not entered in spdlog's registry, so several tests can use the same name.
    return std::make_shared<spdlog::logger>("rotating-test", sink);
  }

  // Declared before `file`, whose initializer uses it. GoogleTest makes a new fixture for each
  // test, so each starts with an empty folder.
  testing::TempDir dir;
  std::filesystem::path file = dir / "stand.log";
};

TEST_F(RotatingLog, AppendsAcrossRunsAndRotatesBeforeALineWouldReachTheLimit) {
  // The sink has to count these bytes from the earlier run, or the second line below would still
  // seem to fit.
  std::ofstream(file) << "earlier run\n";  // 12 bytes
  auto sink = std::make_shared<logging::RotatingFileSink>(file, 30, 3);
  auto log = logger_on(sink);
  log->info("0123456789abcdef");  // 12 + 17 = 29 < 30: stays
  log->info("x");                 // 29 + 2 = 31 >= 30: rotates first
  log->flush();
  EXPECT_EQ(testing::file_text(sink->numbered(1)), "earlier run\n0123456789abcdef\n");
  EXPECT_EQ(testing::file_text(file), "x\n");
}

TEST_F(RotatingLog, KeepsThreeOlderFilesAndDeletesTheOldest) {
  auto sink = std::make_shared<logging::RotatingFileSink>(file, 10, 3);
  auto log = logger_on(sink);
  // Each line is 8 characters and a break, 9 bytes: one fits under 10, two do not. Five lines
  // therefore make four rotations, and the last pushes "first..." out.
  for (const char* line : {"first...", "second..", "third...", "fourth..", "fifth..."}) log->info(line);
  log->flush();
  EXPECT_EQ(testing::file_text(file), "fifth...\n");
  EXPECT_EQ(testing::file_text(dir / "stand.log.1"), "fourth..\n");
  EXPECT_EQ(testing::file_text(dir / "stand.log.2"), "third...\n");
  EXPECT_EQ(testing::file_text(dir / "stand.log.3"), "second..\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "stand.log.4"));
}

TEST_F(RotatingLog, AnOversizedLineGoesIntoAnEmptyFileWithoutRotating) {
  auto sink = std::make_shared<logging::RotatingFileSink>(file, 10, 3);
  auto log = logger_on(sink);
  // 33 bytes against a limit of 10. Rotating first would not help it fit and would only set an
  // empty file aside as an older one.
  log->info("a line far longer than the limit");
  log->flush();
  EXPECT_EQ(testing::file_text(file), "a line far longer than the limit\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "stand.log.1"));
}

TEST_F(RotatingLog, ALogThatCannotMoveAsideKeepsItsLines) {
  // Folders with something in them in place of every older file: no rename can succeed.
  for (int index = 1; index <= 3; ++index) {
    std::filesystem::create_directories(dir / ("stand.log." + std::to_string(index)) / "held");
  }
  auto sink = std::make_shared<logging::RotatingFileSink>(file, 10, 3);
  auto log = logger_on(sink);
  log->info("first...");
  log->info("second..");
  log->flush();
  // 18 bytes in a file limited to 10: when rotation fails, the log outgrows its limit and no line
  // is lost.
  EXPECT_EQ(testing::file_text(file), "first...\nsecond..\n");
}

TEST_F(RotatingLog, WritesTheProgramsLineFormat) {
  auto sink = std::make_shared<logging::RotatingFileSink>(file);
  sink->set_formatter(logging::make_formatter());
  spdlog::logger log("rotating-format", sink);
  log.warn("увага");
  log.flush();
  const std::string text = testing::file_text(file);
  // "2025-03-05 14:07:09,123 WARNING увага"
  ASSERT_GE(text.size(), 24u);
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[10], ' ');
  EXPECT_EQ(text[19], ',');
  EXPECT_EQ(text.substr(23), " WARNING увага\n");
}

}  // namespace
}  // namespace stand
