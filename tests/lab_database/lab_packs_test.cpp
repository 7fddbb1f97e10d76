// Saved packs in the lab database, on a real PostgreSQL: the shelf's rules as in the stand's file,
// two stands saving packs that share a cell at the same moment, and `lab` run as a process over
// the lab (--lab): matching every stand's cells, keeping and dissolving a pack there.

#include "stand/upload/lab_packs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "helpers/child_process.h"
#include "helpers/eventually.h"
#include "helpers/shelf_checks.h"
#include "lab_database/lab_fixture.h"
#include "stand/packs/matcher.h"
#include "stand/packs/pack_text.h"
#include "stand/packs/stock.h"
#include "stand/upload/lab_history.h"

namespace stand::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

[[maybe_unused]] const LabServerEnvironment& SERVER = LabServerEnvironment::instance();

constexpr int RACES = 25;

class LabPacksTest : public LabFixture {
 protected:
  std::shared_ptr<LabPacks> shelf_of(const std::string& stand) const {
    return std::make_shared<LabPacks>(lab, server.password_file, stand);
  }
  std::shared_ptr<LabPacks> shelf = shelf_of("1");
};

TEST_F(LabPacksTest, APackComesBackAsSaved) { expect_round_trip(*shelf); }

TEST_F(LabPacksTest, ACellIsInOneKeptPackAndANameNamesOne) { expect_one_pack_per_cell_and_name(*shelf); }

TEST_F(LabPacksTest, RefusesAPackThatCannotBeSaved) { expect_unsaveable_refused(*shelf); }

// Both stands' saves are held at their cells' insert by a lock of the test's until both wait there,
// each past any look it might have taken beforehand; let go together, exactly one pack stands,
// and the other stand is told which cell and which pack, every time.
TEST_F(LabPacksTest, OfTwoStandsSavingASharedCellAtOnceExactlyOneWins) {
  const auto first_stand = shelf_of("1");
  const auto second_stand = shelf_of("2");
  first_stand->saved_packs();  // makes the tables
  LabLink holder(lab, server.password_file);
  for (int race = 0; race < RACES; ++race) {
    SCOPED_TRACE(race);
    // P-{race}-1..4 and P-{race}-4..7: the fourth cell in both.
    const std::string prefix = fmt::format("P{}", race);
    const SavedPack packs[] = {pack_of_cells(prefix + "-перша", 2, 2, 1, prefix),
                               pack_of_cells(prefix + "-друга", 2, 2, 4, prefix)};
    holder.query("BEGIN");
    holder.query(fmt::format("LOCK TABLE {}.pack_cells IN SHARE MODE", holder.identifier(schema)));
    std::string outcome[2];
    std::thread stands[2];
    for (int s = 0; s < 2; ++s) {
      stands[s] = std::thread([&, s] {
        try {
          (s == 0 ? first_stand : second_stand)->save_pack(packs[s]);
          outcome[s] = "saved";
        } catch (const CellAlreadyPacked& refusal) {
          outcome[s] = fmt::format("{} in {}", refusal.cell(), refusal.pack());
        } catch (const std::exception& error) {
          outcome[s] = error.what();
        }
      });
    }
    const bool both_wait = eventually(
        [&] { return reader.query("SELECT count(*) FROM pg_locks WHERE NOT granted").at(0).at(0) == "2"; }, 10s);
    holder.query("COMMIT");
    for (auto& stand : stands) stand.join();
    ASSERT_TRUE(both_wait);
    const int winner = outcome[0] == "saved" ? 0 : 1;
    EXPECT_EQ(outcome[winner], "saved");
    EXPECT_EQ(outcome[1 - winner], fmt::format("{}-4 in {}", prefix, packs[winner].name));
    const auto kept = reader.query(fmt::format("SELECT p.name, count(*) FROM {0}.packs p JOIN {0}.pack_cells c "
                                               "USING (pack_id) WHERE p.name LIKE $1 GROUP BY p.name",
                                               reader.identifier(schema)),
                                   {prefix + "-%"});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0][0], packs[winner].name);
    EXPECT_EQ(kept[0][1], "4");
  }
  EXPECT_EQ(count("SELECT count(*) FROM {}.packs"), RACES);  // the refused ones left nothing behind
}

