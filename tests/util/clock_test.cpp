#include "stand/util/clock.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace stand {
namespace {

using namespace std::chrono_literals;

// Times away from any summer-time change, so the table holds in every time zone.
TEST(WallClock, LocalIsoTextReadsBackToTheSameText) {
  for (const char* text :
       {"2024-05-01T14:03:09", "2024-02-29T00:00:00", "1999-12-31T23:59:59", "2030-07-15T08:30:00"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(wall_clock::local_iso(wall_clock::parse_local_iso(text)), text);
  }
}

TEST(WallClock, FractionsOfASecondAreDropped) {
  const auto whole = wall_clock::parse_local_iso("2024-05-01T14:03:09");
  EXPECT_EQ(wall_clock::local_iso(whole + 999ms), "2024-05-01T14:03:09");
  EXPECT_EQ(wall_clock::parse_local_iso("2024-05-01T14:03:10") - whole, 1s);
}

TEST(WallClock, NowIsTheCurrentSecond) {
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto now = wall_clock::parse_local_iso(wall_clock::local_iso_now());
  const auto after = std::chrono::system_clock::now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(WallClock, RefusesTextsOfAnotherShape) {
  for (const char* text :
       {"", "2024-05-01", "2024-05-01 14:03:09", "2024-5-01T14:03:09", "2024-05-01T14:03:09Z", "2024-05-01T14:03:09.5",
        "2024-05-01T14:03:09+02:00", "2024-02-30T00:00:00", "2024-13-01T00:00:00", "2024-05-01T24:00:00",
        "2024-05-01T14:60:00", "2024-05-0xT14:03:09"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(wall_clock::parse_local_iso(text), std::invalid_argument);
  }
}

}  // namespace
}  // namespace stand
