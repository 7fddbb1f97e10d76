// The built probe, run as a process over the fake HID bus, which stands in for hidapi through the
// loader's search path exactly as the system's library would be found.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "helpers/child_process.h"
#include "helpers/temp_dir.h"
#include "probe/probe_texts.h"

namespace stand::probe {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace texts;

constexpr auto DEADLINE = 60s;              // far beyond any run below; only a hung probe reaches it
constexpr const char* WAIT_SCALE = "0.02";  // the fake's 500 ms reads wait 10 ms
constexpr const char* LOG_NAME = "probe.txt";

class ProbeRun : public ::testing::Test {
 protected:
  testing::ChildRun run(const std::string& bus, const std::vector<std::string>& args) {
    return testing::run_child(
        PROBE_PROGRAM, args,
        {{"LD_LIBRARY_PATH", FAKE_HIDAPI_FOLDER}, {"FAKE_HID_BUS", bus}, {"FAKE_HID_WAIT_SCALE", WAIT_SCALE}},
        folder.path(), DEADLINE);
  }
  // The files the probe left in its working folder.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  testing::TempDir folder;
};

// One run of the probe with `--out probe.txt` added, and its whole log.
struct Case {
  const char* name;
  std::string bus;
  std::vector<std::string> args;
  int status;
  std::function<std::string(const std::filesystem::path& log)> log;
};

class WholeLog : public ProbeRun, public ::testing::WithParamInterface<Case> {};

TEST_P(WholeLog, IsAsExpected) {
  const Case& c = GetParam();
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"--out", LOG_NAME});
  const testing::ChildRun result = run(c.bus, args);

  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_THAT(result.err, IsEmpty());
  const std::string log = read_text(folder / LOG_NAME);
  EXPECT_EQ(masked(log), c.log(folder / LOG_NAME));
  EXPECT_EQ(result.out, log);
}

const Case WHOLE_LOGS[] = {
    {"NoLoad", "", {}, 1, [](auto&) { return fmt::format("{}{}{}{}", title(), LOADS, NOTHING_FOUND, NO_LOAD_ADVICE); }},
    {"AllListsEveryDeviceBeforeTheLoads",
     "other:K-1,sim:SIM-0001",
     {"--all", "--device", "2"},
     1,
     [](auto&) {
       return fmt::format(
           "{}Усі USB-пристрої:\n"
           "  1. 1234:5678, виробник: Fake Devices, назва: Fake keyboard, серійний: K-1, інтерфейс: 0, "
           "usage: 0x0001/0x0006\n{}\n{}{}\nПриладу №2 немає, знайдено 1\n",
           title(), load_entry(2, "SIM-0001"), LOADS, load_entry(1, "SIM-0001"));
     }},
    {"NoLoadWithAll",
     "other:K-1",
     {"--all"},
     1,
     [](auto&) {
       return fmt::format(
           "{}Усі USB-пристрої:\n"
           "  1. 1234:5678, виробник: Fake Devices, назва: Fake keyboard, серійний: K-1, інтерфейс: 0, "
           "usage: 0x0001/0x0006\n\n{}{}{}",
           title(), LOADS, NOTHING_FOUND, NO_LOAD_ADVICE);
     }},
    {"DeviceBeyondTheList",
     "sim:SIM-0002,sim:SIM-0001",
     {"--device", "3"},
     1,
     [](auto&) {
       return fmt::format("{}{}{}{}\nПриладу №3 немає, знайдено 2\n", title(), LOADS, load_entry(1, "SIM-0001"),
                          load_entry(2, "SIM-0002"));
     }},
    {"DeviceTwoExaminesOnlyTheSecond",
     "sim:SIM-0002,sim:SIM-0001",
     {"--device", "2", "--seconds", "0"},
     0,
     [](auto& log) {
       return fmt::format("{}{}{}{}\n{}{}{}", title(), LOADS, load_entry(1, "SIM-0001"), load_entry(2, "SIM-0002"),
                          heard_nothing("SIM-0002", 0), poke_answered(), done(log));
     }},
    {"NegativeDeviceExaminesTheFirst",
     "sim:SIM-0002,sim:SIM-0001",
     {"--dev=-1", "--sec", "0"},
     0,
     [](auto& log) {
       return fmt::format("{}{}{}{}\n{}{}{}", title(), LOADS, load_entry(1, "SIM-0001"), load_entry(2, "SIM-0002"),
                          heard_nothing("SIM-0001", 0), poke_answered(), done(log));
     }},
    {"SilentLoadIsPokedWithoutBeingAsked",
     "silent:SIL-1",
     {"--seconds", "1"},
     0,
     [](auto& log) {
       return fmt::format("{}{}{}\n{}{}{}", title(), LOADS, load_entry(1, "SIL-1"), heard_nothing("SIL-1", 1),
                          poke_silent(), done(log));
     }},
    {"OneLoadFailsToOpenTheNextIsExamined",
     "sim:B-2,fail-open:A-1",
     {"--seconds", "0"},
     2,
     [](auto& log) {
       return fmt::format(
           "{}{}{}{}\nПомилка DL24 (A-1): Не вдалось відкрити прилад DL24 (A-1): Failed to open a device with path "
           "'fake-hid/002': Permission denied\n{}{}{}",
           title(), LOADS, load_entry(1, "A-1"), load_entry(2, "B-2"), heard_nothing("B-2", 0), poke_answered(),
           done(log));
     }},
    {"LoadUnpluggedWhileListeningFailsOnlyItsWrites",
     "vanish:V-1:3",
     {"--seconds", "30"},
     0,
     [](auto& log) {
       return fmt::format(
           "{}{}{}\nСлухаю прилад DL24 (V-1) протягом 30 с\n"
           "  обрив звʼязку: Читання не пройшло: No such device\n  всього пакетів: 0\n\n"
           "{}{}    запис не пройшов: Запис не пройшов: No such device\n"
           "{}    запис не пройшов: Запис не пройшов: No such device\n\n{}",
           title(), LOADS, load_entry(1, "V-1"), POKE, SEND_MEASURE, SEND_SETTINGS, done(log));
     }},
    {"ReadFailingWhilePokedFailsTheLoad",
     "fail-read:R-1",
     {"--seconds", "0"},
     2,
     [](auto& log) {
       return fmt::format("{}{}{}\n{}{}{}Помилка DL24 (R-1): Читання не пройшло: Input/output error\n{}", title(),
                          LOADS, load_entry(1, "R-1"), heard_nothing("R-1", 0), POKE, SEND_MEASURE, done(log));
     }},
};

