// Under a Ukrainian locale the C library writes and reads numbers with a comma; the program's
// numbers must not follow it.

#include <QLocale>
#include <clocale>
#include <cstdio>
#include <cstdlib>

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

class UkrainianLocaleTest : public StandTest {
 protected:
  void SetUp() override {
    if (std::setlocale(LC_ALL, UKRAINIAN) == nullptr) {
      // The machine lacks the locale: make it for this test alone.
      if (std::system("command -v localedef >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "localedef is missing, so the uk_UA.UTF-8 locale cannot be made for this test";
      }
      const std::string command =
          fmt::format("localedef -i uk_UA -f UTF-8 '{}' >/dev/null 2>&1", (locales / UKRAINIAN).string());
      std::system(command.c_str());  // warnings give a non-zero status with a usable locale
      setenv("LOCPATH", locales.path().c_str(), 1);
      ASSERT_NE(std::setlocale(LC_ALL, UKRAINIAN), nullptr) << "localedef did not make " << UKRAINIAN;
    }
    QLocale::setDefault(QLocale(QLocale::Ukrainian, QLocale::Ukraine));
  }
  void TearDown() override {
    StandTest::TearDown();
    QLocale::setDefault(QLocale::c());
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
  }

  ::stand::testing::TempDir locales;
};

TEST_F(UkrainianLocaleTest, ReadoutsSpinBoxesAndTheSavedFileKeepAPoint) {
  ASSERT_EQ(printed(2.875), "2,875") << "the locale under test must use a decimal comma";
  keep_numbers_locale_free();  // what start-up does once the QApplication exists
  EXPECT_EQ(printed(2.875), "2.875");
  EXPECT_EQ(std::stod("2.8"), 2.8);

  make_stand({true});
  slots[0]->position->cutoff = 2.8;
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
  EXPECT_EQ(Config::load(folder / CONFIG_NAME).positions.at(0)->cutoff, 2.8);
}

}  // namespace
}  // namespace stand::gui::testing
