// The window's top row, its grid of cards and the stand-wide actions, over simulated loads.

#include <QGridLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <fstream>
#include <functional>
#include <set>
#include <system_error>

#include "gui/stand_fixture.h"
#include "helpers/log_capture.h"
#include "stand/gui/about_box.h"
#include "stand/gui/card_grid.h"
#include "stand/gui/discharge_curve.h"
#include "stand/gui/remote_desk.h"
#include "stand/util/files.h"
#include "stand/version.h"

namespace stand::gui::testing {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs the stand's main window against simulated loads and checks what an operator would see or
// find on disk. A test builds the positions with make_stand, one flag per position, adjusts the
// configuration or the simulated cells, and then opens the window. It acts through the widgets or
// the window's own methods, and pump_until waits for workers and layouts to catch up before
// anything is judged. Results are read from the recorded dialogs, the widgets' texts, the reloaded
// configuration and the stored runs. The table tests repeat one such sequence over a list of
// cases.
class WindowTest : public StandTest {};

TEST_F(WindowTest, TitleTopRowAndUploadLineWithoutASpreadsheet) {
  make_stand({true, true});
  // Spaces around the name must be gone from operator_name(), and the empty stand number below
  // must read as "1".
  config->operator_ = "  Олена  ";
  config->stand = "";
  open_window();
  EXPECT_EQ(window->windowTitle().toStdString(), "Orvalda: прототип · версія " + build_label());
  EXPECT_EQ(window->operator_name(), "Олена");
  EXPECT_EQ(window->stand_number(), "1");
  EXPECT_EQ(window->operator_->placeholderText().toStdString(), "хто працює");
  EXPECT_EQ(window->sync_label->text().toStdString(), "таблиця не налаштована; результати зберігаються локально");

  window->sync_button->click();
  EXPECT_EQ(window->sync_label->text().toStdString(), "таблиця не налаштована");
  // The click leaves a shorter answer in the line, and the next tick puts the standing text back.
  window->tick();
  EXPECT_EQ(window->sync_label->text().toStdString(), "таблиця не налаштована; результати зберігаються локально");
}

// "Про програму" from the top row: where this copy keeps its files, each folder a click away.
TEST_F(WindowTest, AboutBoxShowsTheVersionAndOpensTheFolderOfEachFile) {
  make_stand({true});
  open_window();
  QTest::mouseClick(window->about_button, Qt::LeftButton);
  const auto* box = window->findChild<AboutBox*>();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isVisible());
  EXPECT_THAT(box->version_label->text().toStdString(), HasSubstr("версія " + build_label()));

  // The expected paths come from the configuration itself, so the rows hold wherever the fixture
  // keeps its folder.
  const std::filesystem::path configuration = config->path();
  const std::filesystem::path database = config->resolve_file(config->database);
  // The label shows the file while the button opens the folder around it: the log row shows
  // logs/stand.log and opens logs. For BASE the two are the same folder.
  const struct {
    AboutBox::Place place;
    std::filesystem::path shown;
    std::filesystem::path opened;
  } rows[] = {
      {AboutBox::BASE, configuration.parent_path(), configuration.parent_path()},
      {AboutBox::DATABASE, database, database.parent_path()},
      {AboutBox::LOG, configuration.parent_path() / "logs" / "stand.log", configuration.parent_path() / "logs"},
      {AboutBox::CONFIGURATION, configuration, configuration.parent_path()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shown);
    EXPECT_EQ(box->paths[row.place]->text().toStdString(), row.shown.string());
    // The recorder keeps adding entries, so without clearing it the second click would make two
    // and shown[0] would still be the first row's.
    dialogs->shown.clear();
    QTest::mouseClick(box->open_buttons[row.place], Qt::LeftButton);
    ASSERT_THAT(dialogs->shown, ::testing::SizeIs(1));
    EXPECT_EQ(dialogs->shown[0].kind, "open");
    EXPECT_EQ(dialogs->shown[0].text, row.opened.string());
  }
}

