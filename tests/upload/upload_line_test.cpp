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
constexpr const char* SILENT = "звʼязку з таблицею не було понад 2 хв; результати в локальній базі";
constexpr const char* UNREACHABLE = "таблиця недоступна; результати в локальній базі";
constexpr const char* ROW_TAKEN =
    "рядок 20 зайнятий іншими даними; очистьте рядок 20 у таблиці або виберіть для бази порожній аркуш";

const SyncResult OK{};
const SyncResult SENT{.sent = 2};
const SyncResult LEFT{.sent = 50, .left = 3};
const SyncResult OUTAGE{.left = 3, .error = "таблиця недоступна: сервер 127.0.0.1 відповів HTTP 503"};
const SyncResult IN_THE_WAY{.left = 3, .error = ROW_TAKEN, .needs_operator = true};

struct LineRow {
  const char* name;
  std::optional<SyncResult> last;           // absent: the first flush has not ended
  std::chrono::steady_clock::duration ago;  // since the latest flush ended
  bool busy;
  std::string text;
  bool needs_operator;
};

const LineRow LINE_ROWS[] = {
    {"FirstFlushUnderWay", std::nullopt, 0s, true, "синхронізація", false},
    {"FirstFlushUnderWayForLong", std::nullopt, 10min, true, "синхронізація", false},
    {"GoodFlushJustNow", OK, 0s, false, REACHABLE, false},
    {"GoodFlushWithinTwoMinutes", OK, 2min, false, REACHABLE, false},
    {"GoodFlushLongerAgo", OK, 2min + 1s, false, SILENT, false},
    {"GoodFlushLongerAgoAndOneHangingSince", OK, 10min, true, SILENT, false},
    {"SentLongerAgo", SENT, 3min, false, SILENT, false},
    {"NextFlushUnderWay", OK, 30s, true, "синхронізація", false},
    {"SentWithNothingLeft", SENT, 1s, false, "надіслано: 2; черга порожня", false},
    {"BatchesLeft", LEFT, 1s, false, "у черзі: 3", false},
    {"OutageIsNoCaseForAPerson", OUTAGE, 1s, false, UNREACHABLE, false},
    {"OutageWhileTryingAgain", OUTAGE, 30s, true, "синхронізація", false},
    {"OutageLongerAgo", OUTAGE, 5min, false, SILENT, false},
    {"RowInTheWaySaysWhatToDo", IN_THE_WAY, 1s, false, ROW_TAKEN, true},
    {"RowInTheWayStaysWhileTryingAgain", IN_THE_WAY, 30s, true, ROW_TAKEN, true},
    {"RowInTheWayStaysWhenOld", IN_THE_WAY, 10min, false, ROW_TAKEN, true},
};

class UploadLineRows : public ::testing::TestWithParam<LineRow> {};

TEST_P(UploadLineRows, LineAtThatMoment) {
  const LineRow& row = GetParam();
  ::stand::testing::TestClock clock;
  SyncReport last;
  if (row.last) last = SyncReport{.result = *row.last, .at = clock.now()};
  clock.advance(row.ago);

  const UploadLine line = upload_line(row.busy, last, clock.now());
  EXPECT_EQ(line.text, row.text);
  EXPECT_EQ(line.needs_operator, row.needs_operator);
  EXPECT_EQ(line.tooltip, row.last ? row.last->error : "");
}

INSTANTIATE_TEST_SUITE_P(UploadLine, UploadLineRows, ::testing::ValuesIn(LINE_ROWS),
                         [](const auto& row) { return std::string(row.param.name); });

class WorkerLineTest : public ::stand::testing::SheetsFixture {
 protected:
  ::stand::testing::TestClock clock;
};

// The worker flushes only when asked (its interval is an hour), so the line ages with the clock.
TEST_F(WorkerLineTest, ReachableOnlyWhileTheLatestGoodFlushIsRecent) {
  SyncWorker worker(std::make_shared<Syncer>(storage, std::shared_ptr<RowSink>(make_sheet())), 1h, clock.clock());
  ASSERT_TRUE(eventually([&] { return upload_line(worker).text == REACHABLE; })) << upload_line(worker).text;

  clock.advance(CONTACT_HOLDS_FOR + 1s);
  EXPECT_EQ(upload_line(worker).text, SILENT);

  google.fail_next(503, 100);
  worker.request();
  ASSERT_TRUE(eventually([&] { return upload_line(worker).text == UNREACHABLE; })) << upload_line(worker).text;
  EXPECT_FALSE(upload_line(worker).needs_operator);

  google.fail_next(503, 0);
  worker.request();
  ASSERT_TRUE(eventually([&] { return upload_line(worker).text == REACHABLE; })) << upload_line(worker).text;
}

}  // namespace
}  // namespace stand
