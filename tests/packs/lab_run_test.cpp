// The built `lab` run as a process over a results database that the test fills: its printout and
// files are those of the library it links, its exit statuses tell usage errors (2) from refusals
// (1), and the database is only read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "helpers/child_process.h"
#include "helpers/file_text.h"
#include "helpers/temp_dir.h"
#include "packs/random_cells.h"
#include "stand/packs/bdf.h"
#include "stand/packs/matcher.h"
#include "stand/packs/pack_text.h"
#include "stand/packs/stock.h"
#include "stand/results/storage.h"

namespace stand::packs {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr auto DEADLINE = 60s;  // far beyond any run below; only a hung tool reaches it
constexpr int CELLS = 40;

constexpr const char* REJECT = "поза групами";  // the stand's default name of the reject box

std::string grade_of(const std::string& cell) {
  if (cell < "C-0020") return "A";
  return cell < "C-0031" ? "B" : REJECT;
}

class LabRun : public ::testing::Test {
 protected:
  // Forty cells tested once each, the last ten into the reject box, two runs without a cell id,
  // and a failed run of the first cell that is newer than its done one.
  void SetUp() override {
    Storage storage(database);
    for (const auto& cell : testing::random_cells(CELLS, 17)) {
      stand::Run run{
          .serial = "SIM-0001", .stand = "1", .position = 1, .current_a = 1.0, .cutoff_v = 3.0, .cell = cell.cell};
      const auto id = *storage.start_run(run).id;
      storage.add_sample(id, {.volts = 4.0, .amps = 1.0, .ah = cell.capacity_ah / 2, .wh = cell.capacity_ah * 1.9});
      storage.add_sample(id, {.volts = 3.0, .amps = 1.0, .ah = cell.capacity_ah, .wh = cell.capacity_ah * 3.7});
      storage.finish_run(id, {.capacity_ah = cell.capacity_ah,
                              .energy_wh = cell.capacity_ah * 3.7,
                              .last_volts = 3.0,
                              .ir_mohm = cell.ir_mohm,
                              .grade = grade_of(cell.cell)});
    }
    for (const char* cell : {"", "", "C-0001"}) {
      const auto id = *storage.start_run({.serial = "SIM-0002", .cell = cell}).id;
      storage.finish_run(id, {.capacity_ah = 9.0, .outcome = *cell == 0 ? Outcome::DONE : Outcome::FAILED});
    }
  }

  ::stand::testing::ChildRun lab(std::vector<std::string> args) {
    return ::stand::testing::run_child(LAB_PROGRAM, std::move(args), {}, folder.path(), DEADLINE);
  }

  // A command the tool refuses, and all it says: status 1, this text, nothing on standard output.
  struct Refusal {
    std::vector<std::string> args;
    std::string text;
  };
  void expect_refusals(std::span<const Refusal> refusals) {
    for (const auto& refusal : refusals) {
      SCOPED_TRACE(refusal.text);
      const auto result = lab(refusal.args);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, refusal.text);
      EXPECT_THAT(result.out, IsEmpty());
    }
  }

  // What the tool must match: the same runs through the library in this process, less the cells
  // of the packs saved.
  Pack expected_pack(const PackRequest& request) {
    const Storage storage(database, Storage::Access::READ_ONLY);
    Candidates found = candidates_of(storage.find_runs({}));
    leave_out_packed(found, storage.saved_packs());
    return match(found.cells, request);
  }

  ::stand::testing::TempDir folder;
  const std::filesystem::path database = folder / "stand.db";
};

