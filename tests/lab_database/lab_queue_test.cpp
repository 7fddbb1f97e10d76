// The lab database's queue against a real PostgreSQL server when the server refuses something: a
// run it cannot take is set aside and the rest go, a table of another shape or a missing right is
// named for a person to mend, and the worksheet never waits for a slow lab.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "helpers/eventually.h"
#include "helpers/file_text.h"
#include "helpers/log_capture.h"
#include "helpers/scoped_variable.h"
#include "lab_database/lab_fixture.h"
#include "stand/app/syncer.h"
#include "stand/discharge/runtime.h"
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

class LabQueueTest : public LabFixture {
 protected:
  // Runs the statements on the server, `{0}` standing for the test's schema and `{1}` for another
  // of its own.
  void on_server(std::initializer_list<const char*> statements) {
    for (const char* statement : statements)
      reader.query(
          fmt::format(fmt::runtime(statement), reader.identifier(schema), reader.identifier(schema + "_model")));
  }
  // Changes the stand's own copy of its runs as a faulty disk or an older program might have.
  void in_first(const std::string& statement) {
    SQLite::Database db(folder / "first.db", SQLite::OPEN_READWRITE);
    db.exec(statement);
  }
  // The reasons the first stand's database keeps for the runs the lab set aside, by run id.
  std::map<std::int64_t, std::string> set_aside_in_first() {
    SQLite::Database db(folder / "first.db");
    SQLite::Statement select(db, "SELECT id, lab_set_aside FROM runs WHERE lab_set_aside IS NOT NULL ORDER BY id");
    std::map<std::int64_t, std::string> reasons;
    while (select.executeStep()) reasons[select.getColumn(0).getInt64()] = select.getColumn(1).getString();
    return reasons;
  }
  static UploadLine lab_line(const SyncResult& result) {
    const SteadyTime now = monotonic_clock()();
    return upload_line(false, std::nullopt, SyncReport{.result = result, .at = now, .heard_at = now}, now);
  }
  std::string password() const { return strings::trimmed(file_text(server.password_file)); }
  // A role of the test's own that logs in with the server's password; what it may do is granted apart.
  std::string new_role(const std::string& suffix) {
    const std::string role = schema + "_" + suffix;
    const auto quoted = reader.query("SELECT quote_literal($1)", {password()}).at(0).at(0).value();
    reader.query(fmt::format("CREATE ROLE {} LOGIN PASSWORD {}", role, quoted));
    reader.query(fmt::format("GRANT USAGE ON SCHEMA {} TO {}", reader.identifier(schema), role));
    return role;
  }
};

// A text that is not UTF-8 and a start time that names no day, among 120: the other 118 go in
// one pass, the two stay in the stand's database with the reason and are named in red.
TEST_F(LabQueueTest, ARunTheServerCannotTakeIsSetAsideAndEveryOtherRunGoes) {
  add_finished_runs(folder / "first.db", {.runs = 120, .samples_per_run = 5});
  in_first("UPDATE runs SET operator = CAST(X'D09ED0BBFF' AS TEXT) WHERE id = 3");
  in_first("UPDATE runs SET started_at = '2026-02-30T08:00:00' WHERE id = 60");
  const LogCapture log;
  SyncWorker worker(std::vector{syncer_of(first)}, 1h);
  ASSERT_TRUE(eventually([&] { return !worker.busy(); }, 60s));

  EXPECT_EQ(runs_on_server(), 118);
  EXPECT_EQ(count("SELECT count(*) FROM {}.runs WHERE local_id IN (3, 60)"), 0);
  const auto reasons = set_aside_in_first();
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_EQ(reasons.at(3), "поле «оператор» не в кодуванні UTF-8");
  EXPECT_THAT(reasons.at(60), AllOf(StartsWith("час не читається (сервер: "), HasSubstr("out of range")));
  EXPECT_TRUE(first->get_run(3) && first->get_run(60));  // kept, never deleted
  EXPECT_TRUE(first->pending_sync(10, Destination::LAB).empty());

  const UploadLine line = upload_line(worker);
  EXPECT_THAT(line.text, AllOf(HasSubstr("не прийнято записів: 2, останній №60: час не читається"),
                               HasSubstr("решта надсилається")));
  EXPECT_TRUE(line.needs_operator);
  std::string logged;
  for (const auto& message : log.messages()) logged += message + "\n";
  EXPECT_THAT(logged, AllOf(HasSubstr("запис №3 не прийнято"), HasSubstr("запис №60 не прийнято")));
}

