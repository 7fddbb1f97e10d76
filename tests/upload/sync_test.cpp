// The upload queue and its worker thread, over a real results database and either the sink in
// memory or the worksheet on a local Google. Threads are awaited on conditions with deadlines.

#include "stand/upload/sync.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <set>
#include <thread>

#include "helpers/log_capture.h"
#include "upload/sheets_fixture.h"

namespace stand {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeGoogle;
using testing::FakeSheet;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TITLE;

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = 10s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A sink whose calls wait at a gate the test opens, and then fail when told to.
class GatedSink : public RowSink {
 public:
  void write_runs(const std::vector<stand::Run>& runs) override {
    pass_gate();
    memory.write_runs(runs);
  }
  bool check() override {
    pass_gate();
    return false;
  }

  void open(bool fail = false) {
    std::lock_guard guard(_lock);
    _open = true;
    _fail = fail;
    _changed.notify_all();
  }

  MemorySink memory;

 private:
  void pass_gate() {
    std::unique_lock guard(_lock);
    _changed.wait(guard, [this] { return _open; });
    if (_fail) throw SheetsError("мережа недоступна");
  }

  std::mutex _lock;  // guards _open and _fail
  std::condition_variable _changed;
  bool _open = false;
  bool _fail = false;
};

// Writes to the worksheet and then, once, holds the database's write lock as another program
// might at that moment, so that marking the runs fails.
class LockAfterWrite : public RowSink {
 public:
  LockAfterWrite(std::unique_ptr<GoogleSheet> sheet, const std::filesystem::path& database)
      : _sheet(std::move(sheet)), _other(database, SQLite::OPEN_READWRITE) {}
  void write_runs(const std::vector<stand::Run>& runs) override {
    _sheet->write_runs(runs);
    if (!_locked) _other.exec("BEGIN IMMEDIATE");
    _locked = true;
  }
  void release() { _other.exec("ROLLBACK"); }

 private:
  std::unique_ptr<GoogleSheet> _sheet;
  SQLite::Database _other;
  bool _locked = false;
};

class SyncerTest : public testing::SheetsFixture {
 protected:
  std::shared_ptr<MemorySink> memory = std::make_shared<MemorySink>();
};

TEST_F(SyncerTest, EmptyQueueAndReachableSheetGiveAnEmptyResult) {
  const SyncResult result = Syncer(storage, std::shared_ptr<RowSink>(make_sheet())).flush();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.sent, 0);
  EXPECT_EQ(result.left, 0);
  EXPECT_FALSE(result.denied);
  EXPECT_TRUE(google.has_sheet(TITLE));  // the sheet was opened
}

TEST_F(SyncerTest, EmptyQueueAndRefusedAccessAreReportedAsDenied) {
  google.fail_next(403, 100);
  const testing::LogCapture log;
  const SyncResult result = Syncer(storage, std::shared_ptr<RowSink>(make_sheet())).flush();
  EXPECT_TRUE(result.denied);
  EXPECT_EQ(result.error,
            std::string("немає прав на таблицю: «Поділитися» → редактор для\n") + FakeGoogle::CLIENT_EMAIL);
  EXPECT_THAT(log.messages(), ElementsAre(StartsWith("WARNING таблиця не відкривається: немає прав на таблицю")));
}

