// The support folder's bound: the newest sessions within a count and a size, on a real folder of
// sessions of known sizes, and a new recorder pruning the folder it starts in.

#include "stand/support/sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "helpers/eventually.h"
#include "helpers/temp_dir.h"
#include "stand/support/recorder.h"

namespace stand::support {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// "20240501-1403{second}-0000000{n}": sessions whose names sort as the order of their starts.
std::string session_name(int n) { return fmt::format("20240501-1403{:02}-{:08x}", n, n); }

class PruneTest : public ::testing::Test {
 protected:
  // A session of `bytes` in two files, one of them in a subfolder.
  void make_session(int n, std::uintmax_t bytes) {
    const fs::path folder = dir / session_name(n);
    fs::create_directories(folder / "inner");
    std::ofstream(folder / "state.json") << std::string(bytes / 2, 's');
    std::ofstream(folder / "inner" / "events.jsonl") << std::string(bytes - bytes / 2, 'e');
  }

  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }

  static std::vector<std::string> names(std::initializer_list<int> numbers) {
    std::vector<std::string> made;
    for (const int n : numbers) made.push_back(session_name(n));
    return made;
  }

  ::stand::testing::TempDir dir;
};

TEST_F(PruneTest, KeepsTheNewestWithinWhicheverLimitIsReachedFirst) {
  struct Row {
    const char* name;
    SessionLimits limits;
    std::vector<std::string> kept;
  };
  // Sessions 1 (oldest) to 6 (the one being written) of 100 bytes each, session 3 of 1000.
  const Row rows[] = {
      {"count binds", {.sessions = 2, .bytes = 100'000}, names({5, 6})},
      {"size binds", {.sessions = 20, .bytes = 350}, names({4, 5, 6})},
      {"a large session takes everything older with it", {.sessions = 20, .bytes = 1200}, names({4, 5, 6})},
      {"both generous", {.sessions = 20, .bytes = 100'000}, names({1, 2, 3, 4, 5, 6})},
      {"the current session stays even over both", {.sessions = 0, .bytes = 0}, names({6})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const int n : {1, 2, 4, 5, 6}) make_session(n, 100);
    make_session(3, 1000);

    const std::vector<std::string> removed = prune_sessions(dir.path(), session_name(6), row.limits);
    EXPECT_THAT(left(), ElementsAreArray(row.kept));
    EXPECT_EQ(removed.size() + row.kept.size(), 6u);
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
  }
}

// The session being written may be older by its name than others (a clock set back since).
TEST_F(PruneTest, TheSessionBeingWrittenIsNeverRemovedAndCountsFirst) {
  for (const int n : {1, 2, 3}) make_session(n, 100);
  EXPECT_THAT(prune_sessions(dir.path(), session_name(1), {.sessions = 2, .bytes = 100'000}),
              ElementsAre(session_name(2)));
  EXPECT_THAT(left(), ElementsAre(session_name(1), session_name(3)));
}

// The folder may be one the operator chose, with other things in it.
TEST_F(PruneTest, OnlyFoldersNamedAsSessionsAreTouched) {
  for (const int n : {1, 2}) make_session(n, 100);
  fs::create_directories(dir / "20240501-140301-notahex!" / "x");
  fs::create_directories(dir / "photos");
  std::ofstream(dir / (session_name(0))) << "a file with a session's name";
  prune_sessions(dir.path(), session_name(2), {.sessions = 1, .bytes = 100'000});
  EXPECT_THAT(left(), ElementsAre(session_name(0), "20240501-140301-notahex!", session_name(2), "photos"));
}

TEST_F(PruneTest, AMissingFolderIsNothingToPrune) {
  EXPECT_THAT(prune_sessions(dir / "absent", session_name(1)), IsEmpty());
}

TEST_F(PruneTest, ANewRecorderLeavesTheNewestSessionsAndItsOwn) {
  for (int n = 1; n <= 5; ++n) make_session(n, 100);
  SupportRecorder recorder(dir.path(), monotonic_clock(), DEFAULT_INTERVAL, DEFAULT_STALE_AFTER,
                           {.sessions = 3, .bytes = 100'000});
  ASSERT_TRUE(::stand::testing::eventually([&] { return left().size() == 3; })) << ::testing::PrintToString(left());
  recorder.close();
  EXPECT_THAT(left(), ElementsAre(session_name(4), session_name(5), recorder.session_id()));
}

}  // namespace
}  // namespace stand::support
