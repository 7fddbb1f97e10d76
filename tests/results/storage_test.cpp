// The operations of the results database on a real file.

#include "stand/results/storage.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "helpers/run_ids.h"
#include "helpers/temp_dir.h"

namespace stand {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::ids_of;
using ::testing::MatchesRegex;
using ::testing::Property;
using ::testing::StartsWith;
using ::testing::Throws;
using ::testing::ThrowsMessage;

// A StorageError carrying SQLite's result code `code`.
auto raises_storage_error(int code) {
  // Both properties must hold: an error with the right code that also reports busy does not match.
  return Throws<StorageError>(AllOf(Property(&StorageError::code, code), Property(&StorageError::busy, false)));
}

// The stamp that an operation wrote must be a second between the two moments around the call.
void expect_stamp_between(const std::optional<std::string>& stamp, wall_clock::Time before, wall_clock::Time after) {
  // ASSERT_TRUE leaves only this helper when the stamp is absent, which keeps the dereference
  // below from running; the calling test goes on.
  ASSERT_TRUE(stamp);
  const auto at = wall_clock::parse_local_iso(*stamp);
  // The stamp has whole seconds, so the lower bound is floored too: a call made at 10.7 s may
  // write 10, which is below 10.7 but not below 10. The upper bound needs no rounding, since
  // cutting off a fraction never moves a stamp later.
  EXPECT_GE(at, std::chrono::floor<std::chrono::seconds>(before)) << *stamp;
  EXPECT_LE(at, after) << *stamp;
}

// GoogleTest builds a new fixture for each test, so every test starts on an empty database.
// Several tests rely on that and name ids 1, 2, 3 and so on without asking for them.
class StorageTest : public ::testing::Test {
 protected:
  // Leaves every field but the serial at its default and gives back the id that start_run filled
  // in.
  std::int64_t start(const std::string& serial = "SN-1") { return *storage.start_run(stand::Run{.serial = serial}).id; }

  // What the file holds, read through a connection of its own.
  std::string stored_word(std::int64_t run_id) {
    // A second connection sees only what has been committed, so a word read here has reached the
    // database and is not just pending inside the storage's own transaction.
    SQLite::Database db(file);
    return db.execAndGet("SELECT outcome FROM runs WHERE id = " + std::to_string(run_id)).getString();
  }
  // The table name is joined into the text because SQL parameters can stand for values only, not
  // for names. Callers pass literals.
  int count(const char* table) {
    SQLite::Database db(file);
    return db.execAndGet(std::string("SELECT COUNT(*) FROM ") + table).getInt();
  }