// A run the worksheet cannot show as it is (a text that is not UTF-8, one with a NUL byte, a finish
// time that cannot be read) is set aside with the reason; the rest of the batch goes on.
TEST_F(SyncerTest, ARunTheWorksheetCannotShowIsSetAsideAndTheRestGo) {
  const auto runs = finished_runs(6);
  {
    SQLite::Database db(dir / "stand.db", SQLite::OPEN_READWRITE);
    db.exec(fmt::format("UPDATE runs SET operator = CAST(X'D09ED0BBFF' AS TEXT) WHERE id = {}", *runs[1].id));
    db.exec(fmt::format("UPDATE runs SET cell = CAST(X'61626300646566' AS TEXT) WHERE id = {}", *runs[2].id));
    db.exec(fmt::format("UPDATE runs SET finished_at = 'учора' WHERE id = {}", *runs[4].id));
  }
  Syncer syncer(storage, std::shared_ptr<RowSink>(make_sheet()));
  const SyncResult result = syncer.flush();
  EXPECT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.sent, 3);
  EXPECT_EQ(result.set_aside, 3);
  EXPECT_EQ(result.left, 0);
  EXPECT_EQ(result.set_aside_notice,
            fmt::format("не прийнято записів: 3, останній №{}: час завершення не читається; решта надсилається",
                        *runs[4].id));
  for (const std::size_t sent : {0, 3, 5}) EXPECT_EQ(rows_of(runs[sent].sync_id).size(), 1u);
  for (const std::size_t kept : {1, 2, 4}) EXPECT_TRUE(rows_of(runs[kept].sync_id).empty());
  const auto set_aside = storage->set_aside_runs(Destination::SHEET);
  ASSERT_EQ(set_aside.size(), 3u);
  EXPECT_EQ(set_aside[1].reason, "поле «елемент» містить нульовий байт");
  EXPECT_EQ(set_aside[2].reason, "поле «оператор» не в кодуванні UTF-8");
  EXPECT_TRUE(storage->pending_sync(10).empty());
  EXPECT_TRUE(syncer.flush().ok());  // nothing tried again
}

TEST_F(SyncerTest, BacklogDrainsOneBatchPerFlush) {
  finished_runs(120);
  Syncer syncer(storage, memory);
  const std::pair<int, int> expected[] = {{50, 70}, {50, 20}, {20, 0}, {0, 0}};
  for (const auto& [sent, left] : expected) {
    const SyncResult result = syncer.flush();
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.sent, sent);
    EXPECT_EQ(result.left, left);
  }
  EXPECT_EQ(memory->rows.size(), 120u);
}

TEST_F(SyncerTest, SinkFailureLeavesTheQueueWhereItIs) {
  finished_runs(12);
  memory->fail_times = 1;
  const testing::LogCapture log;
  const SyncResult result = Syncer(storage, memory).flush();
  EXPECT_EQ(result.sent, 0);
  EXPECT_EQ(result.left, 12);
  EXPECT_EQ(result.error, "мережа недоступна");
  EXPECT_FALSE(result.denied);
  EXPECT_EQ(storage->pending_sync().size(), 12u);
  EXPECT_THAT(log.messages(), ElementsAre("WARNING черга лишається на місці: мережа недоступна"));
}

TEST_F(SyncerTest, OnlyRunsThatReachedTheirCutoffAreEverSent) {
  const stand::Run done = finished_run(2.0, Outcome::DONE);
  const stand::Run stopped = finished_run(1.0, Outcome::STOPPED);
  const stand::Run failed = finished_run(0.5, Outcome::FAILED);
  const stand::Run running = storage->start_run(stand::Run{.serial = "SN-R"});
  Syncer syncer(storage, memory);
  EXPECT_EQ(syncer.flush().sent, 1);
  EXPECT_EQ(syncer.flush().sent, 0);
  EXPECT_THAT(memory->rows, ElementsAre(sheet_row(done)));
  for (const auto& run : {stopped, failed, running}) EXPECT_FALSE(storage->get_run(*run.id)->synced_at);
}

TEST_F(SyncerTest, FailureToMarkIsReportedAndTheNextFlushWritesNothingTwice) {
  const auto runs = finished_runs(3);
  const auto sink = std::make_shared<LockAfterWrite>(make_sheet(), dir / "stand.db");
  Syncer syncer(storage, sink);

  const SyncResult failed = syncer.flush();
  EXPECT_EQ(failed.sent, 0);
  EXPECT_EQ(failed.left, 3);
  EXPECT_THAT(failed.error, StartsWith("локальне підтвердження не збережено: базу результатів тримає інша програма"));
  EXPECT_THAT(failed.error, HasSubstr("locked"));
  EXPECT_THAT(failed.error, HasSubstr("закрийте її"));
  EXPECT_TRUE(failed.needs_operator);  // another program holds the file: waiting alone mends nothing
  EXPECT_FALSE(failed.denied);

  sink->release();
  google.reset_counts();
  const SyncResult next = syncer.flush();
  EXPECT_TRUE(next.ok()) << next.error;
  EXPECT_EQ(next.sent, 3);
  EXPECT_EQ(google.counts().values_batch_update, 0);
  for (const auto& run : runs) EXPECT_EQ(rows_of(run.sync_id).size(), 1u);
}