TEST(GridColumns, AsManyCardsAsFitTheWidthUpToSixAndNoMoreThanThereAreCards) {
  struct Row {
    std::size_t cards;
    int width;  // px for the cards
    int columns;
  };
  const int card = CARD_MIN_WIDTH;
  // A further card costs its width plus one gap, and the last has no gap after it, so n cards need
  // (n - 1) * step + card px. Five need 4 * step + card, and one pixel less leaves room for four.
  const int step = CARD_MIN_WIDTH + CARD_SPACING;
  const Row rows[] = {
      {24, 972, 4},              // the window's starting 1000 px less its margins and a scroll bar
      {24, 1892, 6},             // a 1920 px screen
      {24, 4 * step + card, 5},  // exactly five
      {24, 4 * step + card - 1, 4},
      {24, 10 * step, 6},  // never more than six
      {3, 1892, 3},        // never more than there are cards
      {1, 1892, 1},
      {24, card - 1, 1},  // always one
      {24, 0, 1},
      {0, 1892, 1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(grid_columns(row.cards, row.width), row.columns) << row.cards << " cards in " << row.width << " px";
  }
  // The third argument takes the place of the default least card width. Five cards of 400 px need
  // 2000 px before any gap, more than 1892, so four remain.
  EXPECT_EQ(grid_columns(24, 1892, 400), 4);  // a wider card, fewer columns
}

// A window size with the grid expected in it. Rows are the cards divided by the columns, rounded
// up: 6 cards in 4 columns take 2 rows.
struct GridCase {
  int cards;
  QSize window;
  int columns;
  int rows;

  // GoogleTest finds this by name and prints the case in these words when a test fails, instead of
  // its raw bytes.
  friend void PrintTo(const GridCase& row, std::ostream* out) {
    *out << row.cards << " cards at " << row.window.width() << " px";
  }
};

// Reads card positions back from the real layout, so the grid's own column count is checked
// against where the widgets were put.
class GridTest : public StandTest {
 public:
  // Needs a window that is already open, because the pointer found is dereferenced at once.
  CardGrid& grid() { return *window->findChild<CardGrid*>(); }

  // Each card where `columns` to a row put it, and that many columns and rows in all.
  void expect_rows_of(int columns, int rows_in_all) {
    // The cards' parent has an outer layout whose first item is the grid. If that nesting changes,
    // the cast gives null and the assertion below ends this helper, though the calling test goes
    // on.
    auto* layout = qobject_cast<QGridLayout*>(window->cards().front()->parentWidget()->layout()->itemAt(0)->layout());
    ASSERT_NE(layout, nullptr);
    int rows = 0, used_columns = 0;
    for (std::size_t i = 0; i < window->cards().size(); ++i) {
      // getItemPosition leaves these untouched for a card that is not in the layout, so a lost
      // card shows up as row -1 instead of passing as row 0.
      int at_row = -1, at_column = -1, row_span = 0, column_span = 0;
      layout->getItemPosition(layout->indexOf(window->cards()[i]), &at_row, &at_column, &row_span, &column_span);
      // Cards fill a row from the left before the next begins: with 4 columns, card 5, counting
      // from 0, belongs in row 1, column 1.
      EXPECT_EQ(at_row, static_cast<int>(i) / columns) << "card " << i;
      EXPECT_EQ(at_column, static_cast<int>(i) % columns) << "card " << i;
      rows = std::max(rows, at_row + 1);
      used_columns = std::max(used_columns, at_column + 1);
    }
    // This counts columns that hold a card, so `columns` must not exceed the number of cards.
    // Three cards on a wide screen are therefore expected in 3 columns, not 6.
    EXPECT_EQ(used_columns, columns);
    EXPECT_EQ(rows, rows_in_all);
    EXPECT_EQ(grid().columns(), columns);
  }
};

// Joins GridTest's layout helpers with a GridCase parameter; the cases are listed in the
// instantiation below.
class GridTable : public GridTest, public ::testing::WithParamInterface<GridCase> {};

TEST_P(GridTable, PlacesTheCardsRowByRowAsManyToARowAsTheWidthHolds) {
  const GridCase row = GetParam();
  // Positions made with false offer nothing to start, which is enough where just the placing of
  // cards matters.
  make_stand(std::vector<bool>(static_cast<std::size_t>(row.cards), false));
  open_window();
  window->resize(row.window);
  show_window();
  ASSERT_EQ(window->cards().size(), static_cast<std::size_t>(row.cards));
  expect_rows_of(row.columns, row.rows);
  // Copying settings needs a second card to copy to, so a stand with one position has the button
  // disabled.
  EXPECT_EQ(window->copy_button->isEnabled(), row.cards > 1);
  for (const auto* card : window->cards()) EXPECT_GE(card->width(), CARD_MIN_WIDTH);
}

INSTANTIATE_TEST_SUITE_P(Cards, GridTable,
                         ::testing::Values(GridCase{1, {1000, 480}, 1, 1}, GridCase{4, {1000, 480}, 4, 1},
                                           GridCase{6, {1000, 480}, 4, 2}, GridCase{7, {1000, 480}, 4, 2},
                                           GridCase{24, {1000, 480}, 4, 6}, GridCase{24, {1300, 700}, 5, 5},
                                           GridCase{24, {1920, 1080}, 6, 4}, GridCase{3, {1920, 1080}, 3, 1}),
                         [](const auto& row) {
                           // Gives names such as 24CardsAt1300. They must be unique within the
                           // suite, so two cases with the same card count and window width would
                           // clash even if their heights differ.
                           return fmt::format("{}CardsAt{}", row.param.cards, row.param.window.width());
                         });

TEST_F(GridTest, AResizePlacesTheSameCardsAnew) {
  make_stand(std::vector<bool>(24, false));
  open_window();
  window->resize(1000, 480);
  show_window();
  // Keeps the pointers themselves: the comparison at the end then proves that a resize moves the
  // existing widgets in their old order and does not build new ones, which would lose what a card
  // is showing.
  const std::vector<PositionCard*> cards = window->cards();
  expect_rows_of(4, 6);
  window->resize(1920, 1080);
  // The new column count may arrive after resize() returns, so the test waits for it before
  // reading positions.
  ASSERT_TRUE(pump_until([&] { return grid().columns() == 6; }));
  expect_rows_of(6, 4);
  window->resize(1000, 480);
  ASSERT_TRUE(pump_until([&] { return grid().columns() == 4; }));
  expect_rows_of(4, 6);
  EXPECT_EQ(window->cards(), cards);
}

TEST_F(WindowTest, TwentyFourCardsScrollInsideTheWindowsStartingSize) {
  make_stand(std::vector<bool>(24, false));
  open_window();
  window->resize(1000, 480);
  show_window();
  // Qt would enlarge a window whose contents demand more room, so an unchanged size shows that the
  // scroll area takes up the excess.
  EXPECT_EQ(window->size(), QSize(1000, 480));
  auto* scroll = window->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  EXPECT_TRUE(scroll->widgetResizable());
  // A maximum above zero means the contents are taller than the viewport: 24 cards in 4 columns
  // make 6 rows.
  EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);  // four cards side by side
  // Two rows of cards show at once.
  EXPECT_LE(2 * window->cards()[0]->sizeHint().height(), scroll->viewport()->height());
}

