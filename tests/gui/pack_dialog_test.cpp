// The pack dialog and the history's two ways to lab work, over a real database filled by discharge
// sessions on simulated loads: cells of different capacity and resistance, each with its cell id,
// sorted into grades as the stand sorts them.

#include "stand/gui/pack_dialog.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTableView>
#include <cstdlib>

#include "gui/stand_fixture.h"
#include "helpers/child_process.h"
#include "helpers/file_text.h"
#include "helpers/test_clock.h"
#include "stand/discharge/session.h"
#include "stand/gui/history.h"
#include "stand/gui/history_model.h"
#include "stand/packs/bdf.h"
#include "stand/packs/pack_text.h"
#include "stand/packs/stock.h"

namespace stand::gui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr int CELLS = 75;  // enough for 14S5P with some left over
// Small cells at a high current with a high expected capacity: each test ends in a few minutes of
// the test clock with a dozen samples, so seventy-five of them take a moment.
constexpr double CURRENT = 5.0;                 // A
constexpr double EXPECTED = 5.0;                // Ah: a sample per 0.05 Ah drawn, at most
constexpr double GRADE_A_AH = 0.31;             // the least capacity of grade A: about half the cells measure more
constexpr auto TICK = std::chrono::seconds(2);  // 0.003 Ah at 5 A: capacities of some resolution
constexpr int MAX_TICKS = 1000;
constexpr const char* REJECT = "поза групами";  // the stand's default name of the reject box

class PackDialogTest : public StandTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < CELLS; ++i) {
      // Capacities spread over 0.450..0.549 Ah and resistances over 25..44 mΩ, in no order.
      test_cell(fmt::format("C-{:03d}", i + 1), 0.45 + (i * 37 % 100) / 1000.0, 0.025 + (i * 13 % 20) / 1000.0);
    }
    test_cell("", 0.5, 0.03);  // two runs whose cell id nobody scanned
    test_cell("", 0.5, 0.03);
  }

  // One cell discharged to its cutoff on its own simulated load.
  void test_cell(const std::string& cell, double capacity_ah, double ohms) {
    DeviceInfo info = SimulatedLoad::default_info();
    info.serial_number = fmt::format("SIM-{}", ++_loads);
    auto sim = std::make_shared<SimulatedLoad>(info, Cell{.capacity_ah = capacity_ah, .internal_ohms = ohms});
    sim->clock = time.clock();
    auto device = std::make_shared<Device>(sim, "", time.clock(), time.sleeper());
    device->open();
    const Plan plan{.operator_ = "Олена",
                    .stand = "1",
                    .position = 1,
                    .current_a = CURRENT,
                    .cutoff_v = 3.0,
                    .expected_ah = EXPECTED,
                    .cell = cell,
                    .grading = {.grades = {{.name = "A", .min_ah = GRADE_A_AH}}}};
    DischargeSession session(device, plan, storage, nullptr, [this] {
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(time.now().time_since_epoch()));
    });
    session.start();
    for (int i = 0; i < MAX_TICKS && !finished(session.state()); ++i) {
      time.advance(TICK);
      session.tick();
    }
    ASSERT_EQ(session.state(), State::DONE) << cell;
  }

  std::vector<stand::Run> every_run() const { return storage->find_runs({}); }

  PackDialog& open_dialog() {
    dialog = std::make_unique<PackDialog>(every_run(), storage->path(), REJECT, answers);
    return *dialog;
  }

  std::string shown(int row, int column) const {
    return dialog->model->index(row, column).data().toString().toStdString();
  }

  ::stand::testing::TestClock time;
  ScriptedDialogs answers;
  std::unique_ptr<PackDialog> dialog;

 private:
  int _loads = 0;
};