TEST_F(LabRun, PackPrintsTheMatchAndWritesItsCsv) {
  const std::string before = ::stand::testing::file_text(database);
  const auto result =
      lab({"pack", "--db", "stand.db", "--ser", "4", "--parallel", "3", "--grade", "A", "--out", "pack.csv"});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.err, IsEmpty());

  const Pack pack = expected_pack({.series = 4, .parallel = 3, .grades = {{"A"}}});
  EXPECT_EQ(result.out, pack_report(pack) +
                            "Пропущено тестів без номера елемента: 2 (їх не можна зіставити)\n"
                            "Розміщення записано: pack.csv\n");
  EXPECT_EQ(::stand::testing::file_text(folder / "pack.csv"), assignment_csv(pack));
  for (const auto& block : pack.blocks) {
    for (const auto& cell : block.cells) EXPECT_EQ(cell.grade, "A");
  }
  EXPECT_EQ(::stand::testing::file_text(database), before);
}

// Without --grade every grade but the reject box, as the pack dialog ticks them; named, it is taken.
TEST_F(LabRun, PackLeavesTheRejectBoxOutUnlessItIsNamed) {
  const auto rejects_in = [](const Pack& pack) {
    int count = 0;
    for (const auto& block : pack.blocks) {
      for (const auto& cell : block.cells) count += cell.grade == REJECT;
    }
    return count;
  };
  const auto by_default = lab({"pack", "--db", "stand.db", "--series", "6", "--parallel", "5"});
  EXPECT_EQ(by_default.status, 0) << by_default.err;
  const Pack without_rejects = expected_pack({.series = 6, .parallel = 5, .reject_grade = REJECT});
  EXPECT_THAT(by_default.out, StartsWith(pack_report(without_rejects)));
  EXPECT_EQ(rejects_in(without_rejects), 0);

  const auto named = lab({"pack", "--db", "stand.db", "--series", "8", "--parallel", "5", "--grade", "A", "--grade",
                          "B", "--grade", REJECT});
  EXPECT_EQ(named.status, 0) << named.err;
  const Pack with_rejects = expected_pack({.series = 8, .parallel = 5, .grades = {{"A", "B", REJECT}}});
  EXPECT_THAT(named.out, StartsWith(pack_report(with_rejects)));
  EXPECT_EQ(rejects_in(with_rejects), 10);

  // A stand whose reject box has another name says so.
  const auto renamed = lab({"pack", "--db", "stand.db", "--series", "5", "--parallel", "5", "--reject-grade", "B"});
  EXPECT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_THAT(renamed.out, StartsWith(pack_report(expected_pack({.series = 5, .parallel = 5, .reject_grade = "B"}))));
}

// The choices the pack dialog offers, meaning the same here: the least spread at the cost of
// capacity, and a resistance limit of 0 for none.
TEST_F(LabRun, PackTakesTheDialogsChoicesWithTheirMeaning) {
  const auto least_spread =
      lab({"pack", "--db", "stand.db", "--series", "5", "--parallel", "3", "--grade", "A", "--min-spread"});
  EXPECT_EQ(least_spread.status, 0) << least_spread.err;
  const Pack balanced = expected_pack({.series = 5, .parallel = 3, .grades = {{"A"}}, .min_spread = true});
  EXPECT_THAT(least_spread.out, StartsWith(pack_report(balanced)));
  EXPECT_THAT(least_spread.out, HasSubstr(weakest_text(balanced)));

  const auto zero_limit = lab({"pack", "--db", "stand.db", "--series", "5", "--parallel", "3", "--max-ir-spread", "0"});
  const auto no_limit = lab({"pack", "--db", "stand.db", "--series", "5", "--parallel", "3"});
  EXPECT_EQ(zero_limit.status, 0) << zero_limit.err;
  EXPECT_EQ(zero_limit.out, no_limit.out);
}