// The server fails the 21st run of a batch for a reason of its own: the 20 committed before it
// are marked at once, and no later pass sends them again.
TEST_F(LabQueueTest, EachCommittedRunIsMarkedAtOnceAndNeverSentAgain) {
  add_finished_runs(folder / "first.db", {.runs = 120, .samples_per_run = 3});
  auto syncer = syncer_of(first);
  ASSERT_TRUE(syncer->flush().ok());  // the tables, and the first 50 runs
  on_server(
      {"DELETE FROM {0}.runs",  // the same 120 again, every insert counted
       "CREATE SEQUENCE {0}.attempts", "CREATE TABLE {0}.trouble (local_id bigint)",
       "INSERT INTO {0}.trouble VALUES (21)",
       R"(CREATE FUNCTION {0}.count_and_fail() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM nextval('{0}.attempts');
  IF NEW.local_id IN (SELECT local_id FROM {0}.trouble) THEN RAISE EXCEPTION 'disk trouble'; END IF;
  RETURN NEW;
END $$)",
       "CREATE TRIGGER count_and_fail BEFORE INSERT ON {0}.runs FOR EACH ROW EXECUTE FUNCTION {0}.count_and_fail()"});
  in_first("UPDATE runs SET lab_synced_at = NULL");

  const SyncResult failed = syncer->flush();
  EXPECT_THAT(failed.error, AllOf(StartsWith("лабораторна база недоступна; "), HasSubstr("disk trouble")));
  EXPECT_EQ(failed.sent, 20);
  EXPECT_EQ(first->pending_sync(1000, Destination::LAB).size(), 100u);

  on_server({"DELETE FROM {0}.trouble"});
  EXPECT_TRUE(drain(*syncer).ok());
  EXPECT_EQ(runs_on_server(), 120);
  EXPECT_EQ(count("SELECT last_value FROM {}.attempts"), 121);  // run 21 twice, every other once
}

// libpq sends a text up to its first NUL byte: "abc\0def" would arrive as "abc" in every field.
TEST_F(LabQueueTest, ATextWithANulByteIsSetAsideRatherThanCutShort) {
  add_finished_runs(folder / "first.db", {.runs = 4});
  in_first(
      "UPDATE runs SET serial = CAST(X'61626300646566' AS TEXT), stand = CAST(X'61626300646566' AS TEXT), "
      "operator = CAST(X'61626300646566' AS TEXT), note = CAST(X'61626300646566' AS TEXT), "
      "cell = CAST(X'61626300646566' AS TEXT), grade = CAST(X'61626300646566' AS TEXT) WHERE id = 2");
  ASSERT_EQ(first->get_run(2)->operator_, std::string("abc\0def", 7));
  const SyncResult result = drain(*syncer_of(first));
  EXPECT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(runs_on_server(), 3);
  EXPECT_EQ(count("SELECT count(*) FROM {}.runs WHERE serial = 'abc' OR operator = 'abc' OR local_id = 2"), 0);
  EXPECT_EQ(set_aside_in_first(),
            (std::map<std::int64_t, std::string>{{2, "поле «серійний номер» містить нульовий байт"}}));
  EXPECT_EQ(result.set_aside_notice,
            "запис №2 не прийнято: поле «серійний номер» містить нульовий байт; решта надсилається");
  EXPECT_TRUE(lab_line(result).needs_operator);
}

struct ShapeRow {
  const char* name;
  std::vector<const char*> statements;  // after the stand's own tables are made in "{1}"
};

