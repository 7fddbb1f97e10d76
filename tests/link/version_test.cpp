/*
 * Checks the program's version label, with a build time, when it is dated in local time, and
 * without one.
 */
#include "stand/version.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace stand {
namespace {

TEST(Version, DevelopmentBuildSaysItIsFromSources) {
  EXPECT_EQ(version(), "0.10.6");
  EXPECT_EQ(build_label(), "0.10.6 (з вихідних текстів)");
  EXPECT_EQ(label_for(std::nullopt), "0.10.6 (з вихідних текстів)");
}

TEST(Version, PackagedBuildCarriesItsLocalBuildTime) {
  const char* old_tz = std::getenv("TZ");
  // Copied, because setenv() may overwrite the text that getenv() pointed to.
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(label_for(std::time_t{1741183620}), "0.10.6 від 05.03.2025 14:07");
  old_tz ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace stand