// A saved pack's cells leave stock: the next pack is matched without them, and says how many it
// left out; dissolved, they are offered again. Only --save and unpack write the file.
TEST_F(LabRun, SavedPacksTakeTheirCellsOutOfStockUntilDissolved) {
  const std::string before = ::stand::testing::file_text(database);
  const Pack first = expected_pack({.series = 3, .parallel = 2, .reject_grade = REJECT});
  const auto saved = lab({"pack", "--db", "stand.db", "--series", "3", "--parallel", "2", "--save", "Б-1", "--operator",
                          "Олена", "--out", "b1.csv"});
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_THAT(saved.out, StartsWith(pack_report(first)));
  EXPECT_THAT(saved.out, HasSubstr("Збережено батарею «Б-1» (3S2P, елементів 6): ці елементи більше не пропонуються\n"
                                   "Розміщення записано: b1.csv\n"));
  EXPECT_EQ(::stand::testing::file_text(folder / "b1.csv"), assignment_csv(first));
  const auto kept = Storage(database, Storage::Access::READ_ONLY).saved_packs();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].saved_by, "Олена");
  EXPECT_EQ(kept[0].rule, "keep-weakest");
  EXPECT_EQ(kept[0].cells.size(), 6u);

  const auto listed = lab({"packs", "--db", "stand.db"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, saved_pack_line(kept[0]) + "\n");

  // The second pack holds none of the first's cells, and says it left them out.
  const auto second = lab({"pack", "--db", "stand.db", "--series", "3", "--parallel", "2"});
  ASSERT_EQ(second.status, 0) << second.err;
  const Pack without_first = expected_pack({.series = 3, .parallel = 2, .reject_grade = REJECT});
  EXPECT_THAT(second.out, StartsWith(pack_report(without_first)));
  EXPECT_THAT(second.out, HasSubstr("Пропущено елементів, що вже в збережених батареях: 6\n"));
  for (const auto& block : without_first.blocks) {
    for (const auto& cell : block.cells) {
      for (const auto& packed : kept[0].cells) EXPECT_NE(cell.cell, packed.cell);
    }
  }
  const std::string with_pack = ::stand::testing::file_text(database);

  const auto dissolved = lab({"unpack", "--db", "stand.db", "--name", "Б-1"});
  EXPECT_EQ(dissolved.status, 0) << dissolved.err;
  EXPECT_EQ(dissolved.out, "Батарею «Б-1» розібрано: елементів повернулося на склад: 6\n");
  EXPECT_EQ(lab({"packs", "--db", "stand.db"}).out, "Збережених батарей немає\n");
  const auto again = lab({"pack", "--db", "stand.db", "--series", "3", "--parallel", "2"});
  EXPECT_EQ(again.out, pack_report(first) + "Пропущено тестів без номера елемента: 2 (їх не можна зіставити)\n");
  EXPECT_NE(with_pack, before);
}