// Tables made by hand with the right columns but without keys would take a repeated run a second
// time; they and a table short of a column are refused before any run goes, for a person to mend.
TEST_F(LabQueueTest, TablesOfAnotherShapeAreNamedAndTakeNothing) {
  const ShapeRow rows[] = {
      {"no keys at all",
       {"CREATE TABLE {0}.runs (LIKE {1}.runs INCLUDING DEFAULTS INCLUDING IDENTITY)",
        "CREATE TABLE {0}.samples (LIKE {1}.samples INCLUDING DEFAULTS)"}},
      {"samples without their key",
       {"CREATE TABLE {0}.runs (LIKE {1}.runs INCLUDING ALL)",
        "CREATE TABLE {0}.samples (LIKE {1}.samples INCLUDING DEFAULTS)"}},
      {"a column missing",
       {"CREATE TABLE {0}.runs (LIKE {1}.runs INCLUDING ALL)", "ALTER TABLE {0}.runs DROP COLUMN grade",
        "CREATE TABLE {0}.samples (LIKE {1}.samples INCLUDING ALL)"}},
  };
  for (const ShapeRow& row : rows) {
    SCOPED_TRACE(row.name);
    on_server({"DROP SCHEMA IF EXISTS {0} CASCADE", "DROP SCHEMA IF EXISTS {1} CASCADE", "CREATE SCHEMA {0}"});
    for (const std::string& statement : lab_schema_statements(reader.identifier(schema + "_model")))
      reader.query(statement);
    for (const char* statement : row.statements) on_server({statement});
    add_finished_runs(folder / "first.db", {.runs = 3});
    const std::size_t waiting = first->pending_sync(1000, Destination::LAB).size();

    const SyncResult result = syncer_of(first)->flush();
    EXPECT_THAT(result.error, AllOf(StartsWith("лабораторна база потребує втручання: таблиці схеми"),
                                    HasSubstr("не такі, як потрібні стенду"), HasSubstr("(сервер: ")));
    EXPECT_TRUE(result.needs_operator);
    EXPECT_TRUE(lab_line(result).needs_operator);
    EXPECT_EQ(runs_on_server(), 0);
    EXPECT_EQ(first->pending_sync(1000, Destination::LAB).size(), waiting);
  }
}

struct RefusalRow {
  const char* name;
  // Spoils the settings or the server; returns what the line must say.
  std::function<std::vector<std::string>(LabDatabase&)> spoil;
  bool needs_person;
};

// What the lab must mend is told apart from an outage: in red, in the operator's words, with the
// server's after them. An outage stays the plain "недоступна", tried again.
TEST_F(LabQueueTest, WhatTheLabMustMendIsToldApartFromAnOutage) {
  add_finished_runs(folder / "first.db", {.runs = 2});
  ASSERT_TRUE(syncer_of(first)->flush().ok());  // the tables, made by the lab's own user
  const RefusalRow rows[] = {
      {"no right to write",
       [&](LabDatabase& settings) -> std::vector<std::string> {
         settings.user = new_role("reads");
         return {"не має прав на схему", "permission denied"};
       },
       true},
      {"a schema name the server keeps for itself",
       [&](LabDatabase& settings) -> std::vector<std::string> {
         settings.schema = "pg_" + schema;
         return {"сервер лишає для себе", "unacceptable schema name"};
       },
       true},
      {"a server that only reads",
       [&](LabDatabase& settings) -> std::vector<std::string> {
         settings.user = new_role("read_only");
         reader.query(fmt::format("ALTER ROLE {} SET default_transaction_read_only = on", settings.user));
         on_server({fmt::format("GRANT ALL ON ALL TABLES IN SCHEMA {{0}} TO {}", settings.user).c_str()});
         return {"приймає лише читання", "read-only transaction"};
       },
       true},
      {"nobody listening",
       [](LabDatabase& settings) -> std::vector<std::string> {
         settings.port = 1;
         return {"лабораторна база недоступна; ", "refused"};
       },
       false},
  };
  for (const RefusalRow& row : rows) {
    SCOPED_TRACE(row.name);
    add_finished_runs(folder / "first.db", {.runs = 2});
    LabDatabase settings = lab;
    const std::vector<std::string> words = row.spoil(settings);
    Syncer syncer(first, std::make_shared<LabSink>(settings, server.password_file, first), Syncer::BATCH,
                  Destination::LAB);
    const SyncResult result = syncer.flush();
    const UploadLine line = lab_line(result);
    EXPECT_EQ(result.needs_operator, row.needs_person);
    EXPECT_EQ(line.needs_operator, row.needs_person);
    EXPECT_THAT(line.text, StartsWith(row.needs_person ? "лабораторна база потребує втручання: "
                                                       : "лабораторна база недоступна; "));
    if (row.needs_person) {
      EXPECT_THAT(line.text, HasSubstr("(сервер: "));
    }
    for (const std::string& word : words) EXPECT_THAT(line.text, HasSubstr(word));
    EXPECT_FALSE(first->pending_sync(1000, Destination::LAB).empty());
  }
}

