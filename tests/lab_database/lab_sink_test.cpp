// The lab database against a real PostgreSQL server: every run once with all its samples, whatever
// goes wrong between the stand and the server, and each failure in words the operator can use.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "helpers/eventually.h"
#include "helpers/file_text.h"
#include "helpers/log_capture.h"
#include "lab_database/lab_fixture.h"
#include "stand/upload/upload_line.h"
#include "stand/util/text.h"

namespace stand::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

[[maybe_unused]] const LabServerEnvironment& SERVER = LabServerEnvironment::instance();

// A port of 127.0.0.1 that takes connections and never says a word, as a hung server does: the
// system completes the handshake of a listening socket that nobody accepts from.
class SilentListener {
 public:
  SilentListener() : _socket(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (_socket < 0 || ::bind(_socket, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(_socket, 8) != 0 ||
        ::getsockname(_socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("no local port to listen on");
    _port = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(_socket); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return _port; }

 private:
  int _socket;
  int _port = 0;
};

// A port nothing listens on: one the system gave out and took back.
int closed_port() { return SilentListener().port(); }

class LabSinkTest : public LabFixture {
 protected:
  // Whether every run of `storage` is on the server once, with its samples complete.
  void expect_once_each_with_samples(const Storage& storage, int samples_per_run) {
    for (const stand::Run& run : storage.recent_runs(100000)) {
      SCOPED_TRACE(run.sync_id);
      const auto rows =
          reader.query(fmt::format("SELECT count(*), (SELECT count(*) FROM {0}.samples WHERE run = $1) FROM {0}.runs "
                                   "WHERE sync_id = $1",
                                   reader.identifier(schema)),
                       {run.sync_id});
      EXPECT_EQ(rows.at(0).at(0), "1");
      EXPECT_EQ(rows.at(0).at(1), std::to_string(samples_per_run));
    }
  }

  // Another connection holds the samples table, so that a stand's write waits inside its
  // transaction: its run is inserted, its samples are not.
  void hold_samples(LabLink& holder) {
    holder.query("BEGIN");
    holder.query(fmt::format("LOCK TABLE {}.samples IN ACCESS EXCLUSIVE MODE", holder.identifier(schema)));
  }
};

TEST_F(LabSinkTest, RunsOfTwoStandsReachTheServerOnceEachWithAllTheirSamples) {
  add_finished_runs(folder / "first.db", {.stand = "1", .runs = 75, .samples_per_run = 30});
  add_finished_runs(folder / "second.db", {.stand = "2", .runs = 75, .samples_per_run = 30});
  auto first_syncer = syncer_of(first);
  auto second_syncer = syncer_of(second);
  EXPECT_TRUE(drain(*first_syncer).ok());
  EXPECT_TRUE(drain(*second_syncer).ok());
  EXPECT_EQ(runs_on_server(), 150);
  EXPECT_EQ(samples_on_server(), 150 * 30);
  EXPECT_TRUE(first->pending_sync(10, Destination::LAB).empty());
  EXPECT_EQ(first->pending_sync(100, Destination::SHEET).size(), 75u);  // the worksheet's queue is its own
  expect_once_each_with_samples(*first, 30);
  expect_once_each_with_samples(*second, 30);
  EXPECT_EQ(count("SELECT count(DISTINCT database_id) FROM {}.runs"), 2);
}

// The commit succeeds and the stand never hears of it: the runs stay in its queue, and sending
// them again changes nothing on the server.
TEST_F(LabSinkTest, ARepeatAfterAReplyLostAfterTheCommitChangesNothing) {
  struct ReplyLost : RowSink {
    std::shared_ptr<RowSink> real;
    void write_runs(const std::vector<stand::Run>& runs) override {
      real->write_runs(runs);
      throw LabError("server closed the connection unexpectedly");
    }
  };
  add_finished_runs(folder / "first.db", {.runs = 60, .samples_per_run = 25});
  auto lost = std::make_shared<ReplyLost>();
  lost->real = sink_of(first);
  Syncer losing(first, lost, Syncer::BATCH, Destination::LAB);
  const SyncResult failed = losing.flush();
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(first->pending_sync(100, Destination::LAB).size(), 60u);
  EXPECT_EQ(runs_on_server(), 50);
  const std::int64_t received = count("SELECT sum(lab_id) FROM {}.runs");

  EXPECT_TRUE(drain(*syncer_of(first)).ok());
  EXPECT_EQ(runs_on_server(), 60);
  EXPECT_EQ(count("SELECT sum(lab_id) FROM {}.runs WHERE lab_id <= 50"), received);  // the first 50 untouched
  expect_once_each_with_samples(*first, 25);
}

TEST_F(LabSinkTest, AServerKilledMidFlushAndStartedAgainGetsEveryRunOnce) {
  add_finished_runs(folder / "first.db", {.runs = 120, .samples_per_run = 40});
  auto syncer = syncer_of(first);
  ASSERT_TRUE(syncer->flush().ok());  // the tables exist, 50 runs are there
  LabLink holder(lab, server.password_file);
  hold_samples(holder);
  SyncResult during;
  std::thread flushing([&] { during = drain(*syncer); });
  const bool waiting = eventually([&] { return someone_waits(); }, 10s);
  server.kill();  // with the stand's transaction open
  flushing.join();
  ASSERT_TRUE(waiting);
  EXPECT_THAT(during.error, StartsWith("лабораторна база недоступна; "));
  EXPECT_EQ(first->pending_sync(1000, Destination::LAB).size(), 70u);

  server.restart();
  reader.drop_if_stale();
  EXPECT_TRUE(drain(*syncer).ok());
  EXPECT_EQ(runs_on_server(), 120);
  expect_once_each_with_samples(*first, 40);
}

// The stand's connection outlives a restart of the server while it is idle: the next flush finds
// it dead and opens another instead of failing once.
TEST_F(LabSinkTest, AServerRestartedBetweenFlushesIsReachedAgainOnTheNextFlush) {
  add_finished_runs(folder / "first.db", {.runs = 3});
  auto syncer = syncer_of(first);
  ASSERT_TRUE(syncer->flush().ok());
  server.kill();
  server.restart();
  reader.drop_if_stale();
  EXPECT_TRUE(syncer->flush().heard);  // nothing to send: the server is asked whether it is there
  add_finished_runs(folder / "first.db", {.runs = 2});
  const SyncResult result = syncer->flush();
  EXPECT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(runs_on_server(), 5);
}

// Every text field as the operator typed it, SQL's and PostgreSQL arrays' own characters included.
TEST_F(LabSinkTest, MetacharactersAndCyrillicInEveryTextFieldAreStoredAsGiven) {
  const std::string nasty = R"(Ґандзя 'О''Нілл'; DROP TABLE runs; -- "лапки" \ $1 {a,b} %_ ?)";
  stand::Run given{.serial = "SN-" + nasty,
                   .stand = "Стенд №2 " + nasty,
                   .position = 3,
                   .operator_ = nasty,
                   .current_a = 1.5,
                   .cutoff_v = 2.75,
                   .note = "примітка " + nasty,
                   .cell = "Елемент,{\"x\"}\\" + nasty,
                   .expected_ah = 3.1,
                   .start_volts = 4.125};
  given = first->start_run(given);
  first->add_sample(*given.id, {.volts = 4.1, .amps = 1.5, .ah = 0.1, .wh = 0.41});
  first->add_sample(*given.id, {.volts = 3.9, .amps = 1.5, .ah = 0.2, .wh = 0.8});
  first->finish_run(*given.id, {.capacity_ah = 2.875,
                                .energy_wh = 10.5,
                                .last_volts = 2.75,
                                .note = "кінець " + nasty,
                                .ir_mohm = 41.25,
                                .grade = "A'\"" + nasty});
  ASSERT_TRUE(drain(*syncer_of(first)).ok());

  const stand::Run stored = first->get_run(*given.id).value();
  const auto rows = reader.query(
      fmt::format("SELECT serial, stand, operator, note, cell, grade, position, capacity_ah, ir_mohm, ir_end_mohm, "
                  "start_volts, to_char(started_at, 'YYYY-MM-DD\"T\"HH24:MI:SS') FROM {}.runs WHERE sync_id = $1",
                  reader.identifier(schema)),
      {stored.sync_id});
  ASSERT_EQ(rows.size(), 1u);
  const LabRow expected = {stored.serial, stored.stand, stored.operator_, stored.note,  stored.cell, stored.grade,
                           "3",           "2.875",      "41.25",          std::nullopt, "4.125",     stored.started_at};
  EXPECT_EQ(rows[0], expected);
  EXPECT_EQ(samples_on_server(), 2);
}

struct FailureRow {
  const char* name;
  std::function<void(LabDatabase&, TempDir&)> spoil;
  const char* reason;  // part of the text after "лабораторна база недоступна; "
};

TEST_F(LabSinkTest, EachFailureShowsInTheUploadLineWithTheServersReasonAndNoPassword) {
  const std::string password = strings::trimmed(file_text(server.password_file));
  const SilentListener silent_listener;
  const std::string wrong_password = "невірний-пароль-7319";
  const FailureRow rows[] = {
      {"wrong password",
       [&](LabDatabase& settings, TempDir& dir) {
         std::ofstream(dir / "wrong.pass") << wrong_password << "\n";
         settings.password_file = (dir / "wrong.pass").string();
       },
       "password authentication failed"},
      {"nobody listening", [](LabDatabase& settings, TempDir&) { settings.port = closed_port(); }, "refused"},
      {"a host that never answers", [&](LabDatabase& settings, TempDir&) { settings.port = silent_listener.port(); },
       "не відповів за 3 с"},
      {"a server without TLS where TLS is required",
       [](LabDatabase& settings, TempDir&) { settings.sslmode = "verify-full"; }, "SSL"},
      {"no password file",
       [](LabDatabase& settings, TempDir& dir) { settings.password_file = (dir / "немає").string(); },
       "не прочитано файл пароля"},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    LabDatabase settings = lab;
    row.spoil(settings, folder);
    add_finished_runs(folder / "first.db", {.runs = 2});
    const std::size_t waiting = first->pending_sync(100, Destination::LAB).size();
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    SyncWorker worker(
        std::vector{std::make_shared<Syncer>(first, std::make_shared<LabSink>(settings, settings.password_file, first),
                                             Syncer::BATCH, Destination::LAB)},
        1h);
    ASSERT_TRUE(eventually([&] { return !worker.busy(); }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // bounded by the connect time-out
    const UploadLine line = upload_line(worker);
    EXPECT_THAT(line.text, AllOf(StartsWith("лабораторна база недоступна; "), HasSubstr(row.reason)));
    EXPECT_EQ(first->pending_sync(100, Destination::LAB).size(), waiting);
    std::string logged;
    for (const auto& message : log.messages()) logged += message + "\n";
    EXPECT_THAT(logged, HasSubstr(row.reason));
    for (const std::string& secret : {password, wrong_password}) {
      EXPECT_THAT(line.text + line.tooltip, Not(HasSubstr(secret)));
      EXPECT_THAT(logged, Not(HasSubstr(secret)));
    }
  }
}

// The worksheet and the lab database on one worker: its first wake drains both queues, and a lab
// database that refuses the stand keeps its queue without holding up the worksheet's.
TEST_F(LabSinkTest, OneWakeDrainsBothQueuesAndAFailingLabDatabaseHoldsUpOnlyItsOwn) {
  add_finished_runs(folder / "first.db", {.runs = 120, .samples_per_run = 10});
  auto sheet = std::make_shared<MemorySink>();
  LabDatabase refused = lab;
  std::ofstream(folder / "wrong.pass") << "не той пароль\n";
  refused.password_file = (folder / "wrong.pass").string();
  {
    SyncWorker worker({std::make_shared<Syncer>(first, sheet),
                       std::make_shared<Syncer>(first, std::make_shared<LabSink>(refused, refused.password_file, first),
                                                Syncer::BATCH, Destination::LAB)},
                      1h);
    ASSERT_TRUE(eventually([&] { return !worker.busy(); }));
    EXPECT_EQ(sheet->rows.size(), 120u);
    EXPECT_TRUE(first->pending_sync(10, Destination::SHEET).empty());
    EXPECT_EQ(first->pending_sync(1000, Destination::LAB).size(), 120u);
    EXPECT_THAT(upload_line(worker).text,
                AllOf(StartsWith("надіслано: 120; черга порожня · лабораторна база недоступна; "),
                      HasSubstr("password authentication failed")));
  }
  SyncWorker worker({std::make_shared<Syncer>(first, sheet), syncer_of(first)}, 1h);
  ASSERT_TRUE(eventually([&] { return !worker.busy(); }));
  EXPECT_EQ(worker.report(Destination::LAB)->result.sent, 120);
  EXPECT_EQ(runs_on_server(), 120);
  EXPECT_TRUE(first->pending_sync(10, Destination::LAB).empty());
  EXPECT_EQ(sheet->rows.size(), 120u);
}

// A statement that cannot finish (a lock another connection holds) is ended by the server after
// its time-out, and the stand says so.
TEST_F(LabSinkTest, AStatementHeldUpByALockEndsAtItsTimeOut) {
  add_finished_runs(folder / "first.db", {.runs = 3});
  auto syncer = syncer_of(first);
  ASSERT_TRUE(syncer->flush().ok());
  add_finished_runs(folder / "first.db", {.runs = 1});
  LabLink holder(lab, server.password_file);
  hold_samples(holder);
  const auto started = std::chrono::steady_clock::now();
  const SyncResult result = syncer->flush();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_THAT(result.error, AllOf(StartsWith("лабораторна база недоступна; "), HasSubstr("statement timeout")));
  EXPECT_GE(took, LabLink::STATEMENT_TIMEOUT - 1s);
  EXPECT_LT(took, LabLink::REPLY_WAIT);
  EXPECT_EQ(first->pending_sync(10, Destination::LAB).size(), 1u);
  holder.disconnect();
  EXPECT_TRUE(syncer->flush().ok());
  EXPECT_EQ(runs_on_server(), 4);
}

}  // namespace
}  // namespace stand::testing
