// The operator's language must not change the program's numbers: under a Ukrainian locale the C
// library writes and reads numbers with a comma, and Ukrainian operators type a decimal comma
// whatever the system's language.

#include <QApplication>
#include <QClipboard>
#include <QLocale>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "gui/stand_fixture.h"
#include "stand/gui/numbers_locale.h"

namespace stand::gui::testing {
namespace {

constexpr const char* UKRAINIAN = "uk_UA.UTF-8";

std::string printed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// Making a locale takes seconds: the program makes uk_UA.UTF-8 once, in a folder of its own,
// when the machine lacks it.
const ::stand::testing::TempDir& made_locales() {
  static const ::stand::testing::TempDir folder;
  static const bool made = [] {
    const std::string command =
        fmt::format("localedef -i uk_UA -f UTF-8 '{}' >/dev/null 2>&1", (folder / UKRAINIAN).string());
    std::system(command.c_str());  // warnings give a non-zero status with a usable locale
    return true;
  }();
  (void)made;
  return folder;
}

// Puts the C library and Qt under the operator's locale, as the system's language would. The
// test's end restores C.
class OperatorLocaleTest : public StandTest {
 protected:
  void use_locale(const std::string& name) {
    if (std::setlocale(LC_ALL, name.c_str()) == nullptr) {
      ASSERT_EQ(name, UKRAINIAN) << "only " << UKRAINIAN << " can be made here";
      if (std::system("command -v localedef >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "localedef is missing, so the uk_UA.UTF-8 locale cannot be made for this test";
      }
      setenv("LOCPATH", made_locales().path().c_str(), 1);
      ASSERT_NE(std::setlocale(LC_ALL, UKRAINIAN), nullptr) << "localedef did not make " << UKRAINIAN;
    }
    ASSERT_STREQ(std::localeconv()->decimal_point, name == UKRAINIAN ? "," : ".");
    QLocale::setDefault(name == UKRAINIAN ? QLocale(QLocale::Ukrainian, QLocale::Ukraine) : QLocale::c());
  }
  void TearDown() override {
    StandTest::TearDown();
    QLocale::setDefault(QLocale::c());
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
  }
};

class UkrainianLocaleTest : public OperatorLocaleTest {
 protected:
  void SetUp() override { use_locale(UKRAINIAN); }
};

TEST_F(UkrainianLocaleTest, ReadoutsSpinBoxesAndTheSavedFileKeepAPoint) {
  ASSERT_EQ(printed(2.875), "2,875") << "the locale under test must use a decimal comma";
  keep_numbers_locale_free();  // what start-up does once the QApplication exists
  EXPECT_EQ(printed(2.875), "2.875");
  EXPECT_EQ(std::stod("2.8"), 2.8);

  make_stand({true});
  slots[0]->position->cutoff_v = 2.8;
  slots[0]->position->expected_ah = 0.25;
  open_window();
  EXPECT_EQ(card(1).cutoff->text().toStdString(), "2.80 В");
  EXPECT_EQ(card(1).expected->text().toStdString(), "0.25 Аг");
  ASSERT_TRUE(pump_until([&] { return all_ready() && worker(1).last(); }));
  card(1).refresh();
  EXPECT_EQ(card(1).readout->text().toStdString(), "4.150 В   0.00 А");

  ASSERT_EQ(card(1).on_start(), "");
  ASSERT_TRUE(pump_until([&] { return running(1); }));
  card(1).refresh();
  EXPECT_THAT(card(1).extra->text().toStdString(),
              ::testing::MatchesRegex("[0-9]+\\.[0-9]{3} Аг · [0-9]+\\.[0-9]{2} Вт·г · .*"));
  const std::string saved = file_text(folder / CONFIG_NAME);
  EXPECT_THAT(saved, ::testing::HasSubstr("\"cutoff\": 2.8,"));
  EXPECT_THAT(saved, ::testing::HasSubstr("\"expected_ah\": 0.25\n"));
  EXPECT_EQ(Config::load(folder / CONFIG_NAME).positions.at(0)->cutoff_v, 2.8);
}

// The system's reason for a failed save reaches the operator in the operator's language.
TEST_F(UkrainianLocaleTest, AFailedSaveGivesTheSystemsReasonInUkrainian) {
  make_stand({false});
  open_window();
  block_configuration();
  window->save_config(true);
  EXPECT_EQ(window->status_line->text().toStdString(),
            fmt::format("Не вдалося зберегти налаштування у файл {}: Є каталогом", config->path().string()));
}

// ---- set-points typed into the card, then "Пуск", then what the run holds ----

enum class Box { CURRENT, CUTOFF };

struct Typing {
  const char* name;
  Box box;
  const char* keys;
  bool pasted = false;  // the keys come in one piece from the clipboard
  const char* editor;   // the box's text right after the keys
  double stored;        // the set-point the stored run holds

