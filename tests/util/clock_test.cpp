/*
 * Checks the conversions between clock times and the ISO texts that are stored and shown.
 * parse_local_iso and local_iso work in the process's time zone to the whole second, while utc_iso
 * ignores the zone and keeps milliseconds. parse_local_iso throws on a text it cannot read,
 * whereas operator_time and with_offset return it unchanged. Where an expected offset depends on
 * the zone, the test sets one for its scope.
 */
#include "stand/util/clock.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "helpers/scoped_variable.h"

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
  // Rounding to the nearest second would give 14:03:10 here.
  EXPECT_EQ(wall_clock::local_iso(whole + 999ms), "2024-05-01T14:03:09");
  EXPECT_EQ(wall_clock::parse_local_iso("2024-05-01T14:03:10") - whole, 1s);
}

TEST(WallClock, NowIsTheCurrentSecond) {
  // The text carries whole seconds only: at 12:00:00.7 it reads back as 12:00:00, which would be
  // earlier than an unfloored start.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto now = wall_clock::parse_local_iso(wall_clock::local_iso_now());
  const auto after = std::chrono::system_clock::now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(WallClock, UtcTextHasMillisecondsAndTheZeroOffset) {
  using namespace std::chrono;
  const struct {
    // sys_days counts days in UTC, so adding into_day gives a clock time without consulting the
    // time zone.
    sys_days day;
    milliseconds into_day;
    const char* text;
  } rows[] = {
      {2024y / May / 1, 11h + 3min + 9s + 123ms, "2024-05-01T11:03:09.123+00:00"},
      {2024y / February / 29, 0ms, "2024-02-29T00:00:00.000+00:00"},
      {1999y / December / 31, 23h + 59min + 59s + 999ms, "1999-12-31T23:59:59.999+00:00"},
      {1960y / January / 2, 5ms, "1960-01-02T00:00:00.005+00:00"},  // before the epoch
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Before the epoch the count is negative, so dropping the microseconds takes a floor: cutting
    // towards zero would turn 5.999 ms into .006 in the 1960 row.
    EXPECT_EQ(wall_clock::utc_iso(row.day + row.into_day), row.text);
    // Parts of a millisecond are dropped, never rounded up into the next one.
    EXPECT_EQ(wall_clock::utc_iso(row.day + row.into_day + 999us), row.text);
  }
}

TEST(WallClock, RefusesTextsOfAnotherShape) {
  // Some of these have the wrong shape, others the right shape but an impossible value, such as 30
  // February, month 13, hour 24 or minute 60.
  for (const char* text :
       {"", "2024-05-01", "2024-05-01 14:03:09", "2024-5-01T14:03:09", "2024-05-01T14:03:09Z", "2024-05-01T14:03:09.5",
        "2024-05-01T14:03:09+02:00", "2024-02-30T00:00:00", "2024-13-01T00:00:00", "2024-05-01T24:00:00",
        "2024-05-01T14:60:00", "2024-05-0xT14:03:09"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(wall_clock::parse_local_iso(text), std::invalid_argument);
  }
}

TEST(WallClock, StoredTimesForTheOperatorAndForFiles) {
  // Fixes the offsets expected below, +02:00 in December and +03:00 in July, whatever zone the
  // machine uses.
  const testing::ScopedTimeZone kyiv(testing::KYIV_TIME);
  const struct {
    const char* stored;
    const char* shown;
    const char* with_offset;
  } rows[] = {
      {"2026-12-16T00:05:42", "16.12.2026 00:05:42", "2026-12-16T00:05:42+02:00"},
      {"2026-07-01T23:59:59", "01.07.2026 23:59:59", "2026-07-01T23:59:59+03:00"},  // summer time
      {"", "", ""},
      {"2026-12-16 00:05:42", "2026-12-16 00:05:42", "2026-12-16 00:05:42"},  // not ours: kept
      {"2026-02-30T00:00:00", "2026-02-30T00:00:00", "2026-02-30T00:00:00"},  // no such day: kept
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    EXPECT_EQ(wall_clock::operator_time(row.stored), row.shown);
    EXPECT_EQ(wall_clock::with_offset(row.stored), row.with_offset);
  }
  // In this notation a positive number lies west of Greenwich, so 4:30 becomes -04:30. The stored
  // digits stay the same; only the offset after them follows the zone.
  const testing::ScopedTimeZone west_of_utc("VET4:30");
  EXPECT_EQ(wall_clock::with_offset("2026-12-16T00:05:42"), "2026-12-16T00:05:42-04:30");
}

}  // namespace
}  // namespace stand