// A proxy or a faulty service may answer 200 to a batch that wrote nothing, or not all of it.
TEST_F(SyncerTest, BatchWhoseReplyDoesNotConfirmEveryRowIsNotMarkedAndLandsOnceLater) {
  struct Row {
    const char* name;
    nlohmann::json reply;
    bool applied;
  };
  const Row rows[] = {
      {"{} before anything was written", nlohmann::json::object(), false},
      {"{} after the rows were written", nlohmann::json::object(), true},
      {"fewer rows than sent", {{"totalUpdatedRows", 2}, {"totalUpdatedCells", 2 * SHEET_COLUMNS}}, true},
      {"rows without their cells", {{"totalUpdatedRows", 3}, {"totalUpdatedCells", 3}}, false},
  };
  Syncer syncer(storage, std::shared_ptr<RowSink>(make_sheet()));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto runs = finished_runs(3);
    google.replace_next_batch_reply(row.reply, row.applied);
    const SyncResult unconfirmed = syncer.flush();
    EXPECT_EQ(unconfirmed.sent, 0);
    EXPECT_EQ(unconfirmed.left, 3);
    EXPECT_EQ(unconfirmed.error,
              fmt::format("таблиця не підтвердила запис: оновлено рядків {} із 3, клітинок {} із {}; результати "
                          "лишаються в черзі",
                          row.reply.value("totalUpdatedRows", 0), row.reply.value("totalUpdatedCells", 0),
                          3 * SHEET_COLUMNS));
    EXPECT_EQ(storage->pending_sync().size(), 3u);

    const SyncResult next = syncer.flush();
    EXPECT_TRUE(next.ok()) << next.error;
    EXPECT_EQ(next.sent, 3);
    for (const auto& run : runs) EXPECT_EQ(rows_of(run.sync_id).size(), 1u) << run.sync_id;
  }
}

// A sink whose write fails as `failure` says.
class FailingSink : public RowSink {
 public:
  explicit FailingSink(std::function<void()> failure) : _failure(std::move(failure)) {}
  void write_runs(const std::vector<stand::Run>&) override { _failure(); }

 private:
  std::function<void()> _failure;
};

TEST_F(SyncerTest, FailuresThatWaitForAPersonAreToldApartFromOutages) {
  constexpr int SQLITE_BUSY_CODE = 5, SQLITE_READONLY_CODE = 8, SQLITE_MISUSE_CODE = 21;  // SQLite's result codes
  struct Row {
    const char* name;
    std::function<void()> failure;
    bool needs_operator;
    bool denied;
    std::string error_begins;
  };
  const Row rows[] = {
      {"outage", [] { throw SheetsError("таблиця недоступна: HTTP 503"); }, false, false,
       "таблиця недоступна: HTTP 503"},
      {"row in the way", [] { throw SheetsNeedsOperator("рядок 20 зайнятий іншими даними; очистьте"); }, true, false,
       "рядок 20 зайнятий"},
      {"access refused", [] { throw SheetsAccessError("немає прав на таблицю"); }, true, true, "немає прав на таблицю"},
      {"database held by another program", [] { throw StorageError(SQLITE_BUSY_CODE, "database is locked"); }, true,
       false, "базу результатів тримає інша програма (database is locked); закрийте її"},
      {"database read-only", [] { throw StorageError(SQLITE_READONLY_CODE, "attempt to write a readonly database"); },
       true, false, "база результатів не записується"},
      {"database closed at the end", [] { throw StorageError(SQLITE_MISUSE_CODE, "базу результатів уже закрито"); },
       false, false, "базу результатів уже закрито"},
  };
  finished_runs(2);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const SyncResult result = Syncer(storage, std::make_shared<FailingSink>(row.failure)).flush();
    EXPECT_THAT(result.error, StartsWith(row.error_begins));
    EXPECT_EQ(result.needs_operator, row.needs_operator);
    EXPECT_EQ(result.denied, row.denied);
    EXPECT_EQ(result.left, 2);
  }
}

