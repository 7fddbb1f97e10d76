/*
 * Checks the text that module loggers write, through a LogCapture set up before anything is
 * logged. Loggers fetched under different names arrive in the same capture in the order of the
 * calls, and the capture's level holds for each of them.
 */
#include "stand/util/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers/log_capture.h"

namespace stand {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

TEST(Logging, ModuleLoggersShareOneSinkAndSpellLevelsInCapitals) {
  testing::LogCapture capture;
  logging::get("first")->debug("налагодження");
  logging::get("second")->info("звичайний");
  logging::get("first")->warn("попередження {}", 1);
  logging::get("second")->error("помилка");
  logging::get("second")->critical("крах");
  EXPECT_THAT(capture.messages(), ElementsAre("DEBUG налагодження", "INFO звичайний", "WARNING попередження 1",
                                              "ERROR помилка", "CRITICAL крах"));
  // The time differs on each run, so only its shape is matched: date, time, a comma and three
  // digits.
  EXPECT_THAT(capture.lines().front(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} DEBUG .*"));
}

TEST(Logging, InfoThresholdHidesDebugOfEveryModule) {
  testing::LogCapture capture(spdlog::level::info);
  logging::get("first")->debug("приховано");
  logging::get("late-module")->debug("теж приховано");
  logging::get("late-module")->info("видно");
  EXPECT_THAT(capture.messages(), ElementsAre("INFO видно"));
}

}  // namespace
}  // namespace stand