TEST_F(PackDialogTest, ShowsThePackOfTheListedCellsAsTheMatcherMadeIt) {
  open_dialog();
  EXPECT_EQ(dialog->candidates_label->text().toStdString(),
            "Елементів із завершеним тестом за фільтром історії: 75. Пропущено тестів без номера елемента: 2 (їх не "
            "можна зіставити)");
  ASSERT_THAT(dialog->grade_boxes, SizeIs(2));
  dialog->grade_boxes[1]->setChecked(true);  // the reject box too: too few cells of grade A alone
  QTest::mouseClick(dialog->compose_button, Qt::LeftButton);

  const packs::Pack expected =
      packs::match(packs::candidates_of(every_run()).cells, {.series = 14, .parallel = 5, .grades = {{"A", REJECT}}});
  ASSERT_EQ(dialog->model->rowCount(), 14);
  ASSERT_EQ(dialog->model->columnCount(), PackModel::FIRST_CELL_COLUMN + 5);
  for (int row = 0; row < 14; ++row) {
    const auto& block = expected.blocks[static_cast<std::size_t>(row)];
    EXPECT_EQ(shown(row, 1), fmt::format("{:.3f}", block.capacity_ah()));
    for (int k = 0; k < 5; ++k)
      EXPECT_EQ(shown(row, PackModel::FIRST_CELL_COLUMN + k),
                packs::cell_text(block.cells[static_cast<std::size_t>(k)]));
  }
  EXPECT_THAT(dialog->result_label->text().toStdString(),
              StartsWith(packs::spread_text(expected) + ". " + packs::weakest_text(expected) + "."));
  EXPECT_THAT(dialog->result_label->text().toStdString(), HasSubstr("Залишилось елементів: 5"));
  EXPECT_TRUE(dialog->export_button->isEnabled());
  // The cells' resistances were measured by the stand: the matcher had them to weigh.
  EXPECT_GT(expected.max_ir_spread_mohm(), 0.0);
}

// The reject box starts unticked, as `lab pack` leaves it out without --grade; a grade unticked
// stays out, and none ticked is refused rather than taken for every grade.
TEST_F(PackDialogTest, TheRejectBoxAndUntickedGradesStayOutAndNoGradeIsRefused) {
  open_dialog();
  ASSERT_THAT(dialog->grade_boxes, SizeIs(2));
  EXPECT_EQ(dialog->grade_boxes[0]->text().toStdString(), "A");
  EXPECT_TRUE(dialog->grade_boxes[0]->isChecked());
  EXPECT_EQ(dialog->grade_boxes[1]->text().toStdString(), REJECT);
  EXPECT_FALSE(dialog->grade_boxes[1]->isChecked());
  dialog->series->setValue(4);
  dialog->parallel->setValue(3);
  QTest::mouseClick(dialog->compose_button, Qt::LeftButton);
  ASSERT_TRUE(dialog->pack());
  for (const auto& block : dialog->pack()->blocks) {
    for (const auto& cell : block.cells) {
      EXPECT_EQ(cell.grade, "A");
      EXPECT_GE(cell.capacity_ah, GRADE_A_AH);
    }
  }

  dialog->series->setValue(20);
  dialog->parallel->setValue(5);
  QTest::mouseClick(dialog->compose_button, Qt::LeftButton);
  EXPECT_THAT(dialog->result_label->text().toStdString(),
              StartsWith("Для батареї 20S5P потрібно 100 елементів, а придатних груп A лише "));
  EXPECT_EQ(dialog->model->rowCount(), 0);
  EXPECT_FALSE(dialog->export_button->isEnabled());
  EXPECT_FALSE(dialog->pack());

  dialog->series->setValue(2);
  dialog->parallel->setValue(2);
  dialog->grade_boxes[0]->click();  // nothing ticked now
  QTest::mouseClick(dialog->compose_button, Qt::LeftButton);
  EXPECT_EQ(dialog->result_label->text().toStdString(), "Не вибрано жодної групи: виберіть хоча б одну");
  EXPECT_FALSE(dialog->pack());
}