  // The order of these three members matters: file is built from dir and storage from file.
  // Destruction runs backwards, so the storage goes before the directory that holds its file.
  testing::TempDir dir;
  std::filesystem::path file = dir / "stand.db";
  Storage storage{file};
};

TEST_F(StorageTest, StartRunStoresTheRecordAsRunningWhateverItSays) {
  // The outcome, finish time, capacity and upload stamp given here are ones that start_run must
  // not take over; the remaining fields must come back as written.
  const stand::Run given{.serial = "SN-7",
                         .stand = "2",
                         .position = 3,
                         .operator_ = "Олена",
                         .started_at = "2024-05-01T14:03:09",
                         .finished_at = "2024-05-01T15:00:00",
                         .current_a = 1.5,
                         .cutoff_v = 2.75,
                         .capacity_ah = 9.0,
                         .outcome = Outcome::DONE,
                         .note = "нотатка",
                         .synced_at = "2024-05-01T15:00:01",
                         .sync_id = new_sync_id()};
  // The returned record differs from the given one where start_run decides: it gains an id and its
  // outcome becomes RUNNING. A start time and a sync_id already present are kept, not made anew.
  const stand::Run returned = storage.start_run(given);
  ASSERT_TRUE(returned.id);
  EXPECT_EQ(returned.outcome, Outcome::RUNNING);
  EXPECT_EQ(returned.started_at, given.started_at);
  EXPECT_EQ(returned.sync_id, given.sync_id);

  const auto stored = storage.get_run(*returned.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, returned.id);
  EXPECT_EQ(stored->serial, "SN-7");
  EXPECT_EQ(stored->stand, "2");
  EXPECT_EQ(stored->position, 3);
  EXPECT_EQ(stored->operator_, "Олена");
  EXPECT_EQ(stored->started_at, "2024-05-01T14:03:09");
  EXPECT_EQ(stored->current_a, 1.5);
  EXPECT_EQ(stored->cutoff_v, 2.75);
  EXPECT_EQ(stored->note, "нотатка");
  EXPECT_EQ(stored->sync_id, given.sync_id);
  // what only finishing and uploading may write keeps its default
  EXPECT_EQ(stored->outcome, Outcome::RUNNING);
  EXPECT_EQ(stored->finished_at, std::nullopt);
  EXPECT_EQ(stored->synced_at, std::nullopt);
  // The given record said 9.0, so a zero here shows that the value was dropped on the way in.
  EXPECT_EQ(stored->capacity_ah, 0.0);
  EXPECT_EQ(stored->energy_wh, 0.0);
  EXPECT_EQ(stored->last_volts, 0.0);
}

TEST_F(StorageTest, ANewRecordStartsNowWithAnIdentityOfItsOwn) {
  const auto before = std::chrono::system_clock::now();
  const stand::Run first = storage.start_run(stand::Run{.serial = "SN-1"});
  // The same serial is used twice, so the two identities cannot be told apart by anything derived
  // from it.
  const stand::Run second = storage.start_run(stand::Run{.serial = "SN-1"});
  const auto after = std::chrono::system_clock::now();
  expect_stamp_between(first.started_at, before, after);
  EXPECT_THAT(first.sync_id, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(first.sync_id, second.sync_id);
  // The record in the file must carry the very stamp and identity that the caller was handed, not
  // a second pair generated for the insert.
  const auto stored = storage.get_run(*first.id).value();
  EXPECT_EQ(stored.started_at, first.started_at);
  EXPECT_EQ(stored.sync_id, first.sync_id);
}

TEST_F(StorageTest, ASecondRunCannotTakeAnIdentityAlreadyStored) {
  const auto first = storage.start_run(stand::Run{.serial = "SN-1"});
  // The serials differ, so the repeated sync_id is the only thing the two runs can collide on.
  EXPECT_THAT([&] { storage.start_run(stand::Run{.serial = "SN-2", .sync_id = first.sync_id}); },
              raises_storage_error(SQLITE_CONSTRAINT_UNIQUE));
  // The refused insert must leave no row behind; only the first run is listed.
  EXPECT_EQ(storage.recent_runs().size(), 1u);
}

TEST_F(StorageTest, IdsRise) {
  const auto first = start();
  const auto second = start();
  // Other tests here treat a higher id as a newer run, which holds only while ids rise strictly.
  EXPECT_GT(second, first);
}

TEST_F(StorageTest, FinishRunWritesTheResultAndStampsTheTime) {
  // The note is set at the start so that its replacement can be seen; the cell, the expected
  // capacity and the time scale are set because finishing must leave them alone.
  const auto id =
      storage
          .start_run(stand::Run{
              .serial = "SN-1", .note = "на старті", .cell = "CELL-7", .expected_ah = 2.5, .time_scale = 120})
          .id.value();
  const auto before = std::chrono::system_clock::now();
  storage.finish_run(id, {.capacity_ah = 2.875,
                          .energy_wh = 10.5,
                          .last_volts = 2.79,
                          .outcome = Outcome::STOPPED,
                          .note = "зупинено",
                          .ir_mohm = 35.2,
                          .ir_end_mohm = 41.0,
                          .grade = "B"});
  const auto after = std::chrono::system_clock::now();
  const auto run = storage.get_run(id).value();
  // SQLite keeps floating-point values as 8-byte doubles, so even 2.79 returns bit for bit and
  // exact comparison is enough.
  EXPECT_EQ(run.capacity_ah, 2.875);
  EXPECT_EQ(run.energy_wh, 10.5);
  EXPECT_EQ(run.last_volts, 2.79);
  EXPECT_EQ(run.outcome, Outcome::STOPPED);
  EXPECT_EQ(run.note, "зупинено");
  // finish_run was not given these start values, so they must survive the update unchanged.
  EXPECT_EQ(run.cell, "CELL-7");
  EXPECT_EQ(run.expected_ah, 2.5);
  EXPECT_EQ(run.time_scale, 120.0);
  EXPECT_TRUE(run.simulated());
  EXPECT_EQ(run.ir_mohm, 35.2);
  EXPECT_EQ(run.ir_end_mohm, 41.0);
  EXPECT_EQ(run.grade, "B");
  expect_stamp_between(run.finished_at, before, after);

  // Fields left out are written as their defaults, not skipped: the note becomes empty, the grade
  // too, and the resistance of 35.2 turns into no value. Nothing of the first result may linger.
  storage.finish_run(id, {.capacity_ah = 3.0, .energy_wh = 11.0, .last_volts = 2.7});  // overwrites; done by default
  const auto again = storage.get_run(id).value();
  EXPECT_EQ(again.outcome, Outcome::DONE);
  EXPECT_EQ(again.note, "");
  EXPECT_EQ(again.capacity_ah, 3.0);
  EXPECT_EQ(again.ir_mohm, std::nullopt);  // a step without a valid reading
  EXPECT_EQ(again.grade, "");
}

TEST_F(StorageTest, FinishingAnUnknownIdChangesNothing) {
  start();
  const auto before = storage.recent_runs();
  // An UPDATE that matches no row is not an error in SQLite, so the call returns quietly. The
  // result's default outcome is DONE, so a row touched by mistake would stop being RUNNING and
  // fail the comparison below.
  EXPECT_NO_THROW(storage.finish_run(999, {.capacity_ah = 1.0, .energy_wh = 2.0, .last_volts = 3.0}));
  const auto after = storage.recent_runs();
  // Must be an ASSERT: the lines after it index the first element.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].outcome, before[0].outcome);
  EXPECT_EQ(after[0].finished_at, std::nullopt);
}

// An unknown id gives an empty optional, not an exception, so callers have to test the result
// before using it.
TEST_F(StorageTest, GetRunOfAnUnknownIdIsAbsent) { EXPECT_EQ(storage.get_run(42), std::nullopt); }

TEST_F(StorageTest, AddSampleStoresAStampedRow) {
  const auto id = start();
  const auto before = std::chrono::system_clock::now();
  storage.add_sample(id, {.volts = 3.61, .amps = 1.0, .ah = 0.25, .wh = 0.9});
  const auto after = std::chrono::system_clock::now();
  SQLite::Database db(file);
  // The row is read with plain SQL to check the columns themselves. Column indexes below follow
  // the order of this SELECT list, and no WHERE is needed because the test adds a single sample.
  SQLite::Statement row(db, "SELECT run_id, at, volts, amps, ah, wh FROM samples");
  ASSERT_TRUE(row.executeStep());
  EXPECT_EQ(row.getColumn(0).getInt64(), id);
  expect_stamp_between(row.getColumn(1).getString(), before, after);
  EXPECT_EQ(row.getColumn(2).getDouble(), 3.61);
  EXPECT_EQ(row.getColumn(3).getDouble(), 1.0);
  EXPECT_EQ(row.getColumn(4).getDouble(), 0.25);
  EXPECT_EQ(row.getColumn(5).getDouble(), 0.9);
}

TEST_F(StorageTest, RecentRunsNewestFirstUpToTheLimit) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(start());
  // Five quick starts can share one second, so the start time alone could not settle the order;
  // the expected one is that of falling ids. With a limit of 3 the fifth, fourth and third remain.
  EXPECT_THAT(ids_of(storage.recent_runs(3)), ElementsAre(ids[4], ids[3], ids[2]));
  EXPECT_EQ(storage.recent_runs().size(), 5u);
}

TEST_F(StorageTest, PendingSyncHoldsOnlyFinishedDoneUnmarkedRunsOldestFirst) {
  // Each run other than the three done ones misses the queue for a reason of its own: still
  // running, stopped, failed, already marked, or done without a finish time.
  const auto done_first = start();
  const auto running = start();
  const auto stopped = start();
  const auto failed = start();
  const auto marked = start();
  const auto done_unfinished = start();
  const auto done_second = start();
  const auto done_third = start();
  storage.finish_run(done_first, {});
  storage.finish_run(stopped, {.outcome = Outcome::STOPPED});
  storage.finish_run(failed, {.outcome = Outcome::FAILED});
  // This run is finished and done like the queued ones, so the mark on the next line is the only
  // thing that can keep it out.
  storage.finish_run(marked, {});
  storage.mark_synced({marked});
  storage.finish_run(done_third, {});
  storage.finish_run(done_second, {});  // finished later, yet older
  {
    // finish_run writes the outcome and the finish time together, so a done run without a finish
    // time can only be made by SQL. The block closes this connection before the storage is asked
    // again.
    SQLite::Database db(file, SQLite::OPEN_READWRITE);
    db.exec("UPDATE runs SET outcome = 'done' WHERE id = " + std::to_string(done_unfinished));
  }
  (void)running;
  EXPECT_THAT(ids_of(storage.pending_sync()), ElementsAre(done_first, done_second, done_third));
  // The limit cuts from the newest end: the two oldest stay, so a backlog is taken in order of
  // age.
  EXPECT_THAT(ids_of(storage.pending_sync(2)), ElementsAre(done_first, done_second));
}

TEST_F(StorageTest, MarkSyncedStampsEveryGivenIdAndNothingElse) {
  for (int i = 0; i < 6; ++i) start();
  const auto before = std::chrono::system_clock::now();
  // The ids 3 and 5 are not neighbours, so an update over a range from the lowest to the highest
  // would wrongly stamp 4 and be caught below.
  storage.mark_synced(std::vector<std::int64_t>{3, 5});
  const auto after = std::chrono::system_clock::now();
  for (std::int64_t id = 1; id <= 6; ++id) {
    SCOPED_TRACE(id);
    const auto run = storage.get_run(id).value();
    if (id == 3 || id == 5)
      expect_stamp_between(run.synced_at, before, after);
    else
      EXPECT_EQ(run.synced_at, std::nullopt);
  }
}

// The worksheet and the lab database confirm runs on their own: a mark of one leaves the run in
// the other's queue.
TEST_F(StorageTest, EachDestinationHasAQueueAndAMarkOfItsOwn) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(start());
    storage.finish_run(ids.back(), {});
  }
  // Together the two calls cover each case: the first run is marked for the sheet only, the second
  // for both, the third for the lab only, the fourth for neither.
  storage.mark_synced({ids[0], ids[1]}, Destination::SHEET);
  storage.mark_synced({ids[1], ids[2]}, Destination::LAB);
  // A queue drops just the runs marked for its own destination, so the third run still waits for
  // the sheet although the lab has it.
  EXPECT_THAT(ids_of(storage.pending_sync(10, Destination::SHEET)), ElementsAre(ids[2], ids[3]));
  EXPECT_THAT(ids_of(storage.pending_sync(10, Destination::LAB)), ElementsAre(ids[0], ids[3]));
  const stand::Run both = storage.get_run(ids[1]).value();
  EXPECT_TRUE(both.synced_at && both.lab_synced_at);
  const stand::Run lab_only = storage.get_run(ids[2]).value();
  // A mark for LAB writes lab_synced_at and must leave synced_at, the stamp of SHEET, empty.
  EXPECT_EQ(lab_only.synced_at, std::nullopt);
  EXPECT_TRUE(lab_only.lab_synced_at);
}

