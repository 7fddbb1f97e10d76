// The upload as start-up builds it, and the whole program uploading a backlog to a local Google.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "fakes/fake_google.h"
#include "helpers/child_process.h"
#include "helpers/scoped_variable.h"
#include "helpers/temp_dir.h"
#include "stand/app/syncer.h"
#include "stand/config/config.h"
#include "stand/results/storage.h"
#include "stand/upload/sheets.h"

namespace stand::app {
namespace {

using namespace std::chrono_literals;
using ::stand::testing::FakeGoogle;
using ::stand::testing::ScopedVariable;
using ::testing::HasSubstr;

// Each test gets its own folder, configuration and database, and calls build_syncers() in this
// process; no flush is made.
class BuildSyncer : public ::testing::Test {
 protected:
  // A worksheet is configured by default. Tests that want none clear the field in memory only; the
  // saved file keeps it.
  void SetUp() override {
    config.spreadsheet = FakeGoogle::SPREADSHEET_KEY;
    config.save(folder / CONFIG_NAME);
  }

  ::stand::testing::TempDir folder;
  Config config;
  // Declared after folder because its initializer uses it. Members are destroyed in reverse, so
  // this reference to the storage is dropped before the folder object goes.
  std::shared_ptr<Storage> storage = std::make_shared<Storage>(folder / "stand.db");
};

TEST_F(BuildSyncer, NoSpreadsheetNoSyncerAndTheEnvironmentIsNotConsulted) {
  config.spreadsheet.clear();
  // With a spreadsheet configured this same value makes build_syncers() throw, as the last test of
  // this fixture shows. An empty result without an exception therefore means the variable was not
  // judged.
  const ScopedVariable unsafe("STAND_SHEETS_API", "http://sheets.example.com");
  EXPECT_TRUE(build_syncers(config, storage).empty());
}

TEST_F(BuildSyncer, ASpreadsheetGivesASyncerWithoutTouchingTheKeyFileOrTheNetwork) {
  // Neither the key file nor the API root exists: the first flush finds out, not the start.
  const ScopedVariable api("STAND_SHEETS_API", "http://127.0.0.1:9");
  // Plain http is accepted here because the address is this computer's own; to another host it is
  // refused.
  const auto syncers = build_syncers(config, storage);
  ASSERT_EQ(syncers.size(), 1u);
  EXPECT_EQ(syncers[0]->destination(), Destination::SHEET);
}

// Either destination alone, or both, the worksheet's first; neither the password file nor the
// server is touched before the first flush.
TEST_F(BuildSyncer, EachConfiguredDestinationGetsItsOwnSyncer) {
  const LabDatabase lab{.host = "127.0.0.1", .port = 9, .dbname = "lab", .user = "stand", .password_file = "немає"};
  config.lab_database = lab;
  const auto both = build_syncers(config, storage);
  // ASSERT, not EXPECT: with fewer syncers the indexing below would run past the end.
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]->destination(), Destination::SHEET);
  EXPECT_EQ(both[1]->destination(), Destination::LAB);

  config.spreadsheet.clear();
  const auto lab_only = build_syncers(config, storage);
  ASSERT_EQ(lab_only.size(), 1u);
  EXPECT_EQ(lab_only[0]->destination(), Destination::LAB);
}