  friend void PrintTo(const Typing& row, std::ostream* out) { *out << row.name; }
};

// What the card shows before the operator types, unlike any value typed below.
constexpr double CURRENT_BEFORE = 2.0;
constexpr double CUTOFF_BEFORE = 2.5;

const Typing TYPINGS[] = {
    {.name = "CommaInTheCurrent", .box = Box::CURRENT, .keys = "1,5", .editor = "1,5 А", .stored = 1.5},
    {.name = "PointInTheCurrent", .box = Box::CURRENT, .keys = "1.5", .editor = "1.5 А", .stored = 1.5},
    {.name = "CommaBelowOne", .box = Box::CURRENT, .keys = "0,5", .editor = "0,5 А", .stored = 0.5},
    {.name = "CommaInTheCutoff", .box = Box::CUTOFF, .keys = "3,1", .editor = "3,1 В", .stored = 3.1},
    {.name = "PastedComma", .box = Box::CURRENT, .keys = "1,5", .pasted = true, .editor = "1,5 А", .stored = 1.5},
    // A second separator is refused as a key; the digits after it still count.
    {.name = "SecondCommaKey", .box = Box::CURRENT, .keys = "1,,5", .editor = "1,5 А", .stored = 1.5},
    {.name = "SecondCommaKeyAfterADigit", .box = Box::CURRENT, .keys = "1,5,2", .editor = "1,52 А", .stored = 1.52},
    {.name = "CommaKeyAfterAPoint", .box = Box::CURRENT, .keys = "1.5,2", .editor = "1.52 А", .stored = 1.52},
    // The range and the two decimals hold for typed keys as they do for the arrows.
    {.name = "DigitAboveTheRange", .box = Box::CURRENT, .keys = "30", .editor = "3 А", .stored = 3.0},
    {.name = "ThirdDecimal", .box = Box::CUTOFF, .keys = "3,125", .editor = "3,12 В", .stored = 3.12},
    // Refused text leaves the value shown before.
    {.name = "PastedTwoCommas",
     .box = Box::CURRENT,
     .keys = "1,,5",
     .pasted = true,
     .editor = "2.00 А",
     .stored = CURRENT_BEFORE},
    {.name = "PastedNumbersWithASpace",
     .box = Box::CURRENT,
     .keys = "1 5",
     .pasted = true,
     .editor = "2.00 А",
     .stored = CURRENT_BEFORE},
    {.name = "Letters", .box = Box::CURRENT, .keys = "abc", .editor = "2.00 А", .stored = CURRENT_BEFORE},
    // Below the range and left so: the box goes back to its last value, never drops the comma.
    {.name = "CommaBelowTheRange", .box = Box::CURRENT, .keys = "0,05", .editor = "0,05 А", .stored = CURRENT_BEFORE},
};

class TypedSetPoint : public OperatorLocaleTest, public ::testing::WithParamInterface<std::tuple<const char*, Typing>> {
 protected:
  void SetUp() override { use_locale(std::get<0>(GetParam())); }

  // Replaces the value as an operator does: selects it all, then types or pastes.
  static void enter(QDoubleSpinBox& box, const Typing& row) {
    box.setFocus();
    QTest::keyClick(&box, Qt::Key_A, Qt::ControlModifier);
    if (row.pasted) {
      QApplication::clipboard()->setText(QString::fromUtf8(row.keys));
      QTest::keyClick(&box, Qt::Key_V, Qt::ControlModifier);
    } else {
      QTest::keyClicks(&box, QString::fromUtf8(row.keys));
    }
  }
};

TEST_P(TypedSetPoint, StartsTheRunWithTheNumberTyped) {
  const Typing& row = std::get<1>(GetParam());
  make_stand({true});
  slots[0]->position->current_a = CURRENT_BEFORE;
  slots[0]->position->cutoff_v = CUTOFF_BEFORE;
  open_window();
  show_window();
  ASSERT_TRUE(pump_until([&] { return all_ready() && card(1).start_button->isEnabled(); }));

  QDoubleSpinBox& box = row.box == Box::CURRENT ? *card(1).current : *card(1).cutoff;
  enter(box, row);
  EXPECT_EQ(box.text().toStdString(), row.editor);
  QTest::mouseClick(card(1).start_button, Qt::LeftButton);

  ASSERT_TRUE(pump_until([&] {
    const auto started = session(1);
    return started && (started->run().has_value() || finished(started->state()));
  }));
  ASSERT_TRUE(session(1)->run().has_value()) << session(1)->message();
  const auto run = storage->get_run(*session(1)->run()->id);
  ASSERT_TRUE(run.has_value());
  EXPECT_DOUBLE_EQ(run->current_a, row.box == Box::CURRENT ? row.stored : CURRENT_BEFORE);
  EXPECT_DOUBLE_EQ(run->cutoff_v, row.box == Box::CUTOFF ? row.stored : CUTOFF_BEFORE);
  // Once used, the number is shown as every number of the program: with a point.
  EXPECT_EQ(box.text().toStdString(), fmt::format("{:.2f}{}", row.stored, row.box == Box::CURRENT ? " А" : " В"));
}

std::string typed_case_name(const ::testing::TestParamInfo<TypedSetPoint::ParamType>& row) {
  const bool ukrainian = std::string(std::get<0>(row.param)) == UKRAINIAN;
  return fmt::format("{}_{}", ukrainian ? "Ukrainian" : "C", std::get<1>(row.param).name);
}

INSTANTIATE_TEST_SUITE_P(Locales, TypedSetPoint,
                         ::testing::Combine(::testing::Values(UKRAINIAN, "C"), ::testing::ValuesIn(TYPINGS)),
                         typed_case_name);

}  // namespace
}  // namespace stand::gui::testing