class SyncWorkerTest : public testing::SheetsFixture {
 protected:
  std::shared_ptr<GatedSink> gated = std::make_shared<GatedSink>();
};

TEST_F(SyncWorkerTest, BusyFromConstructionUntilTheFirstFlushEndsAlsoWhenItFails) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "succeeding");
    const auto sink = std::make_shared<GatedSink>();
    SyncWorker worker(std::make_shared<Syncer>(storage, sink), 1h);
    EXPECT_TRUE(worker.busy());
    sink->open(fail);
    ASSERT_TRUE(eventually([&] { return !worker.busy(); }));
    EXPECT_EQ(worker.result().error, fail ? "мережа недоступна" : "");
  }
}

// The interval is an hour: only the request and the flushes that follow it can move the rows.
TEST_F(SyncWorkerTest, OneRequestDrainsTheWholeBacklogBatchAfterBatch) {
  gated->open();
  SyncWorker worker(std::make_shared<Syncer>(storage, gated), 1h);
  ASSERT_TRUE(eventually([&] { return !worker.busy(); }));
  finished_runs(120);
  worker.request();
  ASSERT_TRUE(eventually([&] {
    const SyncResult result = worker.result();
    return !worker.busy() && result.sent == 120 && result.left == 0;
  }));
  EXPECT_EQ(gated->memory.rows.size(), 120u);
}

TEST_F(SyncWorkerTest, AFailedFlushWaitsForTheNextTurnInsteadOfTryingAgainAtOnce) {
  gated->open(true);
  finished_runs(120);
  SyncWorker worker(std::make_shared<Syncer>(storage, gated), 1h);
  ASSERT_TRUE(eventually([&] { return !worker.busy() && !worker.result().ok(); }));
  gated->open();  // a flush now would succeed, but none is due for an hour
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(gated->memory.rows, ::testing::IsEmpty());
}

TEST_F(SyncWorkerTest, FlushesAgainAfterItsIntervalWithoutARequest) {
  gated->open();
  SyncWorker worker(std::make_shared<Syncer>(storage, gated), 20ms);
  ASSERT_TRUE(eventually([&] { return !worker.busy(); }));
  const stand::Run run = finished_run();
  ASSERT_TRUE(eventually([&] { return worker.result().sent == 1; }));
  EXPECT_TRUE(storage->get_run(*run.id)->synced_at);
}

TEST_F(SyncWorkerTest, FailureThatEscapesTheFlushBecomesTheResultAndIsLogged) {
  gated->open();
  storage->close();  // listing the queue now fails
  const testing::LogCapture log;
  SyncWorker worker(std::make_shared<Syncer>(storage, gated), 1h);
  ASSERT_TRUE(eventually([&] { return !worker.busy(); }));
  EXPECT_EQ(worker.result().error, "базу результатів уже закрито");
  EXPECT_THAT(log.messages(), ::testing::Contains(StartsWith("ERROR помилка синхронізації")));
}

TEST_F(SyncWorkerTest, CloseDuringAHangingRequestReturnsWithinItsWait) {
  finished_runs(2);
  google.hang_next();
  auto worker = std::make_unique<SyncWorker>(std::make_shared<Syncer>(storage, make_sheet()));
  ASSERT_TRUE(google.wait_until_hanging(10s));
  const auto started = std::chrono::steady_clock::now();
  worker->close();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, SyncWorker::CLOSE_WAIT - 10ms);
  EXPECT_LT(waited, SyncWorker::CLOSE_WAIT + 300ms);
  EXPECT_TRUE(worker->alive());  // the flush goes on by itself

  google.release();
  ASSERT_TRUE(eventually([&] { return !worker->alive(); }));
  EXPECT_TRUE(storage->pending_sync().empty());  // the flush under way completed
}

