#pragma once

// The built probe run as a process over the fake HID bus, and what each run must show: the checks
// of the Linux program and of the Windows one under Wine, which writes the same lines, ended with
// CR LF, and its own form of a path. Each test program gives a `ProbeProcess`, which runs its probe
// and knows those two forms; the checks take it.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/child_process.h"
#include "probe/probe_texts.h"
#include "stand/link/hid.h"

namespace stand::probe::runs {

using namespace texts;

// FAKE_HID_WAIT_SCALE for the runs: the fake's 500 ms reads wait 10 ms.
inline constexpr const char* WAIT_SCALE = "0.02";
inline constexpr const char* LOG_NAME = "probe.txt";

// One run of the probe with `--out probe.txt` added, and its whole log.
struct Case {
  const char* name;
  std::string bus;
  std::vector<std::string> args;
  int status;
  std::function<std::string(const std::filesystem::path& log)> log;
};

inline const Case WHOLE_LOGS[] = {
    {"NoLoad",
     "",
     {},
     1,
     [](auto& log) { return fmt::format("{}{}{}{}{}", title(), LOADS, NOTHING_FOUND, NO_LOAD_ADVICE, done(log)); }},
    {"AllListsEveryDeviceBeforeTheLoads",
     "other:K-1,sim:SIM-0001",
     {"--all", "--device", "2"},
     1,
     [](auto& log) {
       return fmt::format(
           "{}Усі USB-пристрої:\n"
           "  1. 1234:5678, виробник: Fake Devices, назва: Fake keyboard, серійний: K-1, інтерфейс: 0, "
           "usage: 0x0001/0x0006\n{}\n{}{}\nПриладу №2 немає, знайдено 1\n{}",
           title(), load_entry(2, "SIM-0001"), LOADS, load_entry(1, "SIM-0001"), done(log));
     }},
    {"NoLoadWithAll",
     "other:K-1",
     {"--all"},
     1,
     [](auto& log) {
       return fmt::format(
           "{}Усі USB-пристрої:\n"
           "  1. 1234:5678, виробник: Fake Devices, назва: Fake keyboard, серійний: K-1, інтерфейс: 0, "
           "usage: 0x0001/0x0006\n\n{}{}{}{}",
           title(), LOADS, NOTHING_FOUND, NO_LOAD_ADVICE, done(log));
     }},
    {"DeviceBeyondTheList",
     "sim:SIM-0002,sim:SIM-0001",
     {"--device", "3"},
     1,
     [](auto& log) {
       return fmt::format("{}{}{}{}\nПриладу №3 немає, знайдено 2\n{}", title(), LOADS, load_entry(1, "SIM-0001"),
                          load_entry(2, "SIM-0002"), done(log));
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
           "'fake-hid/002': Permission denied\n{}\n{}{}{}",
           title(), LOADS, load_entry(1, "A-1"), load_entry(2, "B-2"), hid::NO_ACCESS_ADVICE, heard_nothing("B-2", 0),
           poke_answered(), done(log));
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

// Command lines the parser refuses with status 2, before the log exists, and how it begins to say so.
inline const std::vector<std::vector<std::string>> USAGE_ERRORS = {
    {"--bogus"}, {"--seconds", "x"}, {"--device"}, {"--device", "1.5"}, {"extra"}, {"--seconds", "99999999999"}};
inline constexpr std::string_view USAGE_ERROR_START = "Використання: probe [ПАРАМЕТРИ]\nprobe: помилка: ";

// What the help shows: the description, each option's text, and the defaults.
inline constexpr std::string_view HELP_PIECES[] = {
    "Діагностика приладів DL24",    "--seconds N=1", "скільки слухати прилад",
    "показати всі USB-пристрої",    "--device N=0",  "номер приладу зі списку",
    "спробувати запити до приладу", "--out PATH",    "куди писати лог"};

// How a test program runs its probe, and how the probe's system writes what the probe writes.
class ProbeProcess {
 public:
  // The probe run in `work_folder()` over the fake bus that `bus` describes (see fake_hid_bus.h).
  virtual testing::ChildRun run(const std::string& bus, std::vector<std::string> args) = 0;
  virtual std::filesystem::path work_folder() const = 0;
  // `text` with its line ends as the probe's system writes them.
  virtual std::string lines(std::string_view text) const = 0;
  // A file's path as the probe shows it.
  virtual std::filesystem::path shown(const std::filesystem::path& file) const = 0;

  // The files the probe left in its working folder.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(work_folder())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

 protected:
  ~ProbeProcess() = default;
};

inline void expect_whole_log(ProbeProcess& probe, const Case& c) {
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"--out", LOG_NAME});
  const testing::ChildRun result = probe.run(c.bus, args);

  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_THAT(result.err, ::testing::IsEmpty());
  const std::string log = read_text(probe.work_folder() / LOG_NAME);
  EXPECT_EQ(masked(log), probe.lines(c.log(probe.shown(probe.work_folder() / LOG_NAME))));
  EXPECT_EQ(result.out, log);
}

// The listening of a load that talks on its own: reports 1 to 12 and every 25th are dumped, all
// are counted; a load that was heard is poked only when asked to.
inline void expect_long_listen_dumps_the_first_twelve_and_every_twenty_fifth(ProbeProcess& probe) {
  for (const bool poke : {false, true}) {
    SCOPED_TRACE(poke ? "--poke" : "without --poke");
    std::vector<std::string> args{"--seconds", "1", "--out", LOG_NAME};
    if (poke) args.push_back("--poke");
    const testing::ChildRun result = probe.run("ragged:T-1:60", args);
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
        title(), LOADS, load_entry(1, "T-1"), heard, poke ? poke_answered() : "",
        done(probe.shown(probe.work_folder() / LOG_NAME)));
    EXPECT_EQ(masked(read_text(probe.work_folder() / LOG_NAME)), probe.lines(expected));
  }
}

