#pragma once

// What every place that keeps saved packs must do, checked the same way over the stand's SQLite
// file and the lab's PostgreSQL: a pack comes back as it was saved, a cell stays in one kept pack,
// a name names one kept pack, and a dissolved pack's cells and name are free again.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stand/results/saved_packs.h"

namespace stand::testing {

// A pack of `series`×`parallel` cells named "{prefix}-{first}" onwards, with and without a resistance.
inline SavedPack pack_of_cells(const std::string& name, int series, int parallel, int first,
                               const std::string& prefix = "C") {
  SavedPack pack{.name = name,
                 .series = series,
                 .parallel = parallel,
                 .rule = KEEP_WEAKEST_RULE,
                 .max_ir_spread_mohm = 5.0,
                 .saved_by = "Олена"};
  int number = first;
  for (int block = 1; block <= series; ++block) {
    for (int place = 1; place <= parallel; ++place, ++number) {
      pack.cells.push_back({.block = block,
                            .place = place,
                            .cell = fmt::format("{}-{}", prefix, number),
                            .run_id = 100 + number,
                            .run_sync_id = fmt::format("sync-{}", number),
                            .capacity_ah = 3.0 - number / 1000.0,
                            .ir_mohm = number % 3 == 0 ? std::nullopt : std::optional(30.0 + number / 10.0),
                            .grade = number % 2 == 0 ? "A" : "B",
                            .stand = number % 2 == 0 ? "1" : "2"});
    }
  }
  return pack;
}

inline std::vector<std::string> names_of(const std::vector<SavedPack>& packs) {
  std::vector<std::string> names;
  for (const auto& pack : packs) names.push_back(pack.name);
  return names;
}

inline void expect_round_trip(PackShelf& shelf) {
  const SavedPack pack = pack_of_cells("Б-1 «перша»", 3, 2, 1);
  const SavedPack saved = shelf.save_pack(pack);
  ASSERT_TRUE(saved.id.has_value());
  EXPECT_THAT(saved.saved_at, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"));
  const auto kept = shelf.saved_packs();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, saved.id);
  EXPECT_EQ(kept[0].name, pack.name);
  EXPECT_EQ(kept[0].series, 3);
  EXPECT_EQ(kept[0].parallel, 2);
  EXPECT_EQ(kept[0].rule, KEEP_WEAKEST_RULE);
  EXPECT_EQ(kept[0].max_ir_spread_mohm, 5.0);
  EXPECT_EQ(kept[0].saved_by, "Олена");
  EXPECT_EQ(kept[0].saved_at, saved.saved_at);
  EXPECT_EQ(kept[0].cells, pack.cells);
}

inline void expect_one_pack_per_cell_and_name(PackShelf& shelf) {
  shelf.save_pack(pack_of_cells("A", 2, 2, 1));  // C-1..C-4
  try {
    shelf.save_pack(pack_of_cells("B", 2, 2, 4));  // C-4..C-7: C-4 is A's
    ADD_FAILURE() << "saved a pack with a cell of another";
  } catch (const CellAlreadyPacked& refusal) {
    EXPECT_EQ(refusal.cell(), "C-4");
    EXPECT_EQ(refusal.pack(), "A");
    EXPECT_THAT(refusal.what(), ::testing::HasSubstr("Елемент C-4 уже в батареї «A»"));
  }
  EXPECT_THROW(shelf.save_pack(pack_of_cells("A", 1, 1, 50)), PackNameTaken);
  EXPECT_THAT(names_of(shelf.saved_packs()), ::testing::ElementsAre("A"));  // nothing of B or the second A
  EXPECT_EQ(shelf.saved_packs()[0].cells.size(), 4u);

  // Dissolved, A frees its cells and its name; its record stays out of the list of kept packs.
  const auto dissolved = shelf.dissolve_pack("A");
  ASSERT_TRUE(dissolved.has_value());
  EXPECT_EQ(dissolved->cells.size(), 4u);
  EXPECT_FALSE(shelf.dissolve_pack("A").has_value());
  EXPECT_TRUE(shelf.saved_packs().empty());
  shelf.save_pack(pack_of_cells("B", 2, 2, 4));
  shelf.save_pack(pack_of_cells("A", 1, 3, 1));                                  // C-1..C-3, back in stock
  EXPECT_THAT(names_of(shelf.saved_packs()), ::testing::ElementsAre("A", "B"));  // newest first
}

inline void expect_unsaveable_refused(PackShelf& shelf) {
  SavedPack twice = pack_of_cells("T", 1, 2, 1);
  twice.cells[1].cell = twice.cells[0].cell;
  SavedPack nameless = pack_of_cells("", 1, 2, 1);
  SavedPack empty = pack_of_cells("E", 0, 0, 1);
  for (const SavedPack& pack : {twice, nameless, empty}) EXPECT_THROW(shelf.save_pack(pack), std::invalid_argument);
  EXPECT_TRUE(shelf.saved_packs().empty());
}

}  // namespace stand::testing
