// The operator's language must not change the program's numbers: under a Ukrainian locale the C
// library writes and reads numbers with a comma, and Ukrainian operators type a decimal comma
// whatever the system's language.

#include <QApplication>
#include <QClipboard>
#include <QLocale>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

// ---- set-points typed or pasted into the card, then "Пуск", then what the run holds ----

enum class Box { CURRENT, CUTOFF };
enum class Entry { TYPED, PASTED };

struct Typing {
  const char* name;
  Box box;
  const char* keys;
  std::optional<double> stored;  // the set-point the stored run holds; none: the start is refused
  const char* refusal = "";      // the refusal's text, naming the box

  friend void PrintTo(const Typing& row, std::ostream* out) { *out << row.name; }
};

// What the card shows before the operator types, unlike any value typed below.
constexpr double CURRENT_BEFORE = 2.0;
constexpr double CUTOFF_BEFORE = 2.5;
constexpr const char* CURRENT_RANGE = "струм від 0,1 до 20 А";

const Typing TYPINGS[] = {
    {.name = "CommaInTheCurrent", .box = Box::CURRENT, .keys = "1,5", .stored = 1.5},
    {.name = "PointInTheCurrent", .box = Box::CURRENT, .keys = "1.5", .stored = 1.5},
    {.name = "CommaBelowOne", .box = Box::CURRENT, .keys = "0,5", .stored = 0.5},
    {.name = "CommaInTheCutoff", .box = Box::CUTOFF, .keys = "3,1", .stored = 3.1},
    {.name = "CyrillicUnitAfterThePoint", .box = Box::CURRENT, .keys = "2.5 А", .stored = 2.5},
    {.name = "LatinUnitAfterTheComma", .box = Box::CURRENT, .keys = "2,5 A", .stored = 2.5},
    // Never a part of the text, a clamped or a rounded number, nor the value shown before.
    {.name = "FiftyAmps",
     .box = Box::CURRENT,
     .keys = "50",
     .refusal = "поле «струм» містить «50», а потрібно: струм від 0,1 до 20 А"},
    {.name = "TwentyFiveAmps",
     .box = Box::CURRENT,
     .keys = "25",
     .refusal = "поле «струм» містить «25», а потрібно: струм від 0,1 до 20 А"},
    {.name = "NegativeCutoff",
     .box = Box::CUTOFF,
     .keys = "-1",
     .refusal = "поле «поріг» містить «-1», а потрібно: поріг від 0,5 до 60 В"},
    {.name = "NegativeCurrent",
     .box = Box::CURRENT,
     .keys = "-1",
     .refusal = "поле «струм» містить «-1», а потрібно: струм від 0,1 до 20 А"},
    {.name = "ZeroCutoff",
     .box = Box::CUTOFF,
     .keys = "0",
     .refusal = "поле «поріг» містить «0», а потрібно: поріг від 0,5 до 60 В"},
    {.name = "Letters",
     .box = Box::CURRENT,
     .keys = "абв",
     .refusal = "поле «струм» містить «абв», а потрібно: струм від 0,1 до 20 А"},
    {.name = "TwoCommas",
     .box = Box::CURRENT,
     .keys = "1,,5",
     .refusal = "поле «струм» містить «1,,5», а потрібно: струм від 0,1 до 20 А"},
    {.name = "NumbersWithASpace",
     .box = Box::CURRENT,
     .keys = "1 5",
     .refusal = "поле «струм» містить «1 5», а потрібно: струм від 0,1 до 20 А"},
    {.name = "BelowTheRange",
     .box = Box::CURRENT,
     .keys = "0,05",
     .refusal = "поле «струм» містить «0,05», а потрібно: струм від 0,1 до 20 А"},
    {.name = "ThirdDecimal",
     .box = Box::CUTOFF,
     .keys = "3,125",
     .refusal = "поле «поріг» містить «3,125», а потрібно: поріг від 0,5 до 60 В, не більше 2 знаків після коми"},
};

