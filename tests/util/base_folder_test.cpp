/*
 * Checks where the program keeps its files and how that folder is made. The choice depends on a
 * Surroundings value, so the table and the failure test can describe a Windows or Linux
 * installation without changing the real environment; one test fills that value from this process
 * through this_process. prepare_base_folder arrives at the same folder and also creates it, so its
 * tests work under a temporary directory.
 */
#include "stand/util/base_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "helpers/scoped_variable.h"
#include "helpers/temp_dir.h"

namespace stand::folders {
namespace {

using ::testing::HasSubstr;

// Only this helper sets per_user; the Windows row leaves it at its default and gets the
// executable's folder instead. For xdg_data_home, nullopt means unset and "" means set but empty,
// and the table expects both to fall back to home.
Surroundings packaged_for_a_user(std::optional<std::string> xdg_data_home, std::optional<std::string> home) {
  return {.packaged = true,
          .per_user = true,
          .executable = "/usr/bin/zapusk",
          .working = "/srv/stand",
          .xdg_data_home = std::move(xdg_data_home),
          .home = std::move(home)};
}

TEST(BaseFolder, FollowsTheBuildAndForTheLinuxPackageTheUsersDataFolder) {
  struct Row {
    const char* name;
    Surroundings place;
    std::filesystem::path folder;
  };
  const Row rows[] = {
      {"development build: the working folder",
       {.packaged = false, .executable = "/home/o/stand/build/zapusk", .working = "/home/o/stand", .home = "/home/o"},
       "/home/o/stand"},
      {"Windows package: beside the program",
       {.packaged = true, .executable = "C:/Orvalda/zapusk.exe", .working = "C:/Users/o", .home = "C:/Users/o"},
       "C:/Orvalda"},
      {"Linux package: XDG_DATA_HOME", packaged_for_a_user("/data/o", "/home/o"), "/data/o/orvalda"},
      {"Linux package: XDG_DATA_HOME unset", packaged_for_a_user(std::nullopt, "/home/o"),
       "/home/o/.local/share/orvalda"},
      {"Linux package: XDG_DATA_HOME empty", packaged_for_a_user("", "/home/o"), "/home/o/.local/share/orvalda"},
      // The XDG rule: a relative path is invalid and ignored, not taken against the working folder.
      {"Linux package: XDG_DATA_HOME relative", packaged_for_a_user("data", "/home/o"), "/home/o/.local/share/orvalda"},
      {"Linux package: no home, XDG_DATA_HOME", packaged_for_a_user("/data/o", std::nullopt), "/data/o/orvalda"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(base_folder(row.place), row.folder);
  }
}

TEST(BaseFolder, AUserWithoutAHomeIsToldWhatToSet) {
  // The lambda postpones the call, so the matcher can run it and catch the exception itself.
  EXPECT_THAT([] { base_folder(packaged_for_a_user(std::nullopt, std::nullopt)); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("задайте HOME або XDG_DATA_HOME")));
}

TEST(BaseFolder, ThisProcessReadsItsEnvironmentOnlyForThePackage) {
  const testing::TempDir dir;
  const testing::ScopedVariable data("XDG_DATA_HOME", (dir / "data").string());
  const testing::ScopedVariable home("HOME", (dir / "home").string());
  // Both variables are set here, yet the unpackaged build still answers with the working folder.
  EXPECT_EQ(base_folder(this_process(false)), std::filesystem::current_path());
  EXPECT_EQ(base_folder(this_process(true)), dir / "data" / "orvalda");
  // An empty value counts as unset, so the next call must move on to HOME. Being declared last,
  // this override is also the first one undone.
  const testing::ScopedVariable no_data("XDG_DATA_HOME", "");
  EXPECT_EQ(base_folder(this_process(true)), dir / "home" / ".local" / "share" / "orvalda");
}

TEST(BaseFolder, TheFirstStartMakesItWithItsParentsAndLaterStartsFindIt) {
  const testing::TempDir dir;
  // Neither "new" nor "data" exists yet, so three levels have to be made. The missing home shows
  // that XDG_DATA_HOME is enough by itself.
  const Surroundings place = packaged_for_a_user((dir / "new" / "data").string(), std::nullopt);
  EXPECT_EQ(prepare_base_folder(place), dir / "new" / "data" / "orvalda");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "new" / "data" / "orvalda"));
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // second call, which must accept the existing folder and leave its contents in place.
  std::ofstream(dir / "new" / "data" / "orvalda" / "stand.db") << "kept";
  EXPECT_EQ(prepare_base_folder(place), dir / "new" / "data" / "orvalda");
  EXPECT_TRUE(std::filesystem::exists(dir / "new" / "data" / "orvalda" / "stand.db"));
}

TEST(BaseFolder, AFolderThatCannotBeMadeIsNamedWithTheReason) {
  const testing::TempDir dir;
  // A regular file in the parent's place blocks creation even for a user whom folder permissions
  // would not stop.
  std::ofstream(dir / "data") << "a file where the folder would go";
  const Surroundings place = packaged_for_a_user((dir / "data").string(), std::nullopt);
  EXPECT_THAT([&] { prepare_base_folder(place); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  HasSubstr("не вдалося створити теку файлів програми " + (dir / "data" / "orvalda").string() + ": ")));
}

}  // namespace
}  // namespace stand::folders