inline void expect_relative_out_written_there_and_shown_absolute(ProbeProcess& probe) {
  const std::filesystem::path logs = probe.work_folder() / "logs";
  std::filesystem::create_directory(logs);
  const testing::ChildRun result = probe.run("", {"--out", "logs/../logs/probe.txt", "--seconds", "0"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(std::filesystem::exists(logs / "probe.txt"));

  const testing::ChildRun found = probe.run("sim:SIM-0001", {"--out", "logs/probe.txt", "--seconds", "0"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_THAT(read_text(logs / "probe.txt"), ::testing::EndsWith(probe.lines(done(probe.shown(logs / "probe.txt")))));
}

// A name beyond ASCII, as Ukrainian users give them.
inline void expect_cyrillic_log_path_taken_as_given(ProbeProcess& probe) {
  const testing::ChildRun result = probe.run("sim:SIM-0001", {"--seconds", "0", "--out", "журнал.txt"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(probe.files(), ::testing::ElementsAre("журнал.txt"));
  EXPECT_THAT(result.out, ::testing::EndsWith(probe.lines(done(probe.shown(probe.work_folder() / "журнал.txt")))));
}

inline void expect_default_log_named_after_the_start(ProbeProcess& probe) {
  const testing::ChildRun result = probe.run("sim:SIM-0001", {"--seconds", "0"});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> names = probe.files();
  ASSERT_EQ(names.size(), 1u);
  constexpr std::string_view SHAPE = "dl24-diagnostika-99999999-999999.txt";
  EXPECT_TRUE(names[0].size() == SHAPE.size() && starts_with_shape(names[0], SHAPE)) << names[0];
  EXPECT_THAT(result.out, ::testing::EndsWith(probe.lines(done(probe.shown(probe.work_folder() / names[0])))));
  EXPECT_EQ(read_text(probe.work_folder() / names[0]), result.out);
}

inline void expect_log_that_cannot_be_created_to_end_with_status_two(ProbeProcess& probe) {
  const testing::ChildRun result = probe.run("sim:SIM-0001", {"--out", "missing/probe.txt"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, probe.lines("probe: Не вдалося створити лог missing/probe.txt: No such file or directory\n"));
  EXPECT_THAT(result.out, ::testing::IsEmpty());
  EXPECT_THAT(probe.files(), ::testing::IsEmpty());
}

inline void expect_usage_errors_to_end_with_status_two_before_the_log(ProbeProcess& probe) {
  for (const auto& args : USAGE_ERRORS) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const testing::ChildRun result = probe.run("sim:SIM-0001", args);
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, ::testing::StartsWith(probe.lines(USAGE_ERROR_START)));
    EXPECT_THAT(result.out, ::testing::IsEmpty());
    EXPECT_THAT(probe.files(), ::testing::IsEmpty());
  }
}

inline void expect_help_with_the_description_options_and_defaults(ProbeProcess& probe) {
  for (const char* help : {"--help", "-h", "--he"}) {
    SCOPED_TRACE(help);
    const testing::ChildRun result = probe.run("sim:SIM-0001", {help});
    EXPECT_EQ(result.status, 0);
    for (const std::string_view expected : HELP_PIECES) {
      EXPECT_THAT(result.out, ::testing::HasSubstr(probe.lines(expected)));
    }
    EXPECT_THAT(result.out, ::testing::HasSubstr(probe.lines("\n\nПараметри:\n")));
    EXPECT_THAT(probe.files(), ::testing::IsEmpty());
  }
}

}  // namespace stand::probe::runs
