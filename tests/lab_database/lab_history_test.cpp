// The lab-wide history over two stands' runs on a real PostgreSQL: the reader's filters, the
// curves, and the history window's switch "Уся лабораторія".

#include "stand/upload/lab_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QTableView>
#include <QTest>
#include <set>

#include "gui/stand_fixture.h"
#include "lab_database/lab_fixture.h"
#include "stand/gui/history.h"
#include "stand/gui/history_model.h"

namespace stand::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

// Runs the lab history reader and the history window against a real PostgreSQL filled from two
// stands' SQLite files. Each fixture gets a fresh schema, its set-up uploads both stands' runs
// through a Syncer, and the tests then read them back through LabHistory, directly or behind the
// window's switch. The environment has to be registered here, during static initialisation:
// googletest starts only environments added before the run begins, and the fixture's first member
// dereferences the server that its SetUp makes.
[[maybe_unused]] const LabServerEnvironment& SERVER = LabServerEnvironment::instance();

// Ten finished runs on each of two stands, the first stand's starting 2 March, the second's 5 March,
// one a day; serials DL24-000{i % 7}, positions i % 4 + 1, cells "{stand}-0000{i}".
class LabHistoryTest : public LabFixture {
 protected:
  // The base class has already opened both files, so the runs go in by path and the open storages
  // then upload them. A failed drain is fatal here, which makes googletest skip the test body
  // instead of counting rows in a half-filled schema.
  void SetUp() override {
    add_finished_runs(folder / "first.db", {.stand = "Стенд-1", .runs = 10, .day = "2026-03-02"});
    add_finished_runs(folder / "second.db", {.stand = "Стенд-2", .runs = 10, .day = "2026-03-05"});
    ASSERT_TRUE(drain(*syncer_of(first)).ok());
    ASSERT_TRUE(drain(*syncer_of(second)).ok());
  }

  LabHistory history{lab, server.password_file};
};

// One case of a filter table. Fields a row leaves out of `filter` keep their defaults and restrict
// nothing, so `listed` depends only on the fields named.
struct FilterRow {
  const char* name;
  RunFilter filter;
  std::size_t listed;
};

TEST_F(LabHistoryTest, FiltersSelectAmongTheRunsOfEveryStand) {
  const auto day_of = [](int d) { return year(2026) / month(3) / day(static_cast<unsigned>(d)); };
  // With i from 0 to 9 on each stand: serial 3 comes only from i = 3, so 2 in all; position 2 from
  // i = 1, 5, 9, so 6 in all; position 1 on one stand from i = 0, 4, 8, so 3. 5 and 6 March are
  // the first stand's fourth and fifth days and the second's first two, so 4, with both end days
  // included.
  const FilterRow rows[] = {
      {"everything", {}, 20},
      {"one stand", {.stand_part = "Стенд-2"}, 10},
      {"a part of the stand's name in another case", {.stand_part = "стенд"}, 20},
      {"a serial on both stands", {.serial_part = "dl24-0003"}, 2},
      {"a part of a cell's identity", {.cell_part = "2-0000"}, 10},
      {"a position", {.position = 2}, 6},
      {"the outcome of every uploaded run", {.outcome = Outcome::DONE}, 20},
      {"an outcome never uploaded", {.outcome = Outcome::STOPPED}, 0},
      {"two days", {.started_from = day_of(5), .started_to = day_of(6)}, 4},
      {"a stand and a position", {.stand_part = "Стенд-1", .position = 1}, 3},
      {"wildcards taken literally", {.serial_part = "%"}, 0},
      {"the limit", {.limit = 5}, 5},
  };
  for (const FilterRow& row : rows) {
    SCOPED_TRACE(row.name);
    const auto runs = history.find_runs(row.filter);
    EXPECT_EQ(runs.size(), row.listed);
    // Starts at 1 so that an empty or single-row list passes. Equal times are allowed, since the
    // stands' days overlap from 5 to 11 March.
    for (std::size_t i = 1; i < runs.size(); ++i)
      EXPECT_GE(runs[i - 1].started_at, runs[i].started_at);  // newest first
  }
}

