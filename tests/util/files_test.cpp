#include "stand/util/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace stand {
namespace {

std::string content_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void put(const std::filesystem::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

TEST(AtomicFile, SiblingIsTheWholeNameWithTmpAppended) {
  EXPECT_EQ(files::temporary_sibling("/a/nalashtuvannya.json"), "/a/nalashtuvannya.json.tmp");
}

TEST(AtomicFile, ReplacesTheTargetAndAStaleSiblingLeavingNoSibling) {
  testing::TempDir dir;
  const auto target = dir / "state.json";
  put(target, "old old old old");
  put(files::temporary_sibling(target), "stale");
  files::write_atomically(target, "нове");
  EXPECT_EQ(content_of(target), "нове");
  EXPECT_FALSE(std::filesystem::exists(files::temporary_sibling(target)));
}

TEST(AtomicFile, FailedWriteLeavesTheTargetUntouched) {
  testing::TempDir dir;
  const auto target = dir / "state.json";
  put(target, "old");
  // a sibling that cannot be opened as a file
  std::filesystem::create_directories(files::temporary_sibling(target) / "inside");
  EXPECT_THROW(files::write_atomically(target, "new"), std::filesystem::filesystem_error);
  EXPECT_EQ(content_of(target), "old");
}

TEST(AtomicFile, MissingFolderFails) {
  testing::TempDir dir;
  EXPECT_THROW(files::write_atomically(dir / "absent" / "state.json", "new"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace stand
