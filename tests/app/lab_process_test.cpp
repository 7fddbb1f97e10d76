// The built program uploading to the lab database, killed with SIGKILL in the middle of a flush
// and started again: every run reaches the server once with all its samples. Against a real
// PostgreSQL that this test alone starts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "helpers/child_process.h"
#include "helpers/finished_runs.h"
#include "helpers/lab_server.h"
#include "helpers/temp_dir.h"
#include "stand/upload/lab_link.h"
#include "stand/upload/lab_sink.h"

namespace stand {
namespace {

using namespace std::chrono_literals;

constexpr int RUNS = 120;
constexpr int SAMPLES = 40;

class ZapuskLabProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(folder / "tmp");
    Config config;
    config.bind(1, "");
    config.lab_database = server.settings("stand");
    config.save(folder / CONFIG_NAME);
    testing::add_finished_runs(folder / "stand.db", {.runs = RUNS, .samples_per_run = SAMPLES});
  }

  std::map<std::string, std::string> environment() const {
    return {{"QT_QPA_PLATFORM", "offscreen"},
            {"TMPDIR", (folder / "tmp").string()},
            {"LD_LIBRARY_PATH", FAKE_HIDAPI_FOLDER},
            {"FAKE_HID_BUS", ""}};
  }
  std::int64_t count(const char* table) {
    return std::stoll(reader.query(fmt::format("SELECT count(*) FROM stand.{}", table)).at(0).at(0).value());
  }
  bool someone_waits() { return reader.query("SELECT count(*) FROM pg_locks WHERE NOT granted").at(0).at(0) != "0"; }

  testing::TempDir folder;
  testing::LabServer server{LAB_SERVER_SCRIPT};
  LabLink reader{server.settings("stand"), server.password_file};
};

TEST_F(ZapuskLabProcess, KilledMidFlushAndStartedAgainItSendsEveryRunOnceWithItsSamples) {
  // The tables as the program makes them, and a lock on the samples that stops its first run
  // inside its transaction.
  LabLink holder(server.settings("stand"), server.password_file);
  for (const std::string& statement : lab_schema_statements("stand")) holder.query(statement);
  holder.query("BEGIN");
  holder.query("LOCK TABLE stand.samples IN ACCESS EXCLUSIVE MODE");
  {
    const auto child = testing::detail::start_child(ZAPUSK_PROGRAM, {}, environment(), folder.path());
    bool killed = false;
    const testing::ChildRun run = testing::detail::collect_child(child, 60s, [&] {
      if (!killed && someone_waits()) killed = ::kill(child.pid, SIGKILL) == 0;
    });
    ASSERT_TRUE(killed) << run.err;
  }
  holder.disconnect();          // the lock goes with it
  EXPECT_EQ(count("runs"), 0);  // the killed transaction left nothing

  const auto child = testing::detail::start_child(ZAPUSK_PROGRAM, {}, environment(), folder.path());
  bool all_there = false;
  const testing::ChildRun again = testing::detail::collect_child(child, 60s, [&] {
    if (!all_there && count("runs") == RUNS) all_there = ::kill(child.pid, SIGTERM) == 0;
  });
  ASSERT_TRUE(all_there) << again.err;
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(count("samples"), RUNS * SAMPLES);
  EXPECT_EQ(reader.query("SELECT count(DISTINCT sync_id) FROM stand.runs").at(0).at(0), std::to_string(RUNS));
  Storage storage(folder / "stand.db");
  EXPECT_TRUE(storage.pending_sync(10, Destination::LAB).empty());
}

}  // namespace
}  // namespace stand
