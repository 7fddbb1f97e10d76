#include "stand/util/machine_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helpers/temp_dir.h"

namespace stand {
namespace {

TEST(MachineLock, AHeldLockRefusesEveryOtherTakerUntilItsHolderGoes) {
  testing::TempDir folder;
  const auto file = folder / "claim.lock";
  auto held = MachineLock::try_take(file);
  ASSERT_TRUE(held);
  EXPECT_FALSE(MachineLock::try_take(file));
  EXPECT_TRUE(MachineLock::try_take(folder / "other.lock"));
  held.reset();
  EXPECT_FALSE(std::filesystem::exists(file));  // nothing left behind
  EXPECT_TRUE(MachineLock::try_take(file));
}

TEST(MachineLock, TheFileIsWritableForEveryUserWhateverTheUmask) {
  testing::TempDir folder;
  const mode_t earlier = ::umask(077);
  const auto held = MachineLock::try_take(folder / "claim.lock");
  ::umask(earlier);
  ASSERT_TRUE(held);
  struct stat made {};
  ASSERT_EQ(::stat((folder / "claim.lock").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0666u);
}

TEST(MachineLock, AFileThatCannotBeMadeIsAnErrorNamingIt) {
  testing::TempDir folder;
  const auto file = folder / "missing" / "claim.lock";
  try {
    MachineLock::try_take(file);
    FAIL() << "no error";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(error.path1(), file);
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

// What a process of another user finds when it tries the lock: 1 taken, 0 held elsewhere, 2 error.
int try_as_another_user(const std::filesystem::path& file, bool keep_its_file) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int answer = 2;
    try {
      auto lock = MachineLock::try_take(file);
      answer = lock ? 1 : 0;
      if (keep_its_file) ::_exit(answer);  // a program killed while holding it: no clean-up
    } catch (...) {
    }
    ::_exit(answer);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The case two copies of the program under two user accounts meet: the folder is shared and sticky
// as /run/lock is, and neither user may write the other's files unless they are made for all.
TEST(MachineLock, ProcessesOfTwoUsersShareOneClaim) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  testing::TempDir folder;
  std::filesystem::permissions(folder.path(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  const auto file = folder / "claim.lock";

  auto held = MachineLock::try_take(file);
  ASSERT_TRUE(held);
  EXPECT_EQ(try_as_another_user(file, false), 0);  // refused, and not an error on the file
  held.reset();
  EXPECT_EQ(try_as_another_user(file, true), 1);

  // The other user's file stayed behind with its process gone: the claim is free again.
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(MachineLock::try_take(file));
}

}  // namespace
}  // namespace stand