TEST_F(LabHistoryTest, ARunReadsBackAsItsStandStoredItWithItsCurve) {
  const stand::Run local = second->recent_runs(1).at(0);
  // The stand's own run supplies the cell to look for; its number has a single digit, so the
  // partial match finds just this run.
  const auto found = history.find_runs({.cell_part = local.cell, .stand_part = "Стенд-2"});
  ASSERT_EQ(found.size(), 1u);
  const stand::Run& read = found[0];
  EXPECT_EQ(read.sync_id, local.sync_id);
  EXPECT_EQ(read.stand, "Стенд-2");
  EXPECT_EQ(read.serial, local.serial);
  EXPECT_EQ(read.started_at, local.started_at);
  EXPECT_EQ(read.finished_at, local.finished_at);
  EXPECT_EQ(read.capacity_ah, local.capacity_ah);
  EXPECT_EQ(read.ir_mohm, local.ir_mohm);
  EXPECT_EQ(read.grade, local.grade);
  EXPECT_EQ(read.outcome, Outcome::DONE);

  // The same run has a separate id in each database, so each reader is asked with its own;
  // `sync_id` is what ties the two together.
  const auto samples = history.samples_of(*read.id);
  const auto stored = second->samples_of(*local.id);
  // Fatal, because the loop below indexes both lists by one counter.
  ASSERT_EQ(samples.size(), stored.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].at, stored[i].at);
    EXPECT_EQ(samples[i].values, stored[i].values);
  }
}

// A lab database made with the C library's plainest rules (LC_CTYPE C), under which the server's
// own lower() and ILIKE fold Latin letters only: the filters still take Cyrillic in any case.
TEST_F(LabHistoryTest, FiltersFoldCyrillicWhateverTheDatabaseWasMadeWith) {
  LabDatabase plain = lab;
  plain.dbname = "plain_" + schema;
  // PostgreSQL accepts a locale different from the template's only when copying template0. The
  // name carries the test's own schema name, so it does not clash with another test's database.
  reader.query(fmt::format("CREATE DATABASE {} LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0",
                           reader.identifier(plain.dbname)));
  auto cyrillic = std::make_shared<Storage>(folder / "cyrillic.db");
  add_finished_runs(folder / "cyrillic.db", {.stand = "ЇЖАК-Є", .runs = 3});
  // Built by hand because `syncer_of` uploads to the fixture's usual database, not to this one.
  Syncer syncer(cyrillic, std::make_shared<LabSink>(plain, server.password_file, cyrillic), Syncer::BATCH,
                Destination::LAB);
  ASSERT_TRUE(drain(syncer).ok());

  const LabHistory read(plain, server.password_file);
  // Runs 0 to 2 exist, so the cell ending in 00002 and the serial ending in 1 match one each. The
  // last row guards against folding too much: "и" must not pass for "ї".
  const FilterRow rows[] = {
      {"the cell in its own case", {.cell_part = "ЇЖАК-Є-0000"}, 3},
      {"the cell in lower case", {.cell_part = "їжак-є-0000"}, 3},
      {"the cell in mixed case", {.cell_part = "Їжак-є-00002"}, 1},
      {"the stand in lower case", {.stand_part = "жак"}, 3},
      {"a Latin serial in lower case", {.serial_part = "dl24-0001"}, 1},
      {"another letter", {.cell_part = "ижак"}, 0},
  };
  for (const FilterRow& row : rows) EXPECT_EQ(read.find_runs(row.filter).size(), row.listed) << row.name;
}

using gui::testing::ScriptedDialogs;

// A lab read goes on after the click that starts it has returned, so the tests wait here for its
// result instead of checking at once.
template <typename Condition>
bool shown(Condition condition) {
  return gui::testing::pump_until(condition);
}