// The rule is said beside the choices; the other choice says its own and shows what it costs.
TEST_F(PackDialogTest, LeastSpreadBoxSaysItsRuleAndShowsTheWeakestBlock) {
  open_dialog();
  EXPECT_EQ(dialog->rule_label->text().toStdString(), packs::rule_text(false));
  dialog->series->setValue(5);
  dialog->parallel->setValue(5);
  dialog->min_spread->click();
  EXPECT_EQ(dialog->min_spread->text().toStdString(), "Найменший розкид, навіть ціною ємності");
  EXPECT_EQ(dialog->rule_label->text().toStdString(), packs::rule_text(true));
  QTest::mouseClick(dialog->compose_button, Qt::LeftButton);

  const packs::Pack expected =
      packs::match(packs::candidates_of(every_run()).cells,
                   {.series = 5, .parallel = 5, .grades = {{"A"}}, .reject_grade = REJECT, .min_spread = true});
  ASSERT_TRUE(dialog->pack());
  EXPECT_EQ(packs::assignment_csv(*dialog->pack()), packs::assignment_csv(expected));
  EXPECT_THAT(dialog->result_label->text().toStdString(),
              StartsWith(packs::spread_text(expected) + ". " + packs::weakest_text(expected) + "."));
}

TEST_F(PackDialogTest, ExportWritesTheAssignmentShown) {
  open_dialog();
  dialog->series->setValue(3);
  dialog->parallel->setValue(2);
  dialog->compose();
  const auto file = folder / "батарея.csv";
  answers.files.push_back(file);
  QTest::mouseClick(dialog->export_button, Qt::LeftButton);
  ASSERT_THAT(answers.shown, SizeIs(1));
  EXPECT_THAT(answers.shown[0].text, StartsWith("batareya-3S2P-"));
  EXPECT_EQ(::stand::testing::file_text(file), packs::assignment_csv(*dialog->pack()));
}

// The picture of the dialog for a look by eye, when STAND_PACKS_PICTURE names where it goes: at a
// size where the table shows every block and every column without scrolling.
TEST_F(PackDialogTest, FourteenByFiveFitsTheDialogWithoutScrolling) {
  open_dialog();
  dialog->compose();
  dialog->resize(dialog->sizeHint().expandedTo(QSize(1500, 620)));
  dialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
  EXPECT_FALSE(dialog->table->horizontalScrollBar()->isVisible());
  EXPECT_FALSE(dialog->table->verticalScrollBar()->isVisible());
  if (const char* picture = std::getenv("STAND_PACKS_PICTURE")) dialog->grab().save(QString::fromUtf8(picture));
}

class HistoryToLabTest : public PackDialogTest {
 protected:
  HistoryWindow& open_history() {
    history = std::make_unique<HistoryWindow>(storage, answers);
    return *history;
  }
  std::unique_ptr<HistoryWindow> history;
};

TEST_F(HistoryToLabTest, PackButtonOpensTheDialogOverTheFilteredRuns) {
  open_history();
  QTest::keyClicks(history->cell_filter, "C-00");  // C-001..C-009
  QTest::mouseClick(history->pack_button, Qt::LeftButton);
  auto* opened = history->findChild<PackDialog*>();
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(opened->isVisible());
  EXPECT_EQ(opened->candidates_label->text().toStdString(), "Елементів із завершеним тестом за фільтром історії: 9");
}

// The history lists the newest runs only; a pack is matched over every run under its filter.
TEST_F(HistoryToLabTest, PackDialogTakesEveryRunOfTheFilterBeyondTheListedOnes) {
  constexpr int MORE = static_cast<int>(HistoryWindow::MAX_LISTED);
  for (int i = 0; i < MORE; ++i) {
    const auto id = *storage->start_run({.serial = "SIM-9", .cell = fmt::format("D-{:04d}", i)}).id;
    storage->finish_run(id, {.capacity_ah = 0.5, .ir_mohm = 30.0, .grade = "A"});
  }
  open_history();
  ASSERT_EQ(history->model->rowCount(), MORE);
  QTest::mouseClick(history->pack_button, Qt::LeftButton);
  auto* opened = history->findChild<PackDialog*>();
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->candidates_label->text().toStdString(),
            fmt::format("Елементів із завершеним тестом за фільтром історії: {}. Пропущено тестів без номера "
                        "елемента: 2 (їх не можна зіставити)",
                        CELLS + MORE));
}

