/*
 * Checks on real files how a whole-file replacement and an append leave the disk, in temporary
 * folders made inside the tests. The replacement works through a sibling named after the target
 * plus ".tmp", so the tests put obstacles at that name or links at the target, write once, and
 * then look at every name involved. Success must leave no sibling and must not touch files that
 * stray links point to. Failures must surface as filesystem_error, with the target's old text
 * intact where there was one.
 */
#include "stand/util/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "helpers/file_text.h"
#include "helpers/temp_dir.h"

namespace stand {
namespace {

// The temporary stream closes at the end of the statement, so the text has reached the file before
// the next step reads it.
void put(const std::filesystem::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

bool present(const std::filesystem::path& path) {
  // symlink_status does not follow a link, so a link to nowhere counts as present. A plain
  // exists(path) would call it absent, and a leftover sibling link would go unnoticed.
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

// An absent file gives nullopt and an empty one an empty string, so a comparison notices a file
// that was created with nothing in it.
std::optional<std::string> content_if_present(const std::filesystem::path& file) {
  if (!present(file)) return std::nullopt;
  return testing::file_text(file);
}

TEST(AtomicFile, SiblingIsTheWholeNameWithTmpAppended) {
  EXPECT_EQ(files::temporary_sibling("/a/nalashtuvannya.json"), "/a/nalashtuvannya.json.tmp");
}

TEST(AtomicFile, AStaleSiblingGivesWayToAFreshFileAndIsNeverWrittenThrough) {
  using Path = const std::filesystem::path&;
  struct Row {
    const char* name;
    std::function<void(Path sibling, Path target, Path elsewhere)> leave;
  };
  const Row rows[] = {
      {"a file left by an earlier save", [](Path sibling, Path, Path) { put(sibling, "stale"); }},
      {"a link to the target itself",
       [](Path sibling, Path target, Path) { std::filesystem::create_symlink(target.filename(), sibling); }},
      {"a link to another file",
       [](Path sibling, Path, Path elsewhere) {
         // The file has its own text before the link is made, so a write that went through the
         // link would show as a change to it.
         put(elsewhere, "someone else's");
         std::filesystem::create_symlink(elsewhere, sibling);
       }},
      {"a link to nowhere",
       [](Path sibling, Path, Path elsewhere) { std::filesystem::create_symlink(elsewhere, sibling); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    const auto target = dir / "state.json";
    const auto sibling = files::temporary_sibling(target);
    const auto elsewhere = dir / "elsewhere.txt";
    // Longer than the new text on purpose: 15 bytes against 8, as each Cyrillic letter takes two.
    // An overwrite in place without truncation would leave "old old" at the end.
    put(target, "old old old old");
    row.leave(sibling, target, elsewhere);
    // Taken after the row's setup. For the link to nowhere it is nullopt, so the comparison below
    // also proves that no file was created through that link.
    const auto elsewhere_before = content_if_present(elsewhere);

    files::write_atomically(target, "нове");

    // Renaming a leftover link over the target would turn the target itself into a link, which a
    // look at the sibling alone would miss.
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(testing::file_text(target), "нове");
    EXPECT_FALSE(present(sibling));
    EXPECT_EQ(content_if_present(elsewhere), elsewhere_before);
  }
}

TEST(AtomicFile, ThroughALinkTheFileItLeadsToIsReplacedAndTheLinkStays) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, std::string>> links;  // made in this order: name, what it leads to
  };
  // Made before the table, because the absolute link's text contains this folder's path. The rows
  // share the folder, so each one has to clear its links away.
  testing::TempDir dir;
  const Row rows[] = {
      {"a relative link into another folder", {{"state.json", "data/state.json"}}},
      {"an absolute link", {{"state.json", (dir / "data" / "state.json").string()}}},
      {"a link to a link", {{"middle.json", "data/state.json"}, {"state.json", "middle.json"}}},
  };
  std::filesystem::create_directory(dir / "data");
  const auto file = dir / "data" / "state.json";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A relative text is stored as given and resolved from the folder that holds the link, so
    // "data/state.json" leads into this test's own data folder.
    for (const auto& [name, leads_to] : row.links) std::filesystem::create_symlink(leads_to, dir / name);
    // Reset for each row: the row before left the new text here, and a write that did nothing
    // would otherwise pass.
    put(file, "old");

    files::write_atomically(dir / "state.json", "нове");

    EXPECT_EQ(testing::file_text(file), "нове");
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    for (const auto& [name, leads_to] : row.links) {
      // Stops the test here because read_symlink throws on anything that is not a link.
      ASSERT_TRUE(std::filesystem::is_symlink(dir / name)) << name;
      EXPECT_EQ(std::filesystem::read_symlink(dir / name), leads_to);
      // The next row makes "state.json" again, and create_symlink fails on a name that exists.
      std::filesystem::remove(dir / name);
    }
    EXPECT_FALSE(present(files::temporary_sibling(file)));
    EXPECT_FALSE(present(dir / "state.json.tmp"));
  }
}

TEST(AtomicFile, ALoopOfLinksFailsAndWritesNothing) {
  testing::TempDir dir;
  // A link can be made before the file it names exists, which is what lets two links point at each
  // other.
  std::filesystem::create_symlink("b.json", dir / "a.json");
  std::filesystem::create_symlink("a.json", dir / "b.json");
  EXPECT_THROW(files::write_atomically(dir / "a.json", "new"), std::filesystem::filesystem_error);
  EXPECT_FALSE(present(dir / "a.json.tmp"));
  EXPECT_FALSE(present(dir / "b.json.tmp"));
}

TEST(AtomicFile, FailedWriteLeavesTheTargetUntouched) {
  testing::TempDir dir;
  const auto target = dir / "state.json";
  put(target, "old");
  // a sibling that cannot be opened as a file
  std::filesystem::create_directories(files::temporary_sibling(target) / "inside");
  EXPECT_THROW(files::write_atomically(target, "new"), std::filesystem::filesystem_error);
  EXPECT_EQ(testing::file_text(target), "old");
}

TEST(AtomicFile, MissingFolderFails) {
  testing::TempDir dir;
  EXPECT_THROW(files::write_atomically(dir / "absent" / "state.json", "new"), std::filesystem::filesystem_error);
}

TEST(AppendedFile, IsCreatedThenGrowsAtItsEnd) {
  testing::TempDir dir;
  const auto file = dir / "events.jsonl";
  files::append(file, "перший\n");
  // Appending nothing is valid and must add neither a line break nor a gap between the lines
  // around it.
  files::append(file, "");
  files::append(file, "другий\n");
  EXPECT_EQ(testing::file_text(file), "перший\nдругий\n");
}

TEST(AppendedFile, MissingFolderFails) {
  testing::TempDir dir;
  EXPECT_THROW(files::append(dir / "absent" / "events.jsonl", "рядок\n"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace stand