// Every card keeps one height whatever it shows, shows every part of itself whole, and where the
// rows fit the window, they fit it: idle, running, and finished with a grade and a curve, on a Full HD screen, a
// laptop's 1366×768 and the starting 1000×480 with eight positions.
struct GeometryCase {
  const char* name;
  QSize window;
  int cards;
  bool all_in_view;       // every card whole without scrolling
  int least_readout_pts;  // the readout grows with the room a card has

  friend void PrintTo(const GeometryCase& row, std::ostream* out) { *out << row.name; }
};

// Measures the cards in one state at a time and gathers their heights across the states, so that
// the test can compare them at its end.
class GeometryTable : public GridTest, public ::testing::WithParamInterface<GeometryCase> {
 public:
  void expect_whole_cards(const std::string& state) {
    SCOPED_TRACE(state);
    window->tick();
    // Delivers the layout requests that the tick may have queued. Without this the rectangles
    // below could still be those from before the texts and visible parts changed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const GeometryCase row = GetParam();
    auto* scroll = window->findChild<QScrollArea*>();
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
    if (row.all_in_view) {
      EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
    }
    for (PositionCard* shown : window->cards()) {
      SCOPED_TRACE(shown->title().toStdString());
      heights.insert(shown->height());
      EXPECT_GE(shown->height(), shown->least_height());
      for (QWidget* part : std::initializer_list<QWidget*>{
               shown->serial, shown->cell, shown->readout, shown->grade, shown->extra, shown->panel, shown->current,
               shown->cutoff, shown->expected, shown->start_button, shown->stop_button, shown->status}) {
        // Parts hidden in this state, such as the grade before a result, are skipped. isVisibleTo
        // asks about the part relative to its card, so cards scrolled out of view are still
        // checked.
        if (!part->isVisibleTo(shown)) continue;
        // A part may sit inside nested widgets, so its corner is mapped to the card's coordinates
        // before the two rectangles are compared.
        const QRect at(part->mapTo(shown, QPoint(0, 0)), part->size());
        EXPECT_TRUE(shown->rect().contains(at)) << part->metaObject()->className() << " at " << at.x() << "," << at.y()
                                                << " " << at.width() << "x" << at.height();
        // Being inside the card is not enough, since a layout can also squash a part. The bound is
        // the smaller of the hint and the maximum height, because a part with a fixed low maximum
        // may rightly stay below its hint.
        EXPECT_GE(part->height(), std::min(part->minimumSizeHint().height(), part->maximumHeight()))
            << part->metaObject()->className();
      }
      // Measures the text in the font now in use, so a readout that has grown with its card must
      // still fit its own width.
      EXPECT_LE(QFontMetrics(shown->readout->font()).horizontalAdvance(shown->readout->text()),
                shown->readout->width());
      EXPECT_GE(shown->readout->font().pointSize(), row.least_readout_pts);
      // The laptop case has cards below the fold by design, so being inside the viewport is asked
      // just of cases that promise it.
      if (row.all_in_view) {
        const QRect in_view(shown->mapTo(scroll->viewport(), QPoint(0, 0)), shown->size());
        EXPECT_TRUE(scroll->viewport()->rect().contains(in_view));
      }
    }
  }