// As a lab builds two packs in a row: the first saved under the name typed, the second matched
// without its cells (the dialog says how many it left out), then the first dissolved.
TEST_F(HistoryToLabTest, SavedPackLeavesStockAndDissolvedReturnsIt) {
  history = std::make_unique<HistoryWindow>(
      storage, answers, nullptr, nullptr, REJECT,
      HistoryWindow::PackKeeping{.shelf = storage, .operator_ = [] { return std::string("Олена"); }});
  QTest::mouseClick(history->pack_button, Qt::LeftButton);
  auto* first = history->findChild<PackDialog*>();
  ASSERT_NE(first, nullptr);
  first->series->setValue(4);
  first->parallel->setValue(3);
  EXPECT_TRUE(first->save_button->isVisible());
  EXPECT_FALSE(first->save_button->isEnabled());  // nothing matched yet
  QTest::mouseClick(first->compose_button, Qt::LeftButton);
  EXPECT_FALSE(first->save_button->isEnabled());  // no name yet
  type_keys(first->pack_name, QStringLiteral("Б-1"));
  ASSERT_TRUE(first->save_button->isEnabled());
  QTest::mouseClick(first->save_button, Qt::LeftButton);
  EXPECT_EQ(first->result_label->text().toStdString(),
            "Збережено батарею «Б-1» (4S3P, елементів 12): ці елементи більше не пропонуються");
  EXPECT_FALSE(first->save_button->isEnabled());
  const auto kept = storage->saved_packs();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].saved_by, "Олена");
  EXPECT_EQ(kept[0].cells, packs::saved_of(*first->pack(), {}, "", "").cells);
  EXPECT_THAT(first->candidates_label->text().toStdString(),
              HasSubstr("Пропущено елементів, що вже в збережених батареях: 12"));
  first->close();

  // A dialog opened now matches without them, and a name already kept is refused there.
  QTest::mouseClick(history->pack_button, Qt::LeftButton);
  PackDialog* second = nullptr;
  for (auto* opened : history->findChildren<PackDialog*>()) second = opened != first ? opened : second;
  ASSERT_NE(second, nullptr);
  EXPECT_THAT(second->candidates_label->text().toStdString(),
              HasSubstr("Пропущено елементів, що вже в збережених батареях: 12"));
  second->series->setValue(4);
  second->parallel->setValue(3);
  second->compose();
  for (const auto& block : second->pack()->blocks) {
    for (const auto& cell : block.cells) {
      for (const auto& packed : kept[0].cells) EXPECT_NE(cell.cell, packed.cell);
    }
  }
  type_keys(second->pack_name, QStringLiteral("Б-1"));
  QTest::mouseClick(second->save_button, Qt::LeftButton);
  EXPECT_EQ(second->result_label->text().toStdString(),
            "Батарею не збережено: Батарея «Б-1» уже збережена: дайте цій іншу назву");
  second->pack_name->clear();
  type_keys(second->pack_name, QStringLiteral("Б-2"));
  QTest::mouseClick(second->save_button, Qt::LeftButton);
  EXPECT_EQ(storage->saved_packs().size(), 2u);

  ASSERT_TRUE(second->dissolve_button->isEnabled());
  QTest::mouseClick(second->dissolve_button, Qt::LeftButton);
  EXPECT_EQ(second->result_label->text().toStdString(), "Батарею «Б-2» розібрано: елементів повернулося на склад: 12");
  EXPECT_FALSE(second->dissolve_button->isEnabled());
  EXPECT_TRUE(second->save_button->isEnabled());  // the pack shown may be saved again
  EXPECT_EQ(storage->saved_packs().size(), 1u);
}