TEST_F(BuildSyncer, AnUnsafeOrMissingEndpointSettingFailsTheStartWithWhatToDo) {
  struct Row {
    const char* name;
    const char* variable;
    std::string value;
  };
  const Row rows[] = {
      {"plain http to another computer", "STAND_SHEETS_API", "http://sheets.example.com"},
      {"CA file that does not exist", "STAND_CA_BUNDLE", (folder / "немає.pem").string()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Lives for one pass of the loop, so the first row's refused address is gone before the second
    // row is tried and cannot cause its refusal.
    const ScopedVariable setting(row.variable, row.value);
    try {
      build_syncers(config, storage);
      // Records the failure without throwing, so the remaining row is still tried.
      ADD_FAILURE() << "started anyway";
    } catch (const std::runtime_error& refusal) {
      EXPECT_THAT(refusal.what(), HasSubstr("Змінну середовища для звʼязку з таблицею відхилено: "));
      EXPECT_THAT(refusal.what(), HasSubstr(row.variable));
      EXPECT_THAT(refusal.what(), HasSubstr(row.value));
      EXPECT_THAT(refusal.what(), HasSubstr("Виправте її або приберіть"));
    }
  }
}

#if defined(ZAPUSK_PROGRAM) && defined(FAKE_HIDAPI_FOLDER)

constexpr int BACKLOG = 120;           // more than two batches: the worker drains it over several flushes
constexpr auto UPLOAD_DEADLINE = 60s;  // the flushes follow each other at once, not 30 s apart

// A stand without loads whose database holds finished runs from earlier days.
TEST(ZapuskUpload, TheWholeBacklogReachesTheWorksheetOnceAndSigtermEndsTheProgramCleanly) {
  const ::stand::testing::TempDir folder;
  FakeGoogle google;
  google.write_key_file(folder / "google.json");
  Config config;
  config.spreadsheet = FakeGoogle::SPREADSHEET_KEY;
  config.save(folder / CONFIG_NAME);
  std::set<std::string> sync_ids;
  {
    // The inner block ends this Storage before the program opens the same database file.
    Storage storage(folder / config.database);
    for (int i = 0; i < BACKLOG; ++i) {
      const stand::Run run =
          storage.start_run(stand::Run{.serial = "SN-" + std::to_string(i), .stand = "1", .position = 1});
      // Finishing the run makes it part of the backlog. Capacities differ by run: number 5 gets
      // 2.005 Ah, number 119 gets 2.119 Ah.
      storage.finish_run(*run.id, {.capacity_ah = 2.0 + i / 1000.0, .outcome = Outcome::DONE});
      sync_ids.insert(run.sync_id);
    }
  }

  // Row 1 is the header, so 121 used rows mean 120 runs. Until the program has made the worksheet
  // the answer is 0, and sheet() is not asked for it.
  const auto rows_in_sheet = [&] {
    return google.has_sheet(config.worksheet) ? google.sheet(config.worksheet).last_used_row() - 1 : 0;
  };
  const std::map<std::string, std::string> environment = {{"QT_QPA_PLATFORM", "offscreen"},
                                                          {"LD_LIBRARY_PATH", FAKE_HIDAPI_FOLDER},
                                                          {"FAKE_HID_BUS", ""},
                                                          {"STAND_SHEETS_API", google.api_root()},
                                                          {"STAND_CA_BUNDLE", ""}};
  // The condition is "at least", not "exactly": a run sent twice must not leave the test waiting
  // for the deadline. Duplicates are caught by the comparison at the end.
  const auto run = ::stand::testing::run_child_until(
      ZAPUSK_PROGRAM, {"--config", (folder / CONFIG_NAME).string()}, environment, folder.path(),
      [&] { return rows_in_sheet() >= BACKLOG; }, SIGTERM, UPLOAD_DEADLINE);

  // The checks go from the outside in: no timeout, then an end caused by the signal, and only then
  // the status. Zero shows that the program handled SIGTERM and left normally instead of being
  // killed by it.
  ASSERT_FALSE(run.timed_out) << run.err;
  ASSERT_TRUE(run.signalled) << "ended by itself with " << run.status << ":\n" << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  const ::stand::testing::FakeSheet sheet = google.sheet(config.worksheet);
  // A multiset keeps repeats that a set would hide: one run uploaded twice gives 121 entries
  // against 120 expected.
  std::multiset<std::string> uploaded;
  for (std::int64_t row = 2; row <= sheet.last_used_row(); ++row) {
    const auto id = sheet.cell(row, ID_INDEX);
    // A cell without a string becomes a placeholder, so a missing id shows up as a difference
    // instead of throwing from get().
    uploaded.insert(id.is_string() ? id.get<std::string>() : "(порожньо)");
  }
  EXPECT_EQ(uploaded, std::multiset<std::string>(sync_ids.begin(), sync_ids.end()));
}

#endif

}  // namespace
}  // namespace stand::app