// The builder's sheet: every cell of the pack named on the drawing's page and again in the table
// after it, as a PDF reader extracts the text. STAND_PACK_SHEET names where a copy goes, for a look.
TEST_F(LabRun, PdfSheetNamesEveryCellOnTheDrawingAndInTheTable) {
  const auto result = lab({"pack", "--db", "stand.db", "--series", "6", "--parallel", "5", "--save", "Б-7",
                           "--operator", "Олена", "--pdf", "sheet.pdf"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("Аркуш записано: sheet.pdf\n"));
  const auto pages = [&](const char* first, const char* last) {
    const auto text = ::stand::testing::run_child(PDFTOTEXT_PROGRAM, {"-f", first, "-l", last, "sheet.pdf", "-"}, {},
                                                  folder.path(), DEADLINE);
    EXPECT_EQ(text.status, 0) << text.err;
    return text.out;
  };
  const std::string drawing = pages("1", "1");
  const std::string table = pages("2", "9");
  EXPECT_THAT(drawing, HasSubstr("Батарея «Б-7» — 6S5P"));
  EXPECT_THAT(drawing, HasSubstr("Олена"));
  const Pack pack = pack_of(Storage(database, Storage::Access::READ_ONLY).saved_packs().at(0));
  EXPECT_THAT(drawing, HasSubstr(spread_text(pack)));
  int cells = 0;
  for (const auto& block : pack.blocks) {
    EXPECT_THAT(drawing, HasSubstr(fmt::format("{:.3f} Аг", block.capacity_ah())));
    for (const auto& cell : block.cells) {
      ++cells;
      EXPECT_THAT(drawing, HasSubstr(cell.cell));
      EXPECT_THAT(table, HasSubstr(cell.cell));
    }
  }
  EXPECT_EQ(cells, 30);
  if (const char* copy = std::getenv("STAND_PACK_SHEET")) std::filesystem::copy_file(folder / "sheet.pdf", copy);
}

TEST_F(LabRun, SaveRefusalsLeaveNoPackAndNoFile) {
  ASSERT_EQ(
      lab({"pack", "--db", "stand.db", "--series", "2", "--parallel", "2", "--save", "A", "--operator", "О"}).status,
      0);
  const Refusal refusals[] = {
      {{"pack", "--db", "stand.db", "--series", "2", "--parallel", "2", "--save", "A", "--operator", "О", "--out",
        "x.csv"},
       "lab: Батарея «A» уже збережена: дайте цій іншу назву\n"},
      {{"pack", "--db", "stand.db", "--series", "2", "--parallel", "2", "--save", "B", "--out", "x.csv"},
       "lab: скажіть, хто зберігає батарею: --operator ІМʼЯ\n"},
      {{"pack", "--db", "stand.db", "--series", "2", "--parallel", "2", "--save", "B", "--operator", "О", "--out",
        "stand.db"},
       "lab: stand.db — це база результатів stand.db або її журнал: запис на його місце знищив би тести. Вкажіть "
       "інший файл\n"},
      {{"unpack", "--db", "stand.db", "--name", "Z"}, "lab: збереженої батареї «Z» немає: lab packs покаже, які є\n"},
      {{"unpack", "--db", "missing.db", "--name", "A"}, "lab: файлу бази результатів missing.db немає\n"},
      {{"pack", "--lab", "missing.json", "--series", "2", "--parallel", "2"},
       "lab: файлу налаштувань missing.json немає\n"},
      {{"pack", "--db", "stand.db", "--series", "2", "--parallel", "2", "--pdf", "stand.db-wal"},
       "lab: stand.db-wal — це база результатів stand.db або її журнал: запис на його місце знищив би тести. Вкажіть "
       "інший файл\n"},
  };
  expect_refusals(refusals);
  EXPECT_FALSE(std::filesystem::exists(folder / "x.csv"));
  EXPECT_FALSE(std::filesystem::exists(folder / "missing.db"));
  EXPECT_FALSE(std::filesystem::exists(folder / "missing.json"));
  const auto packs = Storage(database, Storage::Access::READ_ONLY).saved_packs();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0].name, "A");
}

TEST_F(LabRun, HelpSaysThePacksRuleAndTheOtherChoice) {
  const auto help = lab({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr(rule_text(false)));
  const auto pack_help = lab({"pack", "--help"});
  EXPECT_EQ(pack_help.status, 0);
  for (const char* said : {"--min-spread", "найменший розкид ємності блоків, навіть ціною ємності найслабшого блоку",
                           "0 — без межі", "без цього ключа — усі групи, крім браку", "--reject-grade"}) {
    EXPECT_THAT(pack_help.out, HasSubstr(said));
  }
}

TEST_F(LabRun, BdfWritesTheFilesOfEachRun) {
  const std::filesystem::path out = folder / "analiz";
  std::filesystem::create_directory(out);
  const auto result = lab({"bdf", "--db", "stand.db", "--run", "3", "--run", "5", "--out", "analiz"});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0) << result.err;

  const Storage storage(database, Storage::Access::READ_ONLY);
  for (const std::int64_t id : {3, 5}) {
    const stand::Run run = *storage.get_run(id);
    const std::string name = bdf::base_name(run);
    EXPECT_EQ(::stand::testing::file_text(out / (name + ".bdf.csv")), bdf::data_text(run, storage.samples_of(id)));
    EXPECT_THAT(::stand::testing::file_text(out / (name + ".metadata.json")),
                HasSubstr("\"run_id\": " + std::to_string(id)));
    EXPECT_THAT(result.out, HasSubstr("Записано: analiz/" + name + ".bdf.csv\n"));
  }
}

