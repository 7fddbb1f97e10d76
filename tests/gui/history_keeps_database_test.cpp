// Every export of the history window, and its copy of the database, refuses a file that would replace the results
// database it reads, however the operator's choice spells or links it, and leaves the database byte for byte.

#include <gmock/gmock.h>

#include <QCheckBox>
#include <QSpinBox>
#include <QTest>
#include <filesystem>
#include <functional>
#include <string>

#include "gui/history_fixture.h"
#include "gui/stand_fixture.h"
#include "helpers/file_text.h"
#include "stand/gui/history.h"
#include "stand/gui/pack_dialog.h"
#include "stand/packs/bdf.h"

namespace stand::gui::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

class HistoryKeepsDatabase : public StandTest {
 protected:
  void SetUp() override {
    auto session = discharges.start("SIM-A", 1);
    discharges.run(*session);
    history = std::make_unique<HistoryWindow>(storage, answers);
    history->resize(900, 600);
    history->select_runs({1});
  }

  std::filesystem::path database() const { return storage->path(); }

  SimulatedDischarges discharges{storage};
  ScriptedDialogs answers;
  std::unique_ptr<HistoryWindow> history;
};

TEST_F(HistoryKeepsDatabase, NoExportWritesOverTheDatabaseOrItsJournal) {
  std::filesystem::create_directories(folder / "x");
  std::filesystem::create_symlink(database(), folder / "link.csv");
  auto wal = database();
  wal += "-wal";
  // A folder for the analysis in which the run's own file name leads to the database.
  const auto trap = folder / "analiz";
  std::filesystem::create_directories(trap);
  std::filesystem::create_symlink(database(),
                                  trap / (bdf::base_name(*storage->get_run(1)) + std::string(bdf::DATA_SUFFIX)));

  const struct {
    const char* name;
    std::function<void(HistoryWindow&, ScriptedDialogs&)> export_to_database;
  } rows[] = {
      {"runs CSV over the database by another spelling",
       [&](HistoryWindow& h, ScriptedDialogs& a) {
         a.files.push_back(folder / "x" / ".." / "x" / ".." / "stand.db");
         h.export_csv();
       }},
      {"runs CSV through a link to the database",
       [&](HistoryWindow& h, ScriptedDialogs& a) {
         a.files.push_back(folder / "link.csv");
         h.export_csv();
       }},
      {"runs CSV over the write-ahead log",
       [&](HistoryWindow& h, ScriptedDialogs& a) {
         a.files.push_back(wal);
         h.export_csv();
       }},
      {"chart over the database",
       [&](HistoryWindow& h, ScriptedDialogs& a) {
         a.files.push_back(std::filesystem::relative(database()));
         h.save_chart();
       }},
      {"database copy over the database by another spelling",
       [&](HistoryWindow& h, ScriptedDialogs& a) {
         a.files.push_back(folder / "x" / ".." / "stand.db");
         h.save_database_copy();
       }},
      {"database copy through a link to the database",
       [&](HistoryWindow& h, ScriptedDialogs& a) {
         a.files.push_back(folder / "link.csv");
         h.save_database_copy();
       }},
      {"database copy over the write-ahead log",
       [&](HistoryWindow& h, ScriptedDialogs& a) {
         a.files.push_back(wal);
         h.save_database_copy();
       }},
      {"analysis files over the database",
       [&](HistoryWindow& h, ScriptedDialogs& a) {
         a.folders.push_back(trap);
         h.export_for_analysis();
       }},
  };
  const std::string before = ::stand::testing::file_text(database());
  const std::string wal_before = ::stand::testing::file_text(wal);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    answers.shown.clear();
    row.export_to_database(*history, answers);
    ASSERT_THAT(answers.shown, SizeIs(2));
    EXPECT_EQ(answers.shown[1].kind, "warn");
    EXPECT_EQ(answers.shown[1].title, "Файл не збережено");
    EXPECT_THAT(answers.shown[1].text, HasSubstr("це база результатів"));
    EXPECT_EQ(::stand::testing::file_text(database()), before);
    EXPECT_EQ(::stand::testing::file_text(wal), wal_before);
  }
  EXPECT_EQ(storage->get_run(1)->outcome, Outcome::DONE);  // still readable, as it was
}

