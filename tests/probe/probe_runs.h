#pragma once

// Runs of the built probe over the fake HID bus and what they must show: one table for the Linux
// program and for the Windows one under Wine, which writes the same lines (ended with CR LF) and
// its own form of the log's path.

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/probe_texts.h"

namespace stand::probe::texts {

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

// Command lines the parser refuses with status 2, before the log exists, and how it begins to say so.
inline const std::vector<std::vector<std::string>> USAGE_ERRORS = {
    {"--bogus"}, {"--seconds", "x"}, {"--device"}, {"--device", "1.5"}, {"extra"}, {"--seconds", "99999999999"}};
inline constexpr std::string_view USAGE_ERROR_START = "Використання: probe [ПАРАМЕТРИ]\nprobe: помилка: ";

// What the help shows: the description, each option's text, and the defaults.
inline constexpr std::string_view HELP_PIECES[] = {
    "Діагностика приладів DL24",    "--seconds N=1", "скільки слухати прилад",
    "показати всі USB-пристрої",    "--device N=0",  "номер приладу зі списку",
    "спробувати запити до приладу", "--out PATH",    "куди писати лог"};

}  // namespace stand::probe::texts