TEST_F(LabHistoryTest, TheSwitchShowsTheRunsOfEveryStandFilteredByTheStand) {
  ScriptedDialogs dialogs;
  gui::HistoryWindow window(first, dialogs, nullptr, std::make_shared<LabHistory>(lab, server.password_file));
  EXPECT_FALSE(window.lab_switch->isHidden());
  EXPECT_EQ(window.lab_switch->text(), QStringLiteral("Уся лабораторія"));
  EXPECT_FALSE(window.lab_view());  // the stand's own runs first
  EXPECT_EQ(window.model->rowCount(), 10);
  EXPECT_TRUE(window.stand_filter->isHidden());

  window.lab_switch->click();
  // Waits for the reading to end as well as for the count: 10 runs of each stand.
  ASSERT_TRUE(shown([&] { return !window.reading() && window.model->rowCount() == 20; })) << window.model->rowCount();
  EXPECT_FALSE(window.stand_filter->isHidden());
  EXPECT_EQ(window.model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Стенд"));

  QTest::keyClicks(window.stand_filter, QStringLiteral("-2"));  // "Стенд-2"
  ASSERT_TRUE(shown([&] { return !window.reading() && window.model->rowCount() == 10; }));
  // Ten rows would fit either stand, so the names decide whether the filter picked the right one.
  std::set<std::string> stands;
  for (const auto& run : window.model->runs()) stands.insert(run.stand);
  EXPECT_EQ(stands, std::set<std::string>{"Стенд-2"});

  // The id comes from the listed lab run, so the curve has to be fetched from the lab database
  // too.
  window.select_runs({*window.model->run(0).id});
  ASSERT_TRUE(shown([&] { return !window.reading() && !window.chart->empty(); }));
  EXPECT_NE(window.chart->curve_of(*window.model->run(0).id), nullptr);

  window.lab_switch->click();  // back to the stand's own
  // The filtered lab list had 10 rows as well; the two checks below tell the lists apart. The
  // first row is of "Стенд-1" although "-2" is still typed in the stand filter, which has no say
  // over the stand's own list.
  ASSERT_TRUE(shown([&] { return window.model->rowCount() == 10; }));
  EXPECT_FALSE(window.lab_view());
  EXPECT_EQ(window.model->run(0).stand, "Стенд-1");
}

TEST_F(LabHistoryTest, WithoutTheLabDatabaseThereIsNoSwitch) {
  ScriptedDialogs dialogs;
  gui::HistoryWindow window(first, dialogs);
  EXPECT_TRUE(window.lab_switch->isHidden());
  EXPECT_FALSE(window.lab_view());
}

// A lab database that cannot be read says so where the count stands; the stand's own list is
// still one click away.
TEST_F(LabHistoryTest, AnUnreadableLabDatabaseIsShownInPlaceOfTheCount) {
  LabDatabase refused = lab;
  // A port where no PostgreSQL is expected to listen, so connecting fails while the other settings
  // stay good.
  refused.port = 1;
  ScriptedDialogs dialogs;
  gui::HistoryWindow window(first, dialogs, nullptr, std::make_shared<LabHistory>(refused, server.password_file));
  window.lab_switch->click();
  // A failed read must also end `reading()`, or the window would look busy for ever.
  ASSERT_TRUE(shown([&] { return !window.reading(); }));
  EXPECT_TRUE(window.count_label->text().startsWith(QStringLiteral("лабораторна база недоступна; ")))
      << window.count_label->text().toStdString();
  window.lab_switch->click();
  // Checked without waiting: the stand's own list is back by the time the click returns.
  EXPECT_EQ(window.model->rowCount(), 10);
}

// A read held up by a lock on the server ends only at the statement's time-out; the window closed
// meanwhile goes at once and leaves the read to end by itself.
TEST_F(LabHistoryTest, ClosingTheWindowNeverWaitsForAReadThatHangs) {
  LabLink holder(lab, server.password_file);
  holder.query("BEGIN");
  // This mode conflicts even with a plain SELECT, and the open transaction keeps the lock until
  // the connection ends.
  holder.query(fmt::format("LOCK TABLE {}.runs IN ACCESS EXCLUSIVE MODE", holder.identifier(schema)));
  ScriptedDialogs dialogs;
  auto window = std::make_unique<gui::HistoryWindow>(first, dialogs, nullptr,
                                                     std::make_shared<LabHistory>(lab, server.password_file));
  window->lab_switch->click();
  // Closing earlier could beat the query to the server and prove nothing; an ungranted lock shows
  // that the read is really stuck. The look at pg_locks does not touch the locked table, so it is
  // not held up itself.
  ASSERT_TRUE(shown([&] { return someone_waits(); }));
  ASSERT_TRUE(window->reading());
  const auto closing = std::chrono::steady_clock::now();
  // Destroys the window while its read still hangs; the time measured is that of the destructor.
  window.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 1s);
  // Ending the connection rolls back its transaction and frees the table, so the abandoned read
  // can finish.
  holder.disconnect();
}

}  // namespace
}  // namespace stand::testing