INSTANTIATE_TEST_SUITE_P(Probe, WholeLog, ::testing::ValuesIn(WHOLE_LOGS),
                         [](const auto& row) { return std::string(row.param.name); });

// The listening of a load that talks on its own: reports 1 to 12 and every 25th are dumped, all
// are counted; a load that was heard is poked only when asked to.
TEST_F(ProbeRun, LongListenDumpsTheFirstTwelveAndEveryTwentyFifth) {
  for (const bool poke : {false, true}) {
    SCOPED_TRACE(poke ? "--poke" : "without --poke");
    std::vector<std::string> args{"--seconds", "1", "--out", LOG_NAME};
    if (poke) args.push_back("--poke");
    const testing::ChildRun result = run("ragged:T-1:60", args);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.err;

    std::string heard;
    for (int number : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 25, 50}) {
      const bool fragment = number % 3 == 0;  // the fake cuts every third report short
      heard += fmt::format("  пакет №{} о <час>, {} байт\n{}", number, fragment ? 10 : 64,
                           fragment ? MEASURE_FRAGMENT_DUMP : MEASURE_DUMP);
    }
    const std::string expected = fmt::format(
        "{}{}{}\nСлухаю прилад DL24 (T-1) протягом 1 с\n{}  всього пакетів: 60\n"
        "  розміри пакетів: 10 байт x20, 64 байт x40\n\n{}{}",
        title(), LOADS, load_entry(1, "T-1"), heard, poke ? poke_answered() : "", done(folder / LOG_NAME));
    EXPECT_EQ(masked(read_text(folder / LOG_NAME)), expected);
  }
}

TEST_F(ProbeRun, RelativeOutWritesThereAndShowsTheAbsolutePath) {
  std::filesystem::create_directory(folder / "logs");
  const testing::ChildRun result = run("", {"--out", "logs/../logs/probe.txt", "--seconds", "0"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(std::filesystem::exists(folder / "logs" / "probe.txt"));

  const testing::ChildRun found = run("sim:SIM-0001", {"--out", "logs/probe.txt", "--seconds", "0"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_THAT(read_text(folder / "logs" / "probe.txt"), ::testing::EndsWith(done(folder / "logs" / "probe.txt")));
}

TEST_F(ProbeRun, DefaultLogIsNamedAfterTheStartInTheWorkingFolder) {
  const testing::ChildRun result = run("sim:SIM-0001", {"--seconds", "0"});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> names = files();
  ASSERT_EQ(names.size(), 1u);
  constexpr std::string_view SHAPE = "dl24-diagnostika-99999999-999999.txt";
  EXPECT_TRUE(names[0].size() == SHAPE.size() && starts_with_shape(names[0], SHAPE)) << names[0];
  EXPECT_THAT(result.out, ::testing::EndsWith(done(folder / names[0])));
}

TEST_F(ProbeRun, LogThatCannotBeCreatedEndsWithAMessageAndStatusTwo) {
  const testing::ChildRun result = run("sim:SIM-0001", {"--out", "missing/probe.txt"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "probe: Не вдалося створити лог missing/probe.txt: No such file or directory\n");
  EXPECT_THAT(result.out, IsEmpty());
  EXPECT_THAT(files(), IsEmpty());
}

TEST_F(ProbeRun, UsageErrorsEndWithStatusTwoBeforeTheLogExists) {
  const std::vector<std::vector<std::string>> command_lines = {
      {"--bogus"}, {"--seconds", "x"}, {"--device"}, {"--device", "1.5"}, {"extra"}, {"--seconds", "99999999999"}};
  for (const auto& args : command_lines) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const testing::ChildRun result = run("sim:SIM-0001", args);
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, StartsWith("Використання: probe [ПАРАМЕТРИ]\nprobe: помилка: "));
    EXPECT_THAT(result.out, IsEmpty());
    EXPECT_THAT(files(), IsEmpty());
  }
}

TEST_F(ProbeRun, HelpShowsTheDescriptionOptionsAndDefaults) {
  for (const char* help : {"--help", "-h", "--he"}) {
    SCOPED_TRACE(help);
    const testing::ChildRun result = run("sim:SIM-0001", {help});
    EXPECT_EQ(result.status, 0);
    for (const char* expected :
         {"Діагностика приладів DL24", "--seconds N=1", "скільки слухати прилад", "показати всі USB-пристрої",
          "--device N=0", "номер приладу зі списку", "спробувати запити до приладу", "--out PATH", "куди писати лог"}) {
      EXPECT_THAT(result.out, HasSubstr(expected));
    }
    EXPECT_THAT(files(), IsEmpty());
  }
}

}  // namespace
}  // namespace stand::probe