// The builder's sheet of the pack shown, saved as PDF and printed: the same pages, named by the
// pack's saved name, with every cell on the drawing.
TEST_F(HistoryToLabTest, SheetIsSavedAsPdfAndPrinted) {
  history = std::make_unique<HistoryWindow>(
      storage, answers, nullptr, nullptr, REJECT,
      HistoryWindow::PackKeeping{.shelf = storage, .operator_ = [] { return std::string("Олена"); }});
  QTest::mouseClick(history->pack_button, Qt::LeftButton);
  auto* opened = history->findChild<PackDialog*>();
  ASSERT_NE(opened, nullptr);
  EXPECT_FALSE(opened->pdf_button->isEnabled());
  EXPECT_FALSE(opened->print_button->isEnabled());
  opened->grade_boxes[1]->setChecked(true);  // 14S5P takes the reject box too
  opened->compose();
  ASSERT_TRUE(opened->pack());
  type_keys(opened->pack_name, QStringLiteral("Б-3"));
  QTest::mouseClick(opened->save_button, Qt::LeftButton);
  const auto saved = folder / "аркуш.pdf";
  const auto printed = folder / "принтер.pdf";
  answers.files.push_back(saved);
  answers.printers.push_back(printed);
  QTest::mouseClick(opened->pdf_button, Qt::LeftButton);
  EXPECT_EQ(opened->result_label->text().toStdString(), "Аркуш збережено: " + saved.string());
  QTest::mouseClick(opened->print_button, Qt::LeftButton);
  EXPECT_EQ(opened->result_label->text().toStdString(), "Аркуш надіслано на друк");
  EXPECT_THAT(answers.shown, ElementsAre(Shown{"save", "Зберегти PDF", answers.shown[0].text},
                                         Shown{"print", "Друкувати аркуш батареї", ""}));
  EXPECT_THAT(answers.shown[0].text, StartsWith("arkush-14S5P-"));
  for (const auto& file : {saved, printed}) {
    SCOPED_TRACE(file);
    const auto text = ::stand::testing::run_child(PDFTOTEXT_PROGRAM, {"-f", "1", "-l", "1", file.string(), "-"}, {},
                                                  folder.path(), DEADLINE);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("Батарея «Б-3» — 14S5P"));
    for (const auto& block : opened->pack()->blocks) {
      for (const auto& cell : block.cells) EXPECT_THAT(text.out, HasSubstr(cell.cell));
    }
  }
  if (const char* copy = std::getenv("STAND_PACK_SHEET")) std::filesystem::copy_file(saved, copy);
}

// Without a place to keep packs the dialog offers no saving.
TEST_F(PackDialogTest, WithoutAShelfThereIsNoSaving) {
  open_dialog();
  EXPECT_FALSE(dialog->save_button->isVisibleTo(dialog.get()));
  EXPECT_FALSE(dialog->dissolve_button->isVisibleTo(dialog.get()));
}

TEST_F(HistoryToLabTest, AnalysisExportWritesTheSelectedRunsFiles) {
  open_history();
  QTest::mouseClick(history->analysis_button, Qt::LeftButton);
  EXPECT_THAT(answers.shown, ElementsAre(Shown{"warn", "Експорт для аналізу",
                                               "Виберіть у списку тести, криві яких потрібні для аналізу"}));

  const auto out = folder / "аналіз";
  std::filesystem::create_directory(out);
  answers.folders.push_back(out);
  history->select_runs({2, 7});
  QTest::mouseClick(history->analysis_button, Qt::LeftButton);
  EXPECT_EQ(answers.shown.back(), (Shown{"folder", "Експорт для аналізу", ""}));
  for (const std::int64_t id : {2, 7}) {
    const stand::Run run = *storage->get_run(id);
    EXPECT_EQ(::stand::testing::file_text(out / (bdf::base_name(run) + ".bdf.csv")),
              bdf::data_text(run, storage->samples_of(id)));
    EXPECT_TRUE(std::filesystem::exists(out / (bdf::base_name(run) + ".metadata.json")));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), {}), 4);
}

}  // namespace
}  // namespace stand::gui::testing