// Types or pastes into the focused box as an operator does, after selecting the number in it.
void enter(QDoubleSpinBox& box, const QString& keys, Entry entry) {
  QTest::mouseClick(&box, Qt::LeftButton);
  box.setFocus();
  QTest::keyClick(&box, Qt::Key_A, Qt::ControlModifier);
  if (entry == Entry::PASTED) {
    QApplication::clipboard()->setText(keys);
    QTest::keyClick(&box, Qt::Key_V, Qt::ControlModifier);
  } else {
    type_keys(&box, keys);
  }
}

class TypedSetPoint : public OperatorLocaleTest,
                      public ::testing::WithParamInterface<std::tuple<const char*, Typing, Entry>> {
 protected:
  void SetUp() override { use_locale(std::get<0>(GetParam())); }
};

TEST_P(TypedSetPoint, StartsWithTheNumberTypedOrRefusesNamingTheBox) {
  const Typing& row = std::get<1>(GetParam());
  make_stand({true});
  slots[0]->position->current_a = CURRENT_BEFORE;
  slots[0]->position->cutoff_v = CUTOFF_BEFORE;
  open_window();
  show_window();
  ASSERT_TRUE(pump_until([&] { return all_ready() && card(1).start_button->isEnabled(); }));

  QDoubleSpinBox& box = row.box == Box::CURRENT ? *card(1).current : *card(1).cutoff;
  const char* unit = row.box == Box::CURRENT ? " А" : " В";
  enter(box, QString::fromUtf8(row.keys), std::get<2>(GetParam()));
  QTest::mouseClick(card(1).start_button, Qt::LeftButton);

  if (!row.stored) {
    EXPECT_THAT(dialogs->shown, ::testing::ElementsAre(Shown{"warn", "Неправильна уставка", row.refusal}));
    EXPECT_EQ(session(1), nullptr);
    EXPECT_THAT(storage->recent_runs(), ::testing::IsEmpty());
    // The box keeps what was typed, red, and the card says what it needs.
    window->tick();
    EXPECT_EQ(box.text().toStdString(), fmt::format("{}{}", row.keys, unit));
    EXPECT_THAT(box.styleSheet().toStdString(), ::testing::HasSubstr("#fecaca"));
    EXPECT_THAT(
        card(1).status->text().toStdString(),
        ::testing::HasSubstr(fmt::format("{}", row.box == Box::CURRENT ? CURRENT_RANGE : "поріг від 0,5 до 60 В")));
    return;
  }
  ASSERT_TRUE(pump_until([&] {
    const auto started = session(1);
    return started && (started->run().has_value() || finished(started->state()));
  }));
  ASSERT_TRUE(session(1)->run().has_value()) << session(1)->message();
  const auto run = storage->get_run(*session(1)->run()->id);
  ASSERT_TRUE(run.has_value());
  EXPECT_DOUBLE_EQ(run->current_a, row.box == Box::CURRENT ? *row.stored : CURRENT_BEFORE);
  EXPECT_DOUBLE_EQ(run->cutoff_v, row.box == Box::CUTOFF ? *row.stored : CUTOFF_BEFORE);
  // Once used, the number is shown as every number of the program: with a point.
  EXPECT_EQ(box.text().toStdString(), fmt::format("{:.2f}{}", *row.stored, unit));
  EXPECT_EQ(box.styleSheet().toStdString(), "");
}

std::string typed_case_name(const ::testing::TestParamInfo<TypedSetPoint::ParamType>& row) {
  const bool ukrainian = std::string(std::get<0>(row.param)) == UKRAINIAN;
  return fmt::format("{}_{}_{}", ukrainian ? "Ukrainian" : "C", std::get<1>(row.param).name,
                     std::get<2>(row.param) == Entry::TYPED ? "Typed" : "Pasted");
}