// A stand with the lab database keeps its copy of what the lab took, and the lab's refusal is the
// refusal: nothing reaches the stand's file then.
TEST_F(LabPacksTest, TheLabDecidesAndTheStandKeepsACopy) {
  packs::LabFirstShelf both(shelf, first);
  both.save_pack(pack_of_cells("A", 2, 2, 1));
  EXPECT_TRUE(both.warning().empty());
  EXPECT_THAT(names_of(first->saved_packs()), ::testing::ElementsAre("A"));
  shelf_of("2")->save_pack(pack_of_cells("B", 1, 2, 10));  // another stand's, not in this file
  EXPECT_THROW(both.save_pack(pack_of_cells("C", 1, 2, 11)), CellAlreadyPacked);
  EXPECT_THAT(names_of(first->saved_packs()), ::testing::ElementsAre("A"));
  EXPECT_THAT(names_of(both.saved_packs()), ::testing::ElementsAre("B", "A"));
  ASSERT_TRUE(both.dissolve_pack("A").has_value());
  EXPECT_TRUE(first->saved_packs().empty());
}

// Ten done runs on each of two stands in the lab (cells "Стенд-1-0000i", "Стенд-2-0000i"), and the
// configuration of a stand that names the lab.
class LabToolOverLab : public LabPacksTest {
 protected:
  void SetUp() override {
    add_finished_runs(folder / "first.db", {.stand = "Стенд-1", .runs = 10});
    add_finished_runs(folder / "second.db", {.stand = "Стенд-2", .runs = 10});
    ASSERT_TRUE(drain(*syncer_of(first)).ok());
    ASSERT_TRUE(drain(*syncer_of(second)).ok());
    Config config;
    config.stand = "Стенд-1";
    config.operator_ = "Олена";
    config.lab_database = lab;
    config.save(folder / "stand.json");
  }

  ChildRun lab_tool(std::vector<std::string> args) {
    return run_child(LAB_PROGRAM, std::move(args), {}, folder.path(), 60s);
  }
};

TEST_F(LabToolOverLab, MatchesEveryStandsCellsAndKeepsThePackInTheLab) {
  const std::vector<std::string> shape = {"--series", "4", "--parallel", "3"};
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), shape.begin(), shape.end());
    return args;
  };
  const auto saved = lab_tool(with({"pack", "--lab", "stand.json", "--save", "L-1"}));
  ASSERT_EQ(saved.status, 0) << saved.err;
  LabHistory history(lab, server.password_file);
  const packs::Pack expected = packs::match(packs::candidates_of(history.find_runs({.limit = packs::EVERY_RUN})).cells,
                                            {.series = 4, .parallel = 3});
  EXPECT_THAT(saved.out, StartsWith(packs::pack_report(expected)));
  std::set<std::string> stands;
  for (const auto& block : expected.blocks) {
    for (const auto& cell : block.cells) stands.insert(cell.stand);
  }
  EXPECT_THAT(stands, ::testing::ElementsAre("Стенд-1", "Стенд-2"));

  const auto kept = shelf->saved_packs();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].saved_by, "Олена");  // the configuration's operator
  EXPECT_EQ(kept[0].cells, packs::saved_of(expected, {}, "", "").cells);
  EXPECT_EQ(lab_tool({"packs", "--lab", "stand.json"}).out, packs::saved_pack_line(kept[0]) + "\n");

  // The second pack from the eight cells left: none of the first's.
  const auto next = lab_tool({"pack", "--lab", "stand.json", "--series", "4", "--parallel", "2"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_THAT(next.out, HasSubstr("Пропущено елементів, що вже в збережених батареях: 12\n"));
  const auto too_many = lab_tool(with({"pack", "--lab", "stand.json"}));
  EXPECT_EQ(too_many.status, 1);
  EXPECT_THAT(too_many.err, HasSubstr("лише 8"));

  const auto dissolved = lab_tool({"unpack", "--lab", "stand.json", "--name", "L-1"});
  EXPECT_EQ(dissolved.status, 0) << dissolved.err;
  EXPECT_TRUE(shelf->saved_packs().empty());
  EXPECT_EQ(lab_tool(with({"pack", "--lab", "stand.json"})).status, 0);
}

TEST_F(LabToolOverLab, AConfigurationWithoutTheLabIsRefused) {
  Config config;
  config.save(folder / "alone.json");
  const auto result = lab_tool({"packs", "--lab", "alone.json"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "lab: у alone.json не задано lab_database: лабораторної бази немає\n");
}

}  // namespace
}  // namespace stand::testing
