// The upload line's state over time: a table of the latest flush, whether the worker is busy and
// how long ago the flush ended, on a clock the test sets; then a real sync worker stamping its
// results on a test clock.

#include "stand/upload/upload_line.h"

#include <gtest/gtest.h>

#include "helpers/eventually.h"
#include "helpers/test_clock.h"
#include "upload/sheets_fixture.h"

namespace stand {
namespace {

using namespace std::chrono_literals;
using ::stand::testing::eventually;

constexpr const char* REACHABLE = "таблиця на звʼязку; черга порожня";
constexpr const char* ALL_IN_THE_TABLE = "черга порожня; усі результати в таблиці";
constexpr const char* SILENT = "звʼязку з таблицею не було понад 2 хв; результати в локальній базі";
constexpr const char* UNREACHABLE = "таблиця недоступна; результати в локальній базі";
constexpr const char* ROW_TAKEN =
    "рядок 20 зайнятий іншими даними; очистьте рядок 20 у таблиці або виберіть для бази порожній аркуш";

const SyncResult OK{};
const SyncResult SENT{.sent = 2, .heard = true};
const SyncResult LEFT{.sent = 50, .left = 3, .heard = true};
const SyncResult OUTAGE{.left = 3, .error = "таблиця недоступна: сервер 127.0.0.1 відповів HTTP 503"};
const SyncResult IN_THE_WAY{.left = 3, .error = ROW_TAKEN, .needs_operator = true};

using std::nullopt;

struct LineRow {
  const char* name;
  std::optional<SyncResult> last;                            // absent: the first flush has not ended
  std::chrono::steady_clock::duration ago;                   // since the latest flush ended
  std::optional<std::chrono::steady_clock::duration> heard;  // since the table last answered
  bool busy;
  std::string text;
  bool needs_operator;
};

const LineRow LINE_ROWS[] = {
    {"FirstFlushUnderWay", nullopt, 0s, nullopt, true, "синхронізація", false},
    {"FirstFlushUnderWayForLong", nullopt, 10min, nullopt, true, "синхронізація", false},
    {"SheetOpenedJustNow", OK, 0s, 0s, false, REACHABLE, false},
    {"LastAnswerWithinTwoMinutes", OK, 1s, 2min, false, REACHABLE, false},
    // Flushes go on every 30 s, but with nothing to send the open sheet is not asked.
    {"LastAnswerLongerAgo", OK, 1s, 2min + 1s, false, ALL_IN_THE_TABLE, false},
    {"NeverAnswered", OK, 1s, nullopt, false, ALL_IN_THE_TABLE, false},
    {"FlushEndedLongerAgo", OK, 2min + 1s, 2min + 1s, false, SILENT, false},
    {"FlushHangingForLong", OK, 10min, 10min, true, SILENT, false},
    {"SentLongerAgo", SENT, 3min, 3min, false, SILENT, false},
    {"NextFlushUnderWay", OK, 30s, 30s, true, "синхронізація", false},
    {"SentWithNothingLeft", SENT, 1s, 1s, false, "надіслано: 2; черга порожня", false},
    {"BatchesLeft", LEFT, 1s, 1s, false, "у черзі: 3", false},
    {"OutageIsNoCaseForAPerson", OUTAGE, 1s, 1min, false, UNREACHABLE, false},
    {"OutageWhileTryingAgain", OUTAGE, 30s, 1min, true, "синхронізація", false},
    {"OutageLongerAgo", OUTAGE, 5min, nullopt, false, SILENT, false},
    {"RowInTheWaySaysWhatToDo", IN_THE_WAY, 1s, 1s, false, ROW_TAKEN, true},
    {"RowInTheWayStaysWhileTryingAgain", IN_THE_WAY, 30s, 30s, true, ROW_TAKEN, true},
    {"RowInTheWayStaysWhenOld", IN_THE_WAY, 10min, 10min, false, ROW_TAKEN, true},
};

class UploadLineRows : public ::testing::TestWithParam<LineRow> {};

TEST_P(UploadLineRows, LineAtThatMoment) {
  const LineRow& row = GetParam();
  const SteadyTime now = ::stand::testing::TestClock().now() + 1h;
  SyncReport last;
  if (row.last) last = SyncReport{.result = *row.last, .at = now - row.ago};
  if (row.heard) last.heard_at = now - *row.heard;

  const UploadLine line = upload_line(row.busy, last, now);
  EXPECT_EQ(line.text, row.text);
  EXPECT_EQ(line.needs_operator, row.needs_operator);
  EXPECT_EQ(line.tooltip, row.last ? row.last->error : "");
}

INSTANTIATE_TEST_SUITE_P(UploadLine, UploadLineRows, ::testing::ValuesIn(LINE_ROWS),
                         [](const auto& row) { return std::string(row.param.name); });

// The line with the lab database beside the worksheet, or alone: its failure after the worksheet's
// state, or the whole line; a lab database that answers says nothing beside a worksheet.
struct TwoDestinationsRow {
  const char* name;
  std::optional<SyncResult> sheet;  // absent: no worksheet configured
  SyncResult lab;
  bool busy;
  std::string text;
  std::string tooltip;
};

const std::string LAB_DOWN_REASON =
    "connection to server at \"db.lab\" (10.0.0.5), port 5432 failed: Connection refused";
const SyncResult LAB_DOWN{.left = 4, .error = "лабораторна база недоступна; " + LAB_DOWN_REASON};
const SyncResult LAB_STORAGE{.left = 1, .error = "локальне підтвердження не збережено: диск повний"};

const TwoDestinationsRow TWO_DESTINATIONS_ROWS[] = {
    {"LabAloneAnswering", nullopt, SyncResult{.heard = true}, false, "лабораторна база на звʼязку; черга порожня", ""},
    {"LabAloneSent", nullopt, SENT, false, "надіслано: 2; черга порожня", ""},
    {"LabAloneBehind", nullopt, LEFT, false, "у черзі: 3", ""},
    {"LabAloneDown", nullopt, LAB_DOWN, false, LAB_DOWN.error, LAB_DOWN.error},
    {"LabAloneFailingLocally", nullopt, LAB_STORAGE, false, "лабораторна база недоступна; " + LAB_STORAGE.error,
     LAB_STORAGE.error},
    {"BothWell", SENT, SENT, false, "надіслано: 2; черга порожня", ""},
    {"LabDownBesideAWorkingSheet", SENT, LAB_DOWN, false, "надіслано: 2; черга порожня · " + LAB_DOWN.error,
     LAB_DOWN.error},
    {"BothDown", OUTAGE, LAB_DOWN, false, std::string(UNREACHABLE) + " · " + LAB_DOWN.error,
     OUTAGE.error + "\n" + LAB_DOWN.error},
    {"LabDownBesideASheetThatNeedsAPerson", IN_THE_WAY, LAB_DOWN, false,
     std::string(ROW_TAKEN) + " · " + LAB_DOWN.error, std::string(ROW_TAKEN) + "\n" + LAB_DOWN.error},
};

class TwoDestinationsRows : public ::testing::TestWithParam<TwoDestinationsRow> {};

TEST_P(TwoDestinationsRows, LineAtThatMoment) {
  const TwoDestinationsRow& row = GetParam();
  const SteadyTime now = ::stand::testing::TestClock().now() + 1h;
  std::optional<SyncReport> sheet;
  if (row.sheet) sheet = SyncReport{.result = *row.sheet, .at = now - 1s, .heard_at = now - 1s};
  const SyncReport lab{.result = row.lab, .at = now - 1s, .heard_at = now - 1s};
  const UploadLine line = upload_line(row.busy, sheet, lab, now);
  EXPECT_EQ(line.text, row.text);
  EXPECT_EQ(line.tooltip, row.tooltip);
}

INSTANTIATE_TEST_SUITE_P(UploadLine, TwoDestinationsRows, ::testing::ValuesIn(TWO_DESTINATIONS_ROWS),
                         [](const auto& row) { return std::string(row.param.name); });

class WorkerLineTest : public ::stand::testing::SheetsFixture {
 protected:
  ::stand::testing::TestClock clock;
};

// The worker flushes only when asked (its interval is an hour), so the line ages with the clock.
// An open sheet is asked nothing while there is nothing to send: an outage shows with the next run.
TEST_F(WorkerLineTest, ReachableOnlyWhileTheLastAnswerIsRecent) {
  SyncWorker worker(std::make_shared<Syncer>(storage, std::shared_ptr<RowSink>(make_sheet())), 1h, clock.clock());
  ASSERT_TRUE(eventually([&] { return upload_line(worker).text == REACHABLE; })) << upload_line(worker).text;

  clock.advance(CONTACT_HOLDS_FOR + 1s);
  EXPECT_EQ(upload_line(worker).text, SILENT);
  worker.request();
  ASSERT_TRUE(eventually([&] { return upload_line(worker).text == ALL_IN_THE_TABLE; })) << upload_line(worker).text;

  google.fail_next(503, 100);
  finished_run();
  worker.request();
  ASSERT_TRUE(eventually([&] { return upload_line(worker).text == UNREACHABLE; })) << upload_line(worker).text;
  EXPECT_FALSE(upload_line(worker).needs_operator);

  google.fail_next(503, 0);
  worker.request();
  ASSERT_TRUE(eventually([&] { return upload_line(worker).text == "надіслано: 1; черга порожня"; }))
      << upload_line(worker).text;
}

}  // namespace
}  // namespace stand