INSTANTIATE_TEST_SUITE_P(Locales, TypedSetPoint,
                         ::testing::Combine(::testing::Values(UKRAINIAN, "C"), ::testing::ValuesIn(TYPINGS),
                                            ::testing::Values(Entry::TYPED, Entry::PASTED)),
                         typed_case_name);

// An emptied box is no value: the start waits for a number rather than take the one shown before.
TEST_F(OperatorLocaleTest, ABoxEmptiedWithBackspaceHoldsTheStartUntilANumberIsTypedAgain) {
  make_stand({true});
  slots[0]->position->current_a = 4.25;
  open_window();
  show_window();
  ASSERT_TRUE(pump_until([&] { return all_ready() && card(1).start_button->isEnabled(); }));

  QDoubleSpinBox& box = *card(1).current;
  QTest::mouseClick(&box, Qt::LeftButton);
  box.setFocus();
  QTest::keyClick(&box, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(&box, Qt::Key_Backspace);
  ASSERT_EQ(box.text().toStdString(), " А");
  QTest::mouseClick(card(1).start_button, Qt::LeftButton);
  EXPECT_THAT(dialogs->shown, ::testing::ElementsAre(Shown{"warn", "Неправильна уставка",
                                                           "поле «струм» порожнє, а потрібно: струм від 0,1 до 20 А"}));
  EXPECT_EQ(session(1), nullptr);

  enter(box, QStringLiteral("3"), Entry::TYPED);
  QTest::mouseClick(card(1).start_button, Qt::LeftButton);
  ASSERT_TRUE(pump_until([&] { return session(1) && session(1)->run().has_value(); }));
  EXPECT_DOUBLE_EQ(storage->get_run(*session(1)->run()->id)->current_a, 3.0);
}

// The stand-wide buttons refuse as "Пуск" does, and name the position and the box.
TEST_F(OperatorLocaleTest, StartAllAndCopySettingsRefuseWhileABoxHoldsNoValue) {
  make_stand({true, true});
  open_window();
  show_window();
  ASSERT_TRUE(pump_until([&] { return all_ready(); }));
  enter(*card(1).current, QStringLiteral("50"), Entry::TYPED);
  const std::string refusal = "поле «струм» містить «50», а потрібно: струм від 0,1 до 20 А";
  const Setpoints second_before = runtime->setpoints(2);

  QTest::mouseClick(window->copy_button, Qt::LeftButton);
  EXPECT_THAT(dialogs->shown,
              ::testing::ElementsAre(Shown{"warn", "Неправильна уставка", fmt::format("позиція 1: {}", refusal)}));
  EXPECT_EQ(runtime->setpoints(2), second_before);

  dialogs->shown.clear();
  dialogs->answers = {true};
  QTest::mouseClick(window->start_all_button, Qt::LeftButton);
  EXPECT_THAT(dialogs->shown,
              ::testing::ElementsAre(Shown{"ask", "Старт усім", "Запустити розряд на позиціях: 1, 2?"},
                                     Shown{"warn", "Запущено не все", fmt::format("позиція 1: {}", refusal)}));
  EXPECT_EQ(session(1), nullptr);
  ASSERT_TRUE(pump_until([&] { return session(2) && session(2)->run().has_value(); }));
  EXPECT_DOUBLE_EQ(storage->get_run(*session(2)->run()->id)->current_a, second_before.current_a);

  // A value set from elsewhere replaces the text: the box is whole again.
  ASSERT_EQ(window->set_setpoint(1, Action::SET_CURRENT, 1.5), std::nullopt);
  EXPECT_EQ(card(1).current->text().toStdString(), "1.50 А");
  EXPECT_EQ(card(1).current->styleSheet().toStdString(), "");
  EXPECT_EQ(runtime->setpoint_problem(1, Action::SET_CURRENT), "");
}

}  // namespace
}  // namespace stand::gui::testing