// A lab that takes its time over every run holds up only its own thread: a run finished meanwhile
// reaches the worksheet at once.
TEST_F(LabQueueTest, ASlowLabNeverHoldsUpTheWorksheet) {
  add_finished_runs(folder / "first.db", {.runs = 2});
  ASSERT_TRUE(syncer_of(first)->flush().ok());  // the tables
  add_finished_runs(folder / "first.db", {.runs = 2});
  LabLink holder(lab, server.password_file);
  holder.query("BEGIN");
  holder.query(fmt::format("LOCK TABLE {}.samples IN ACCESS EXCLUSIVE MODE", holder.identifier(schema)));
  SyncWorker worker({std::make_shared<Syncer>(first, std::make_shared<MemorySink>()), syncer_of(first)}, 1h);
  ASSERT_TRUE(eventually([&] { return someone_waits(); }, 10s));  // the lab's write waits on the lock
  ASSERT_TRUE(eventually([&] { return first->pending_sync(10, Destination::SHEET).empty(); }, 5s));

  add_finished_runs(folder / "first.db", {.runs = 1});
  worker.request();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually(
      [&] { return first->pending_sync(10, Destination::SHEET).empty() && !worker.busy(Destination::SHEET); }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  EXPECT_TRUE(worker.busy(Destination::LAB));  // still waiting on the server
  EXPECT_THAT(upload_line(worker).text, StartsWith("надіслано: 1; черга порожня"));

  holder.disconnect();
  ASSERT_TRUE(eventually([&] { return first->pending_sync(10, Destination::LAB).empty(); }, 20s));
  EXPECT_EQ(runs_on_server(), 5);
}

// The support record has each destination's own state: a working worksheet beside a failing lab.
TEST_F(LabQueueTest, TheSupportRecordShowsEveryDestination) {
  add_finished_runs(folder / "first.db", {.runs = 3});
  LabDatabase refused = lab;
  refused.port = 1;
  StandRuntime runtime(
      std::make_shared<Config>(), first, {},
      {std::make_shared<Syncer>(first, std::make_shared<MemorySink>()),
       std::make_shared<Syncer>(first, std::make_shared<LabSink>(refused, refused.password_file, first), Syncer::BATCH,
                                Destination::LAB)},
      RuntimeOptions{.sync_interval = 1h});
  ASSERT_TRUE(eventually([&] { return !runtime.sync_worker()->busy(); }));
  const auto sync = runtime.snapshot()["sync"];
  ASSERT_TRUE(sync.contains("destinations")) << sync.dump();
  EXPECT_EQ(sync["last_result"]["sent"], 3);  // the worksheet's, as before
  EXPECT_EQ(sync["destinations"]["sheet"]["last_result"]["sent"], 3);
  EXPECT_EQ(sync["destinations"]["sheet"]["last_result"]["error"], "");
  EXPECT_EQ(sync["destinations"]["lab"]["last_result"]["sent"], 0);
  EXPECT_EQ(sync["destinations"]["lab"]["last_result"]["left"], 3);
  EXPECT_THAT(sync["destinations"]["lab"]["last_result"]["error"].get<std::string>(),
              StartsWith("лабораторна база недоступна; "));
}

// A mistake inside "lab_database" turns off only the lab upload: the configuration loads, the
// queue keeps its runs, and the line says in red what is wrong; saving keeps the entry as it was.
TEST_F(LabQueueTest, AMistakeInTheLabSettingsStopsOnlyTheLabUpload) {
  const auto file = folder / CONFIG_NAME;
  std::ofstream(file) << R"({"stand": "7", "lab_database": {"host": "db.lab", "dbname": "d", "user": "u",
                             "sslmode": "disable", "passwort": "x"}})";
  Config config = Config::load(file);
  EXPECT_EQ(config.stand, "7");
  EXPECT_FALSE(config.lab_database);
  EXPECT_THAT(config.lab_database_error, HasSubstr("\"lab_database.passwort\""));
  config.save();
  EXPECT_THAT(file_text(file), AllOf(HasSubstr("\"passwort\": \"x\""), HasSubstr("\"host\": \"db.lab\"")));

  add_finished_runs(folder / "first.db", {.runs = 2});
  const LogCapture log;
  SyncWorker worker(app::build_syncers(config, first), 1h);
  ASSERT_TRUE(eventually([&] { return !worker.busy(); }));
  const UploadLine line = upload_line(worker);
  EXPECT_THAT(line.text,
              AllOf(StartsWith("лабораторна база потребує втручання: "), HasSubstr("lab_database.passwort")));
  EXPECT_TRUE(line.needs_operator);
  EXPECT_EQ(first->pending_sync(10, Destination::LAB).size(), 2u);
  std::string logged;
  for (const auto& message : log.messages()) logged += message + "\n";
  EXPECT_THAT(logged, AllOf(HasSubstr("ERROR лабораторну базу вимкнено"), HasSubstr("lab_database.passwort")));
}

