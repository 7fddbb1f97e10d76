/*
 * Checks a run record apart from any database: the identity drawn for it, its default values, its
 * outcome as a word and back, its calibration in words and its duration. The tests build records
 * or plain strings in place and share no state or fixture, so they can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "stand/results/run_columns.h"
#include "stand/results/storage.h"

namespace stand {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

TEST(RunRecord, SyncIdIsARandomVersion4UuidIn32LowercaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    // The pattern must match the whole string: 12 + 1 + 3 + 1 + 15 = 32 digits, with no hyphens.
    const auto id = new_sync_id();
    // version nibble 4, variant bits 10
    ASSERT_THAT(id, MatchesRegex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
    seen.insert(id);
  }
  // A repeated id would collapse in the set and leave fewer than 1000.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(RunRecord, PlainRecordDrawsNeitherATimeNorAnIdentity) {
  const stand::Run run{};
  EXPECT_EQ(run.started_at, "");
  EXPECT_EQ(run.sync_id, "");
  EXPECT_EQ(run.outcome, Outcome::RUNNING);
  EXPECT_FALSE(run.id);
  EXPECT_FALSE(run.finished());
}

TEST(RunRecord, OutcomeWordsReadBackAndNoOtherWordIsAnOutcome) {
  const std::pair<Outcome, const char*> rows[] = {{Outcome::RUNNING, "running"},
                                                  {Outcome::DONE, "done"},
                                                  {Outcome::STOPPED, "stopped"},
                                                  {Outcome::FAILED, "failed"}};
  for (const auto& [outcome, word] : rows) {
    SCOPED_TRACE(word);
    EXPECT_EQ(text(outcome), word);
    EXPECT_EQ(parse_outcome(word), outcome);
  }
  // The match is exact: a capital letter or a trailing space is enough to give no outcome, and an
  // empty word does not fall back to running.
  for (const char* word : {"", "Done", "done ", "ok"}) EXPECT_EQ(parse_outcome(word), std::nullopt) << word;
}

TEST(RunRecord, CalibrationInWordsSaysWhatWasCorrected) {
  const struct {
    const char* stored;
    const char* words;
  } rows[] = {
      {"", ""},
      {R"({"volts_gain": 1.012, "volts_offset": -0.008, "amps_gain": 0.985, "load_date": "2026-12-18", )"
       R"("wiring_mohm": 30.0, "wiring_date": "2026-12-17"})",
       "U ×1.0120 -0.0080 В, I ×0.9850 (2026-12-18); проводка 30.0 мОм (2026-12-17)"},
      {R"({"volts_gain": 1.0, "volts_offset": 0.0, "amps_gain": 1.0, "wiring_mohm": 25.0})", "проводка 25.0 мОм"},
      {R"({"volts_gain": 1.0, "volts_offset": 0.0, "amps_gain": 0.99, "wiring_mohm": 0.0})",
       "U ×1.0000 +0.0000 В, I ×0.9900"},
      // Written by no program of this stand: shown as it is rather than hidden.
      {"not json", "not json"},
      {R"({"amps_gain": "high"})", R"({"amps_gain": "high"})"},
  };
  for (const auto& row : rows) EXPECT_EQ(calibration_words(row.stored), row.words) << row.stored;
}

TEST(RunRecord, DurationRunsFromStartToFinish) {
  const stand::Run run{.serial = "SN-1", .started_at = "2024-05-01T14:03:09", .finished_at = "2024-05-01T15:04:10"};
  EXPECT_EQ(run.finished(), wall_clock::parse_local_iso("2024-05-01T15:04:10"));
  // One hour, one minute and one second: 3600 + 60 + 1.
  EXPECT_EQ(run.duration(), 3661s);
}

TEST(RunRecord, DurationOfAnUnfinishedRunRunsUntilNow) {
  const auto now = std::chrono::system_clock::now();
  const stand::Run run{.serial = "SN-1", .started_at = wall_clock::local_iso(now - 90s)};
  const auto duration = run.duration();
  // Taken after duration() has read the clock and rounded up, with a second to spare for the
  // fraction that the start's text may not hold.
  const auto upper = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now() - (now - 90s)) + 1s;
  EXPECT_GE(duration, 90s);
  EXPECT_LE(duration, upper);
}

}  // namespace
}  // namespace stand