  // Tries positions from 1 up to the case's card count and stops at the first that fails. Position
  // numbers start at 1, unlike the indexes of cards().
  bool all(const std::function<bool(int)>& holds) {
    for (int number = 1; number <= GetParam().cards; ++number) {
      if (!holds(number)) return false;
    }
    return true;
  }

  std::set<int> heights;  // of every card in every state
};

TEST_P(GeometryTable, EveryCardKeepsOneHeightInEveryStateAndShowsWhole) {
  const GeometryCase row = GetParam();
  make_stand(std::vector<bool>(static_cast<std::size_t>(row.cards), true));
  config->grading = Grading{{{"A", 50.0, std::nullopt}}, "поза групами"};  // every cell to the long name
  open_window();
  window->resize(row.window);
  show_window();
  ASSERT_TRUE(pump_until([&] { return all_ready(); }));
  expect_whole_cards("idle");

  // on_start returns the text of a refusal, so an empty string means that the start was accepted.
  for (int number = 1; number <= row.cards; ++number) ASSERT_EQ(card(number).on_start(true), "") << number;
  // The tick is inside the condition because the wait also needs the cards redrawn: the curve has
  // to be showing, not just the discharge running.
  ASSERT_TRUE(pump_until([&] {
    window->tick();
    return all([&](int number) { return running(number) && !card(number).curve->isHidden(); });
  }));
  expect_whole_cards("running");

  // Queues a yes for the question stop_all asks; with no answer queued the dialogs say no and the
  // discharges would go on.
  dialogs->answers.push_back(true);
  window->stop_all();
  ASSERT_TRUE(pump_until([&] { return all([&](int number) { return settled(number); }); }));
  // Done after every run has settled, so the first runs are not disturbed. At this speed a 0.1 s
  // poll covers 360 s, and 0.2 Ah at 1 A lasts 720 s, so the second discharge is over in a few
  // polls.
  for (const auto& sim : sims) {
    sim->speed = 3600.0;
    sim->cell.capacity_ah = 1.0;
    sim->cell.charge_left_ah = 0.2;
  }
  for (int number = 1; number <= row.cards; ++number) ASSERT_EQ(card(number).on_start(true), "") << number;
  ASSERT_TRUE(pump_until(
      [&] { return all([&](int number) { return session(number)->state() == State::DONE && settled(number); }); }));
  window->tick();
  // Guards the check that follows: a hidden grade would simply be skipped there and the finished
  // state would pass without being measured. Position 2 exists in every case.
  ASSERT_FALSE(card(2).grade->isHidden());
  expect_whole_cards("finished with grade and curve");

  // One value in the set means that no card changed height between idle, running and finished, and
  // that no two cards differ.
  EXPECT_EQ(heights.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Screens, GeometryTable,
                         ::testing::Values(GeometryCase{"TwentyFourOnFullHd", {1920, 1080}, 24, true, 16},
                                           GeometryCase{"TwoOnFullHd", {1920, 1080}, 2, true, 28},
                                           GeometryCase{"TwentyFourOnALaptop", {1366, 768}, 24, false, 16},
                                           GeometryCase{"EightAtTheStartingSize", {1000, 480}, 8, true, 16}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(WindowTest, StartAllWarnsFirstAboutAMissingOperator) {
  make_stand({false});
  open_window();
  // A name made of spaces counts as missing. The position here cannot be started either, yet just
  // the operator's warning appears, so that check comes first.
  window->operator_->setText(" ");
  window->start_all();
  EXPECT_THAT(dialogs->shown, ElementsAre(Shown{"warn", "Немає оператора", "Спершу вкажіть, хто працює"}));
}

TEST_F(WindowTest, StartAllWithNoStartableCardSaysSo) {
  make_stand({false, false});
  open_window();
  window->start_all();
  EXPECT_THAT(dialogs->shown, ElementsAre(Shown{"warn", "Старт усім", "Немає вільних позицій для запуску"}));
}

TEST_F(WindowTest, StartAllAsksThenGathersTheOneRefusalIntoOneWarning) {
  make_stand({true, true, true});
  open_window();
  ASSERT_TRUE(pump_until([&] { return all_ready(); }));
  // 100 Ah at 0.1 A is 1000 h, and the 1300 h in the message include a reserve of 1.3. Within 255
  // h 59 min, 0.1 A allows 255.98 * 0.1 / 1.3 = 19.69 Ah, while 100 Ah needs 130 / 255.98, rounded
  // up to 0.51 A.
  card(2).expected->setValue(100.0);
  card(2).current->setValue(0.1);

  window->start_all();  // No: nothing starts
  EXPECT_THAT(dialogs->shown, ElementsAre(Shown{"ask", "Старт усім", "Запустити розряд на позиціях: 1, 2, 3?"}));
  EXPECT_EQ(session(1), nullptr);

  dialogs->shown.clear();
  // The same question gets a yes this time. The refusal at position 2 must not keep position 3
  // from starting.
  dialogs->answers = {true};
  window->start_all();
  EXPECT_THAT(dialogs->shown, ElementsAre(Shown{"ask", "Старт усім", "Запустити розряд на позиціях: 1, 2, 3?"},
                                          Shown{"warn", "Запущено не все",
                                                "позиція 2: таймер приладу тримає щонайбільше 255 год 59 хв, а "
                                                "100 Аг при 0.1 А із запасом потребують 1300 год 0 хв: зменште "
                                                "очікувану ємність до 19.69 Аг або збільште струм до 0.51 А"}));
  EXPECT_NE(session(1), nullptr);
  EXPECT_EQ(session(2), nullptr);
  EXPECT_NE(session(3), nullptr);
  ASSERT_TRUE(pump_until([&] { return running(1) && running(3); }));
}

TEST_F(WindowTest, StopAllAsksOnlyWhileSomethingRuns) {
  make_stand({true, true});
  open_window();
  ASSERT_TRUE(pump_until([&] { return all_ready(); }));
  ASSERT_EQ(card(1).on_start(true), "");
  ASSERT_EQ(card(2).on_start(true), "");
  ASSERT_TRUE(pump_until([&] { return running(1) && running(2); }));
  window->stop_all();  // No
  EXPECT_THAT(dialogs->shown, ElementsAre(Shown{"ask", "Стоп усім", "Зупинити всі тести на стенді? Зараз іде: 2"}));
  // A no must leave both discharges running.
  EXPECT_TRUE(running(1) && running(2));

  dialogs->answers = {true};
  window->stop_all();
  ASSERT_TRUE(pump_until([&] { return settled(1) && settled(2); }));
  EXPECT_EQ(session(1)->state(), State::STOPPED);
  EXPECT_EQ(session(2)->state(), State::STOPPED);

  // Last, because a stop sent to an idle worker keeps it busy for a moment and a start would race it.
  dialogs->shown.clear();
  window->stop_all();
  EXPECT_THAT(dialogs->shown, IsEmpty());
}

TEST_F(WindowTest, CopySettingsSkipsTheRunningPositionAndSavesTheRest) {
  make_stand({true, true, true});
  open_window();
  ASSERT_TRUE(pump_until([&] { return all_ready(); }));
  ASSERT_EQ(card(3).on_start(true), "");
  ASSERT_TRUE(pump_until([&] { return running(3); }));
  window->tick();  // the running card locks its set-points

  // Card 1 is the source of the copy. Its values differ from the 1.0 A that position 3 runs with,
  // so an unwanted copy would show.
  card(1).current->setValue(2.5);
  card(1).cutoff->setValue(3.1);
  card(1).expected->setValue(2.0);
  window->copy_button->click();

  EXPECT_THAT(dialogs->shown,
              ElementsAre(Shown{"warn", "Скопійовано не всім", "Там, де йде розряд, уставки не змінено: позиції 3"}));
  EXPECT_EQ(card(2).current->value(), 2.5);
  EXPECT_EQ(card(2).cutoff->value(), 3.1);
  EXPECT_EQ(card(2).expected->value(), 2.0);
  EXPECT_EQ(card(3).current->value(), 1.0);
  // Loads the file afresh, so the values below are those that reached the disk and not the ones
  // held in memory.
  const Config saved = Config::load(folder / CONFIG_NAME);
  EXPECT_EQ(saved.positions[0]->current_a, 1.0);  // the source's own values reach it only on a start
  EXPECT_EQ(saved.positions[1]->current_a, 2.5);
  EXPECT_EQ(saved.positions[1]->cutoff_v, 3.1);
  EXPECT_EQ(saved.positions[1]->expected_ah, 2.0);
  EXPECT_EQ(saved.positions[2]->current_a, 1.0);
}

TEST_F(WindowTest, AConfigurationThatCannotBeSavedIsReportedAndTheWindowGoesOn) {
  make_stand({false, false});
  open_window();
  // The save cannot put its sibling where a folder with something in it stands.
  std::filesystem::create_directories(folder / "nalashtuvannya.json.tmp" / "busy");
  window->copy_settings();
  const std::string text =
      fmt::format("Не вдалося зберегти налаштування у файл {}: {}", (folder / "nalashtuvannya.json.tmp").string(),
                  std::make_error_code(std::errc::directory_not_empty).message());
  EXPECT_THAT(dialogs->shown, ElementsAre(Shown{"warn", "Налаштування не збережено", text}));
  // A save that is not quiet reports twice, in a dialog and in the status line, with the same
  // words.
  EXPECT_EQ(window->status_line->text().toStdString(), text);
}

// Where the configuration file lives, and what makes its save fail; every row fails for root too.
struct UnsavableCase {
  const char* name;
  // Receives the path of a configuration already saved there and spoils it or its folder, so that
  // the next save fails for the reason given in the row.
  std::function<void(const std::filesystem::path& file)> arrange;
  bool sibling_in_the_way;  // the failure names "{file}.tmp" rather than the file itself
  std::errc reason;

  friend void PrintTo(const UnsavableCase& row, std::ostream* out) { *out << row.name; }
};

class UnsavableTable : public StandTest, public ::testing::WithParamInterface<UnsavableCase> {};

TEST_P(UnsavableTable, AFailedQuietSaveIsOneStatusLineWithThePathAndTheSystemsReason) {
  const UnsavableCase& row = GetParam();
  make_stand({false});
  // The configuration gets a folder of its own because the rows delete or replace that folder, and
  // the fixture's main folder must survive them.
  const auto file = folder / "settings" / CONFIG_NAME;
  std::filesystem::create_directory(file.parent_path());
  config->save(file);
  open_window();
  row.arrange(file);
  ::stand::testing::LogCapture log(spdlog::level::info);

  // With true the save is quiet: a failure goes to the status line and the log, and no dialog
  // opens.
  window->save_config(true);
  EXPECT_THAT(dialogs->shown, IsEmpty());
  // The save writes a sibling first and then puts it in the file's place. A folder standing where
  // the file belongs spoils the second step, so the file is named; a missing or replaced parent
  // spoils the first, so the sibling is.
  const auto in_the_way = row.sibling_in_the_way ? files::temporary_sibling(file) : file;
  EXPECT_EQ(window->status_line->text().toStdString(),
            fmt::format("Не вдалося зберегти налаштування у файл {}: {}", in_the_way.string(),
                        std::make_error_code(row.reason).message()));
  EXPECT_FALSE(window->status_line->isHidden());
  EXPECT_THAT(log.messages(),
              ElementsAre(AllOf(HasSubstr("ERROR Не вдалося зберегти налаштування"), HasSubstr(file.string()))));

  // Works for all three rows, since remove_all takes a file, a folder with contents or nothing at
  // all.
  std::filesystem::remove_all(folder / "settings");
  config->save(folder / CONFIG_NAME);  // the file has somewhere to go again
  window->save_config(true);
  // A save that succeeds must also take the old failure off the screen.
  EXPECT_TRUE(window->status_line->isHidden());
}

INSTANTIATE_TEST_SUITE_P(Situations, UnsavableTable,
                         ::testing::Values(UnsavableCase{"FolderInPlaceOfTheFile",
                                                         [](const std::filesystem::path& file) {
                                                           // The file has to go first, because create_directory
                                                           // cannot make a folder over an existing file.
                                                           std::filesystem::remove(file);
                                                           std::filesystem::create_directory(file);
                                                         },
                                                         false, std::errc::is_a_directory},
                                           UnsavableCase{"FolderIsAFile",
                                                         [](const std::filesystem::path& file) {
                                                           std::filesystem::remove_all(file.parent_path());
                                                           // The temporary stream closes at the end of this
                                                           // statement, so the file stands in the folder's
                                                           // place before the save is tried.
                                                           std::ofstream(file.parent_path()) << "not a folder";
                                                         },
                                                         true, std::errc::not_a_directory},
                                           UnsavableCase{"FolderIsGone",
                                                         [](const std::filesystem::path& file) {
                                                           std::filesystem::remove_all(file.parent_path());
                                                         },
                                                         true, std::errc::no_such_file_or_directory}),
                         [](const auto& row) { return std::string(row.param.name); });

// A failure that names no file still says what failed and why.
TEST(ConfigNotSaved, WithoutAPathTheReasonFollowsTheWords) {
  EXPECT_EQ(
      config_not_saved(std::system_error(std::make_error_code(std::errc::no_space_on_device))),
      "Не вдалося зберегти налаштування у файл: " + std::make_error_code(std::errc::no_space_on_device).message());
  // An exception without an error code gives its own text as the reason.
  EXPECT_EQ(config_not_saved(std::runtime_error("boom")), "Не вдалося зберегти налаштування у файл: boom");
}

// "Старт усім" gathers its refusals into one box; a configuration that cannot be saved must not
// add a box for every position it started.
TEST_F(WindowTest, StartAllThatCannotSaveTheConfigurationShowsOneStatusLineAndNoWarning) {
  make_stand({true, true, true});
  open_window();
  ASSERT_TRUE(pump_until([&] { return all_ready(); }));
  block_configuration();
  dialogs->answers = {true};
  window->start_all();
  EXPECT_THAT(dialogs->shown, ElementsAre(Shown{"ask", "Старт усім", "Запустити розряд на позиціях: 1, 2, 3?"}));
  // Just the beginning is compared, which leaves the system's reason open; the path must be that
  // of the file itself.
  EXPECT_THAT(window->status_line->text().toStdString(),
              StartsWith(fmt::format("Не вдалося зберегти налаштування у файл {}: ", config->path().string())));
  // The failed save must not hold back the discharges: all three positions still start.
  ASSERT_TRUE(pump_until([&] { return running(1) && running(2) && running(3); }));
}

// Who stopped a discharge reaches the stored run's note, read back from the database file.
struct StopCase {
  const char* name;
  // Takes the fixture, so a row can stop the run through the card, a remote command or the window
  // itself.
  std::function<void(StandTest&)> stop;
  const char* note;

  friend void PrintTo(const StopCase& row, std::ostream* out) { *out << row.name; }
};

class StopReasonTable : public StandTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopReasonTable, TheStoredNoteSaysWhoStoppedTheRun) {
  make_stand({true});
  open_window();
  show_window();
  ASSERT_TRUE(pump_until([&] { return all_ready(); }));
  ASSERT_EQ(card(1).on_start(true), "");
  ASSERT_TRUE(pump_until([&] { return running(1); }));
  window->tick();  // the card enables its stop

  GetParam().stop(*this);
  // The state can be final while the run is still waiting to be written, so the test waits for
  // both before it opens the database.
  ASSERT_TRUE(pump_until([&] { return finished(session(1)->state()) && !session(1)->pending_save(); }));
  // A second Storage on the same file reads what was really written, apart from anything the
  // window still holds.
  const Storage file(folder / "stand.db");
  const auto stored = file.get_run(*session(1)->run()->id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->outcome, Outcome::STOPPED);
  // Compares the part before the first semicolon. If there is none, find returns npos and substr
  // keeps the whole note.
  EXPECT_EQ(stored->note.substr(0, stored->note.find(';')), GetParam().note);  // clauses may follow
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopReasonTable,
    ::testing::Values(
        StopCase{"OperatorsButton", [](StandTest& stand) { stand.card(1).stop_button->click(); }, "зупинив оператор"},
        StopCase{"RemoteAssistance",
                 [](StandTest& stand) { apply_command(*stand.window, {.action = Action::STOP, .position = 1}); },
                 "зупинено віддаленою підтримкою"},
        StopCase{"WindowClosed",
                 [](StandTest& stand) {
                   stand.dialogs->answers = {true};  // "Розряд ще йде": yes, switch off and leave
                   stand.window->close();
                 },
                 "зупинено: програму закрито"},
        StopCase{"SystemsClose", [](StandTest& stand) { stand.window->close_on_request_of_system(); },
                 "зупинено: програму закрито"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(WindowTest, AFullDischargeFromACardEndsDoneInGreenAndInTheDatabase) {
  make_stand({true});
  // At 1 A, 0.05 Ah lasts 180 s of the cell's life. With 10 s to a poll that is about 18 polls, or
  // some two seconds of real time.
  sims[0]->cell = Cell{.capacity_ah = 0.05};
  sims[0]->speed = 100.0;  // each 0.1 s poll is 10 s of the cell's life
  // The set-points go into the position before the window opens, so the click below starts with
  // them and nobody has to type into the card.
  slots[0]->position->cutoff_v = 3.5;
  slots[0]->position->expected_ah = 0.05;
  open_window();
  show_window();
  ASSERT_TRUE(pump_until([&] { return card(1).start_button->isEnabled(); }));
  ::stand::testing::LogCapture log(spdlog::level::info);
  card(1).start_button->click();
  EXPECT_THAT(dialogs->shown, IsEmpty());

  ASSERT_TRUE(pump_until([&] { return card(1).status->text().startsWith(QStringLiteral("завершено")); }));
  EXPECT_EQ(card(1).status->text().toStdString(), "завершено: елемент дорозрядився до порога");
  EXPECT_EQ(card(1).status->styleSheet().toStdString(), "color: #15803d;");
  // The card may say it has finished before the run is stored, so the database is read after the
  // position has settled.
  ASSERT_TRUE(pump_until([&] { return settled(1); }));
  const auto run = storage->get_run(*session(1)->run()->id);
  EXPECT_EQ(run->outcome, Outcome::DONE);
  EXPECT_GT(run->capacity_ah, 0.0);
  // Other lines may be logged during the run, so this one is looked for among them.
  EXPECT_THAT(log.messages(), ::testing::Contains("INFO позиція 1: елемент дорозрядився до порога"));
}

}  // namespace
}  // namespace stand::gui::testing