// "Зберегти копію бази…" as the operator uses it, while the stand keeps writing: the copy holds
// what was stored, and the window says where it went.
TEST_F(HistoryKeepsDatabase, TheCopyOfTheDatabaseHoldsTheRunsStoredWhileAnotherRunsOn) {
  auto running = discharges.start("SIM-B", 2);
  discharges.run(*running, 3);
  const auto copy = folder / "kopii" / "kopiya.db";
  std::filesystem::create_directories(copy.parent_path());
  answers.files.push_back(copy);
  QTest::mouseClick(history->backup_button, Qt::LeftButton);
  ASSERT_THAT(answers.shown, SizeIs(1));
  EXPECT_EQ(answers.shown[0].kind, "save");
  EXPECT_EQ(answers.shown[0].title, "Зберегти копію бази");
  EXPECT_EQ(history->count_label->text().toStdString(), "Збережено копію бази: " + copy.string());
  discharges.run(*running);  // the stand goes on with its database

  Storage kept(copy, Storage::Access::READ_ONLY);
  ASSERT_THAT(kept.recent_runs(), SizeIs(2));
  EXPECT_EQ(kept.get_run(1)->outcome, Outcome::DONE);
  EXPECT_THAT(kept.samples_of(1), SizeIs(storage->samples_of(1).size()));
  EXPECT_THAT(kept.samples_of(1), ::testing::Not(::testing::IsEmpty()));
  EXPECT_EQ(kept.get_run(2)->outcome, Outcome::RUNNING);  // as it was at the copy
}

// A folder chosen as the copy's file: the window says so, and neither the folder nor a piece of a
// copy is left changed.
TEST_F(HistoryKeepsDatabase, ACopyOntoAFolderIsReportedAndLeavesNothing) {
  const auto in_the_way = folder / "kopiya.db";
  std::filesystem::create_directories(in_the_way / "inside");
  answers.files.push_back(in_the_way);
  history->save_database_copy();
  ASSERT_THAT(answers.shown, SizeIs(2));
  EXPECT_EQ(answers.shown[1].title, "Файл не збережено");
  EXPECT_THAT(answers.shown[1].text, HasSubstr("Не вдалося записати " + in_the_way.string()));
  EXPECT_TRUE(std::filesystem::is_directory(in_the_way / "inside"));
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

// "Скласти батарею…" is opened from the history, and its export is one of the history's.
TEST_F(HistoryKeepsDatabase, ThePacksCsvIsNotWrittenOverTheDatabase) {
  const stand::Run cell{.serial = "SIM-A",
                        .finished_at = "2026-12-01T10:00:00",
                        .capacity_ah = 2.5,
                        .outcome = Outcome::DONE,
                        .id = 1,
                        .cell = "C-1",
                        .ir_mohm = 30.0};
  PackDialog dialog({cell}, storage->path(), "поза групами", answers);
  dialog.series->setValue(1);
  dialog.parallel->setValue(1);
  dialog.compose();
  ASSERT_TRUE(dialog.pack());
  const std::string before = ::stand::testing::file_text(database());
  answers.shown.clear();
  answers.files.push_back(folder / "x" / ".." / "stand.db");
  std::filesystem::create_directories(folder / "x");
  dialog.export_csv();
  ASSERT_THAT(answers.shown, SizeIs(2));
  EXPECT_EQ(answers.shown[1].title, "Файл не збережено");
  EXPECT_THAT(answers.shown[1].text, HasSubstr("це база результатів"));
  EXPECT_EQ(::stand::testing::file_text(database()), before);
}

}  // namespace
}  // namespace stand::gui::testing