// Two stands left at the default name "1" would mix in every report of the lab: each is told.
TEST_F(LabQueueTest, TwoStandsOfOneNameAreBothWarned) {
  add_finished_runs(folder / "first.db", {.stand = "1", .runs = 2});
  add_finished_runs(folder / "second.db", {.stand = "1", .runs = 2});
  Syncer first_stand(first, std::make_shared<LabSink>(lab, server.password_file, first, "1"), Syncer::BATCH,
                     Destination::LAB);
  Syncer second_stand(second, std::make_shared<LabSink>(lab, server.password_file, second, "1"), Syncer::BATCH,
                      Destination::LAB);
  const SyncResult alone = first_stand.flush();
  EXPECT_EQ(alone.warning, "");
  const SyncResult second_sent = second_stand.flush();
  const SyncResult first_later = first_stand.flush();  // nothing to send: the server is asked
  for (const SyncResult* result : {&second_sent, &first_later}) {
    EXPECT_TRUE(result->ok()) << result->error;
    EXPECT_THAT(lab_line(*result).text, HasSubstr("у лабораторії вже є інший стенд «1»"));
    EXPECT_TRUE(lab_line(*result).needs_operator);
  }
  Syncer other_name(second, std::make_shared<LabSink>(lab, server.password_file, second, "2"), Syncer::BATCH,
                    Destination::LAB);
  EXPECT_EQ(other_name.flush().warning, "");
}

// Five stands upload at once while the server crashes twice: every run ends on the server once,
// with all its samples, and every stand's queue empties.
TEST_F(LabQueueTest, FiveStandsThroughTwoServerCrashesEndWithEveryRunOnce) {
  constexpr int STANDS = 5;
  constexpr int RUNS = 150;
  constexpr int SAMPLES = 20;
  std::vector<std::shared_ptr<Storage>> stands;
  for (int i = 0; i < STANDS; ++i) {
    const auto file = folder / fmt::format("stand-{}.db", i + 1);
    add_finished_runs(file, {.stand = std::to_string(i + 1), .runs = RUNS, .samples_per_run = SAMPLES});
    stands.push_back(std::make_shared<Storage>(file));
  }
  const auto arrived = [&]() -> std::int64_t {
    try {
      return runs_on_server();
    } catch (const LabError&) {
      return 0;  // no tables yet
    }
  };
  std::vector<std::unique_ptr<SyncWorker>> workers;
  for (const auto& stand : stands)
    workers.push_back(std::make_unique<SyncWorker>(std::vector{syncer_of(stand)}, 200ms));
  for (const std::int64_t crash_at : {100, 400}) {
    ASSERT_TRUE(eventually([&] { return arrived() >= crash_at; }, 60s));
    server.kill();
    server.restart();
    reader.drop_if_stale();
  }
  const auto all_sent = [&] {
    return std::ranges::all_of(stands,
                               [](const auto& stand) { return stand->pending_sync(1, Destination::LAB).empty(); });
  };
  ASSERT_TRUE(eventually(all_sent, 120s));
  workers.clear();
  EXPECT_EQ(runs_on_server(), STANDS * RUNS);
  EXPECT_EQ(count("SELECT count(DISTINCT sync_id) FROM {}.runs"), STANDS * RUNS);
  EXPECT_EQ(samples_on_server(), STANDS * RUNS * SAMPLES);
  EXPECT_EQ(count("SELECT count(*) FROM (SELECT run FROM {}.samples GROUP BY run HAVING count(*) <> 20) AS short"), 0);
}