// Two stands started at the same moment on a worksheet that nobody has claimed yet: both read it
// before either claims it. One of them must leave it to the other, and no run may be marked
// uploaded unless its own row holds it.
TEST_F(SyncWorkerTest, TwoStandsStartedTogetherOnANewWorksheetLeaveItToOneAndMarkOnlyTheirOwnRows) {
  constexpr int ROUNDS = 20;
  constexpr int RUNS = 5;
  const std::string claim_text =
      "аркуш «Результати» уже заповнює база результатів іншого стенда; виберіть для цієї бази окремий аркуш";
  struct Stand {
    std::shared_ptr<Storage> database;
    std::vector<stand::Run> runs;
    std::unique_ptr<SyncWorker> worker;

    int marked() const {
      return static_cast<int>(std::ranges::count_if(
          runs, [&](const stand::Run& run) { return database->get_run(*run.id)->synced_at.has_value(); }));
    }
  };
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    FakeGoogle peer;
    std::array<Stand, 2> stands;
    for (std::size_t i = 0; i < stands.size(); ++i) {
      stands[i].database = std::make_shared<Storage>(dir / fmt::format("round-{}-{}.db", round, i));
      for (int r = 0; r < RUNS; ++r) stands[i].runs.push_back(finished_run_in(*stands[i].database, 1.0 + r));
    }
    peer.add_sheet(TITLE);  // there, empty, and nobody's yet
    peer.gather_next_reads(2);
    for (Stand& stand : stands) {
      const auto syncer =
          std::make_shared<Syncer>(stand.database, std::shared_ptr<RowSink>(sheet_on(peer, stand.database)));
      stand.worker = std::make_unique<SyncWorker>(syncer, 20ms);  // tries again soon, as after 30 s
    }
    const auto settled = [&](const Stand& winner, const Stand& loser) {
      return winner.marked() == RUNS && loser.worker->result().error == claim_text;
    };
    EXPECT_TRUE(eventually([&] { return settled(stands[0], stands[1]) || settled(stands[1], stands[0]); }, 20s));
    for (Stand& stand : stands) stand.worker->close();
    for (Stand& stand : stands) ASSERT_TRUE(eventually([&] { return !stand.worker->alive(); }));

    const Stand& winner = stands[0].marked() > 0 ? stands[0] : stands[1];
    const Stand& loser = &winner == &stands[0] ? stands[1] : stands[0];
    EXPECT_EQ(winner.marked(), RUNS);
    EXPECT_EQ(loser.marked(), 0);
    EXPECT_EQ(loser.worker->result().error, claim_text);
    const FakeSheet sheet = peer.sheet(TITLE);
    std::multiset<std::string> ids;
    for (std::int64_t row = 2; row <= sheet.last_used_row(); ++row) ids.insert(sheet.cell(row, ID_INDEX).dump());
    std::multiset<std::string> expected;
    for (const stand::Run& run : winner.runs) expected.insert(nlohmann::json(run.sync_id).dump());
    EXPECT_EQ(ids, expected);  // each of the winner's runs once, none of the loser's
    for (const stand::Run& run : winner.runs) {
      for (std::int64_t row = 2; row <= sheet.last_used_row(); ++row) {
        if (sheet.cell(row, ID_INDEX) != run.sync_id) continue;
        const auto texts = sheet.row_texts(row);
        EXPECT_TRUE(std::equal(texts.begin(), texts.begin() + 6, sheet_row(run).begin())) << run.sync_id;
        EXPECT_EQ(sheet.cell(row, 6), run.capacity_ah) << run.sync_id;
      }
    }
    EXPECT_THAT(sheet.metadata, ElementsAre(std::pair(std::string(CLAIM_KEY), winner.database->database_id())));
  }
}

}  // namespace
}  // namespace stand