TEST_F(StorageTest, MarkSyncedOfNoIdsWritesNothing) {
  start();
  SQLite::Database db(file);
  // data_version changes when another connection commits, and its values compare only within one
  // connection. Both readings therefore have to come from this same db object.
  const auto version = db.execAndGet("PRAGMA data_version").getInt();
  storage.mark_synced(std::vector<std::int64_t>{});
  EXPECT_EQ(db.execAndGet("PRAGMA data_version").getInt(), version);  // no commit by any other connection
  EXPECT_EQ(storage.get_run(1)->synced_at, std::nullopt);
}

TEST_F(StorageTest, DatabaseErrorRollsBackTheWholeMarkAndLeavesNoTransactionOpen) {
  for (int i = 0; i < 5; ++i) start();
  {
    SQLite::Database db(file, SQLite::OPEN_READWRITE);
    // The trigger lets the update of run 3 through and refuses that of run 5. RAISE(ABORT) undoes
    // only the statement it interrupts, so if the rows are updated by separate statements, taking
    // back the mark on run 3 needs a rollback of the transaction.
    db.exec(
        "CREATE TRIGGER refuse_five BEFORE UPDATE OF synced_at ON runs WHEN NEW.id = 5 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  EXPECT_THAT([&] { storage.mark_synced({3, 5}); }, raises_storage_error(SQLITE_CONSTRAINT_TRIGGER));
  EXPECT_EQ(storage.get_run(3)->synced_at, std::nullopt);
  storage.mark_synced({2});  // would fail to begin inside a transaction left open
  storage.close();
  // Reading through a new Storage shows the state that was committed to the file: run 3 unmarked,
  // run 2 marked.
  Storage reopened(file);
  EXPECT_EQ(reopened.get_run(3)->synced_at, std::nullopt);
  EXPECT_TRUE(reopened.get_run(2)->synced_at);
}

TEST_F(StorageTest, ReservationsFollowTheRules) {
  // Each expected row depends on the reservations before it, so the table cannot be reordered. A
  // new run gets the largest of its first free row, one past the highest reserved row of that
  // destination, and 2. After run-c takes 10, run-d asks from 4 and gets max(4, 11) = 11, then
  // run-e asks from 1 and gets 12.
  struct Row {
    const char* name;
    const char* destination;
    const char* sync_id;
    std::int64_t first_free;
    std::int64_t row;
  };
  // one after another, on one database
  const Row rows[] = {
      {"first run takes the first free row", "sheet/1", "run-a", 2, 2},
      {"second run with the same first free takes the next", "sheet/1", "run-b", 2, 3},
      {"first free beyond the reserved rows wins", "sheet/1", "run-c", 10, 10},
      {"first free below the reserved rows is passed over", "sheet/1", "run-d", 4, 11},
      {"a reserved run keeps its row whatever first free says", "sheet/1", "run-a", 50, 2},
      {"row 1 is the header and never reserved", "sheet/1", "run-e", 1, 12},
      {"another destination numbers its rows on its own", "sheet/2", "run-a", 2, 2},
      {"and from 2 even when told less", "sheet/3", "run-x", 0, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(storage.reserve_sheet_row(row.destination, row.sync_id, row.first_free), row.row);
  }
  storage.close();
  Storage reopened(file);  // reservations are durable
  // Asking from 2 while the answer is 10 shows that the row comes from the stored reservation, not
  // from the argument.
  EXPECT_EQ(reopened.reserve_sheet_row("sheet/1", "run-c", 2), 10);
}

TEST_F(StorageTest, RecoverInterruptedClosesTheSerialsRunningRunsFromTheirNewestSample) {
  const auto with_samples = start("SN-A");
  const auto without_samples = start("SN-A");
  const auto finished = start("SN-A");
  const auto other_serial = start("SN-B");
  // Same serial, but already done: recovery must pass it over and keep its result.
  storage.finish_run(finished, {.capacity_ah = 2.0, .energy_wh = 7.0, .last_volts = 2.8});
  storage.add_sample(with_samples, {.volts = 3.9, .amps = 1.0, .ah = 0.10, .wh = 0.39});
  storage.add_sample(other_serial, {.volts = 3.5, .amps = 1.0, .ah = 0.50, .wh = 1.80});
  // Both samples of this run may carry the same second, so the later insert decides. Its 0.60 Ah
  // is taken as it stands, a running total, and not added to the earlier 0.10.
  storage.add_sample(with_samples, {.volts = 3.7, .amps = 1.0, .ah = 0.60, .wh = 2.25});  // the newest, by id
  const auto before = std::chrono::system_clock::now();

  // The return value counts the runs closed: the two of SN-A still running, not the finished one
  // nor that of SN-B.
  EXPECT_EQ(storage.recover_interrupted("SN-A"), 2);

  const auto after = std::chrono::system_clock::now();
  const auto a = storage.get_run(with_samples).value();
  EXPECT_EQ(a.outcome, Outcome::FAILED);
  EXPECT_EQ(a.note, INTERRUPTED_NOTE);
  // The text is spelled out beside the constant so that a change to the constant's wording fails
  // here.
  EXPECT_EQ(a.note, "програму було перервано; неповний тест, повторіть вимірювання");
  EXPECT_EQ(a.capacity_ah, 0.60);
  EXPECT_EQ(a.energy_wh, 2.25);
  EXPECT_EQ(a.last_volts, 3.7);
  expect_stamp_between(a.finished_at, before, after);
  const auto b = storage.get_run(without_samples).value();
  EXPECT_EQ(b.outcome, Outcome::FAILED);
  EXPECT_EQ(b.note, INTERRUPTED_NOTE);
  // With no sample to take figures from, the run is still closed, with zeros for its results.
  EXPECT_EQ(b.capacity_ah, 0.0);
  EXPECT_EQ(b.energy_wh, 0.0);
  EXPECT_EQ(b.last_volts, 0.0);
  EXPECT_EQ(storage.get_run(finished)->outcome, Outcome::DONE);
  EXPECT_EQ(storage.get_run(other_serial)->outcome, Outcome::RUNNING);
  // The closed runs are no longer running, so a repeated recovery finds nothing and is harmless.
  EXPECT_EQ(storage.recover_interrupted("SN-A"), 0);
}

TEST_F(StorageTest, EveryOperationAfterCloseRaisesADatabaseError) {
  const auto id = start();
  storage.close();
  // The lambdas hold references and run only in the loop below, after close. Marking no ids is
  // listed as well: it writes nothing on an open storage, yet must still raise on a closed one.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"start_run", [&] { storage.start_run(stand::Run{.serial = "SN-1"}); }},
      {"finish_run", [&] { storage.finish_run(id, {}); }},
      {"add_sample", [&] { storage.add_sample(id, {}); }},
      {"get_run", [&] { storage.get_run(id); }},
      {"recent_runs", [&] { storage.recent_runs(); }},
      {"pending_sync", [&] { storage.pending_sync(); }},
      {"mark_synced", [&] { storage.mark_synced({id}); }},
      {"mark_synced of none", [&] { storage.mark_synced(std::vector<std::int64_t>{}); }},
      {"reserve_sheet_row", [&] { storage.reserve_sheet_row("sheet/1", "run-a", 2); }},
      {"recover_interrupted", [&] { storage.recover_interrupted("SN-1"); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    EXPECT_THAT(operation, raises_storage_error(SQLITE_MISUSE));
  }
  // Closing twice is allowed, unlike every operation in the table.
  EXPECT_NO_THROW(storage.close());
}

TEST_F(StorageTest, OutcomesAreStoredAsTheirWordsAndReadBack) {
  // RUNNING is missing here because it is checked first, before any finish_run replaces it.
  const std::pair<Outcome, const char*> rows[] = {
      {Outcome::DONE, "done"}, {Outcome::STOPPED, "stopped"}, {Outcome::FAILED, "failed"}};
  const auto id = start();
  EXPECT_EQ(stored_word(id), "running");
  EXPECT_EQ(storage.get_run(id)->outcome, Outcome::RUNNING);
  for (const auto& [outcome, word] : rows) {
    SCOPED_TRACE(word);
    storage.finish_run(id, {.outcome = outcome});
    // The word is read from the file and the outcome through the storage, so both directions of
    // the mapping are checked; an error made alike in both would pass the second check alone.
    EXPECT_EQ(stored_word(id), word);
    EXPECT_EQ(storage.get_run(id)->outcome, outcome);
  }
}

TEST_F(StorageTest, AnOutcomeWordOfNoKnownOutcomeIsADatabaseErrorNamingTheRun) {
  start();
  const auto id = start();
  {
    SQLite::Database db(file, SQLite::OPEN_READWRITE);
    // No Outcome stands for this word, so it has to be written past the storage.
    db.exec("UPDATE runs SET outcome = 'paused' WHERE id = " + std::to_string(id));
  }
  const auto names_the_run = ThrowsMessage<StorageError>(AllOf(HasSubstr("\"paused\""), HasSubstr(std::to_string(id))));
  EXPECT_THAT([&] { storage.get_run(id); }, names_the_run);
  // One unreadable row fails the whole listing; it is not skipped silently.
  EXPECT_THAT([&] { storage.recent_runs(); }, raises_storage_error(SQLITE_MISMATCH));
  EXPECT_EQ(storage.get_run(1)->outcome, Outcome::RUNNING);  // the other rows stay readable
}

TEST_F(StorageTest, NumbersThatAreNotFiniteAreRefusedNamingTheFieldAndNothingIsWritten) {
  const auto id = start();
  // SQLite turns a bound NaN into NULL, so without a check beforehand the value would be lost or
  // refused with a less telling error.
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double INF = std::numeric_limits<double>::infinity();
  struct Row {
    const char* field;
    std::function<void()> write;
  };
  // The first column is the name used in the message, which is not always that of the struct
  // member: current_a is reported as current_set and cutoff_v as cutoff_volts.
  const Row rows[] = {
      {"current_set", [&] { storage.start_run(stand::Run{.serial = "SN-1", .current_a = NaN}); }},
      {"cutoff_volts", [&] { storage.start_run(stand::Run{.serial = "SN-1", .cutoff_v = INF}); }},
      {"expected_ah", [&] { storage.start_run(stand::Run{.serial = "SN-1", .expected_ah = NaN}); }},
      {"time_scale", [&] { storage.start_run(stand::Run{.serial = "SN-1", .time_scale = INF}); }},
      {"capacity_ah", [&] { storage.finish_run(id, {.capacity_ah = NaN}); }},
      {"energy_wh", [&] { storage.finish_run(id, {.energy_wh = INF}); }},
      {"last_volts", [&] { storage.finish_run(id, {.last_volts = -INF}); }},
      {"ir_mohm", [&] { storage.finish_run(id, {.ir_mohm = NaN}); }},
      {"ir_end_mohm", [&] { storage.finish_run(id, {.ir_end_mohm = INF}); }},
      {"volts", [&] { storage.add_sample(id, {.volts = NaN}); }},
      {"amps", [&] { storage.add_sample(id, {.amps = -INF}); }},
      {"ah", [&] { storage.add_sample(id, {.ah = INF}); }},
      {"wh", [&] { storage.add_sample(id, {.wh = NaN}); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field);
    // The space after the name makes the match end at the whole word, so a message about a longer
    // name starting with the same letters does not pass.
    EXPECT_THAT(row.write, ThrowsMessage<std::invalid_argument>(StartsWith(std::string(row.field) + " ")));
  }
  // The one run is that from the start of the test; the four refused start_run calls added none.
  EXPECT_EQ(count("runs"), 1);
  EXPECT_EQ(count("samples"), 0);
  EXPECT_EQ(storage.get_run(id)->finished_at, std::nullopt);
}

TEST_F(StorageTest, ThreadsReservingAtOnceGetDistinctConsecutiveRows) {
  constexpr int THREADS = 4;
  constexpr int EACH = 25;
  // The outer vector gets its full size before any thread starts and each thread appends only to
  // its own list, so the lists need no lock.
  std::vector<std::vector<std::int64_t>> rows(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // t is copied because the loop goes on changing it; the rest is taken by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i)
        rows[t].push_back(
            storage.reserve_sheet_row("sheet/1", "run-" + std::to_string(t) + "-" + std::to_string(i), 2));
    });
  }
  for (auto& thread : threads) thread.join();
  // A row handed out twice collapses into one element, leaving fewer than the 100 expected.
  std::set<std::int64_t> all;
  for (const auto& list : rows) all.insert(list.begin(), list.end());
  std::vector<std::int64_t> expected;
  // Every call offers 2 as the first free row, so 4 threads with 25 runs each must fill rows 2 to
  // 101 without a gap.
  for (std::int64_t row = 2; row < 2 + THREADS * EACH; ++row) expected.push_back(row);
  EXPECT_THAT(all, ElementsAreArray(expected));
}

}  // namespace
}  // namespace stand