TEST_F(LabRun, RefusalsEndWithStatusOneAndTheirText) {
  std::filesystem::create_directory(folder / "out");
  const Refusal refusals[] = {
      {{"pack", "--db", "missing.db", "--series", "2", "--parallel", "2"},
       "lab: файлу бази результатів missing.db немає\n"},
      {{"pack", "--db", "stand.db", "--series", "10", "--parallel", "5"},
       "lab: Для батареї 10S5P потрібно 50 елементів, а придатних (без «поза групами») лише 30: додайте протестовані "
       "елементи, виберіть більше груп або зменшіть S чи P\n"},
      {{"pack", "--db", "stand.db", "--series", "50", "--parallel", "41"},
       "lab: Батарея 50S41P — це 2050 елементів, а скласти можна щонайбільше 2000: зменшіть S або P\n"},
      {{"bdf", "--db", "stand.db", "--run", "1", "--run", "999", "--out", "out"},
       "lab: тесту №999 у базі stand.db немає\n"},
      {{"bdf", "--db", "stand.db", "--run", "1", "--out", "nowhere"},
       "lab: теки nowhere немає: створіть її або вкажіть іншу\n"},
  };
  expect_refusals(refusals);
  EXPECT_TRUE(std::filesystem::is_empty(folder / "out"));  // a run not found leaves nothing half done
  EXPECT_FALSE(std::filesystem::exists(folder / "missing.db"));
}

TEST_F(LabRun, UsageErrorsEndWithStatusTwo) {
  const std::vector<std::vector<std::string>> usage_errors = {
      {},
      {"bogus"},
      {"pack", "--db", "stand.db", "--series", "2"},
      {"pack", "--db", "stand.db", "--series", "x", "--parallel", "2"},
      {"bdf", "--db", "stand.db", "--run", "1"},
      {"bdf", "--db", "stand.db", "--out", "."},
      {"pack", "--db", "stand.db", "--series", "2", "--parallel", "2", "--extra"},
      {"pack", "--series", "2", "--parallel", "2"},
      {"pack", "--db", "stand.db", "--lab", "stand.json", "--series", "2", "--parallel", "2"},
      {"unpack", "--db", "stand.db"},
      {"packs"},
  };
  for (const auto& args : usage_errors) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto result = lab(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, StartsWith("Використання: lab [ПАРАМЕТРИ] [КОМАНДА]\nlab: помилка: "));
    EXPECT_THAT(result.out, IsEmpty());
  }
}

// Cell ids as a scanner may type them: a spreadsheet opening the pack's file must show them as
// text, never evaluate them.
TEST_F(LabRun, PackCsvWritesFormulaLikeCellIdsAsText) {
  const std::vector<std::string> ids = {"=HYPERLINK(\"http://x\")", "+380501234567", "-2+3", "@SUM(A1)"};
  {
    Storage storage(folder / "formulas.db");
    for (const auto& cell : ids) {
      const auto id = *storage.start_run({.serial = "SIM-0001", .cell = cell}).id;
      storage.finish_run(id, {.capacity_ah = 2.0, .grade = "A"});
    }
  }
  const auto result = lab({"pack", "--db", "formulas.db", "--series", "2", "--parallel", "2", "--out", "formulas.csv"});
  ASSERT_FALSE(result.timed_out);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string written = ::stand::testing::file_text(folder / "formulas.csv");
  EXPECT_THAT(written, HasSubstr(",\"'=HYPERLINK(\"\"http://x\"\")\","));
  for (const char* field : {",'+380501234567,", ",'-2+3,", ",'@SUM(A1),"}) EXPECT_THAT(written, HasSubstr(field));
}

}  // namespace
}  // namespace stand::packs