// As libpq warns of its own password file: a password every user can read is no secret.
TEST_F(LabQueueTest, APasswordFileThatOthersCanReadIsWarnedOfOnce) {
  const auto readable = folder / "lab.pass";
  std::ofstream(readable) << password() << "\n";
  std::filesystem::permissions(readable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  add_finished_runs(folder / "first.db", {.runs = 1});
  const LogCapture log;
  auto sink = std::make_shared<LabSink>(lab, readable, first);
  Syncer syncer(first, sink, Syncer::BATCH, Destination::LAB);
  ASSERT_TRUE(syncer.flush().ok());
  // A new connection reads the file again, and says nothing more of it.
  reader.query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = $1 AND pid <> pg_backend_pid()",
               {lab.user});
  add_finished_runs(folder / "first.db", {.runs = 1});
  ASSERT_TRUE(syncer.flush().ok());
  ASSERT_EQ(runs_on_server(), 2);
  int warnings = 0;
  for (const auto& message : log.messages()) {
    if (message.starts_with("WARNING файл пароля лабораторної бази")) ++warnings;
    EXPECT_THAT(message, Not(HasSubstr(password())));
  }
  EXPECT_EQ(warnings, 1);

  std::filesystem::permissions(readable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const LogCapture quiet;
  ASSERT_TRUE(
      Syncer(first, std::make_shared<LabSink>(lab, readable, first), Syncer::BATCH, Destination::LAB).flush().ok());
  for (const auto& message : quiet.messages()) EXPECT_THAT(message, Not(HasSubstr("файл пароля")));
}

// A stand that runs as a service user has no ~/.postgresql/root.crt: the configuration names the
// lab's CA file instead, relative to its own folder.
TEST(LabTls, TheConfiguredCaFileVerifiesTheServer) {
  const LabServer tls_server(LAB_SERVER_SCRIPT, LabServer::Encryption::TLS_ONLY);
  const TempDir folder;
  const ScopedVariable home("HOME", folder.path().string());  // no CA file of libpq's own there
  std::filesystem::copy_file(tls_server.ca_file, folder / "lab-ca.crt");
  Config config;
  config.lab_database = tls_server.settings("stand");
  config.lab_database->host = "localhost";
  config.lab_database->sslmode = "verify-full";
  config.lab_database->sslrootcert = "lab-ca.crt";
  config.save(folder / CONFIG_NAME);
  add_finished_runs(folder / "stand.db", {.runs = 2});
  const auto storage = std::make_shared<Storage>(folder / "stand.db");
  const auto flush = [&](const Config& settings) {
    return Syncer(storage, std::make_shared<LabSink>(lab_connection(settings), lab_password_file(settings), storage),
                  Syncer::BATCH, Destination::LAB)
        .flush();
  };

  Config without = Config::load(folder / CONFIG_NAME);
  without.lab_database->sslrootcert.clear();
  EXPECT_THAT(flush(without).error, AllOf(StartsWith("лабораторна база недоступна; "), HasSubstr("root certificate")));

  const Config loaded = Config::load(folder / CONFIG_NAME);
  EXPECT_EQ(loaded.lab_database->sslrootcert, "lab-ca.crt");
  const SyncResult result = flush(loaded);
  EXPECT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.sent, 2);
}

}  // namespace
}  // namespace stand::testing
