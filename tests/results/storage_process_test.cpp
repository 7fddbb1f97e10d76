// The database shared with other processes: a result survives the death of the process that
// wrote it, and another process's write lock fails an operation instead of hanging it.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "helpers/temp_dir.h"
#include "stand/results/storage.h"

namespace stand {
namespace {

using ::testing::AllOf;
using ::testing::Property;
using ::testing::Throws;

// A child process running `body`, which does its work and then calls the `hold` it is given:
// that tells the parent the work is done and waits, with everything the body opened still
// open, until the parent releases or kills the child. The child never returns into the test
// framework.
class Child {
 public:
  using Hold = std::function<void()>;

  explicit Child(const std::function<void(const Hold&)>& body) {
    int report[2], release[2];
    if (::pipe(report) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    _pid = ::fork();
    if (_pid == 0) {
      ::close(report[0]);
      ::close(release[1]);
      const Hold hold = [&] {
        (void)!::write(report[1], "1", 1);
        char ignored;
        (void)!::read(release[0], &ignored, 1);
      };
      try {
        body(hold);
      } catch (...) {
      }
      ::_exit(0);  // a body that failed before `hold` reports nothing: the parent reads EOF
    }
    ::close(report[1]);
    ::close(release[0]);
    _report = report[0];
    _release = release[1];
  }
  ~Child() {
    if (_pid > 0) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
    ::close(_report);
    if (_release >= 0) ::close(_release);
  }

  // True when the body reached `hold`; false when it failed or died before.
  bool reported_success() {
    char word = 0;
    return ::read(_report, &word, 1) == 1 && word == '1';
  }
  int kill_hard() {
    ::kill(_pid, SIGKILL);
    return wait();
  }
  int release() {
    ::close(_release);
    _release = -1;
    return wait();
  }

 private:
  int wait() {
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
    return status;
  }

  pid_t _pid = -1;
  int _report = -1;
  int _release = -1;
};

class StorageProcess : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path file = dir / "stand.db";
};

// Each child opens its own connection; no connection is open in this process while it forks.
TEST_F(StorageProcess, FinishedResultSurvivesTheProcessBeingKilledRightAfter) {
  std::int64_t id = 0;
  {
    Storage storage(file);
    id = *storage.start_run(stand::Run{.serial = "SN-1"}).id;
  }
  Child child([&](const Child::Hold& hold) {
    Storage storage(file);
    storage.finish_run(id, {.capacity_ah = 2.875, .energy_wh = 10.5, .last_volts = 2.79, .note = "готово"});
    hold();  // killed here, with the storage still open
  });
  ASSERT_TRUE(child.reported_success());
  const int status = child.kill_hard();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  Storage storage(file);
  const auto run = storage.get_run(id).value();
  EXPECT_EQ(run.outcome, Outcome::DONE);
  EXPECT_EQ(run.capacity_ah, 2.875);
  EXPECT_EQ(run.note, "готово");
  EXPECT_TRUE(run.finished_at);
  EXPECT_EQ(storage.pending_sync().size(), 1u);
}

TEST_F(StorageProcess, AnotherProcessesWriteLockFailsWritesWithTheBusyErrorInsteadOfHanging) {
  std::int64_t id = 0;
  {
    Storage storage(file);
    id = *storage.start_run(stand::Run{.serial = "SN-1"}).id;
    storage.finish_run(id, {});
  }
  Child holder([&](const Child::Hold& hold) {
    SQLite::Database db(file, SQLite::OPEN_READWRITE);
    db.exec("BEGIN IMMEDIATE");
    hold();
  });
  ASSERT_TRUE(holder.reported_success());

  Storage storage(file);  // opening an up-to-date file needs no write lock
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"start_run", [&] { storage.start_run(stand::Run{.serial = "SN-1"}); }},
      {"finish_run", [&] { storage.finish_run(id, {}); }},
      {"add_sample", [&] { storage.add_sample(id, {}); }},
      {"mark_synced", [&] { storage.mark_synced({id}); }},
      {"reserve_sheet_row", [&] { storage.reserve_sheet_row("sheet/1", "run-a", 2); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(write, Throws<StorageError>(
                           AllOf(Property(&StorageError::code, SQLITE_BUSY), Property(&StorageError::busy, true))));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // waited, but did not hang
  }
  EXPECT_EQ(storage.pending_sync().size(), 1u);  // reading goes on beside the writer

  holder.release();
  storage.add_sample(id, {});  // nothing was left half-done
  storage.mark_synced({id});
  EXPECT_TRUE(storage.get_run(id)->synced_at);
}

}  // namespace
}  // namespace stand
