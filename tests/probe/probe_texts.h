/*
 * Builds the exact text that a probe run should log, so that a test can join the pieces in the
 * order they are written and compare whole strings. Time stamps can't be known beforehand:
 * masked() turns those of the real log into fixed marks, and title() carries such a mark from the
 * start. The path of the log differs from run to run too, so the caller gives it to done(). Line
 * ends are LF here, and a caller whose probe writes other ones has to convert the expected text.
 */
#pragma once

// Pieces of the probe's log as the tests expect them, and the masking of its time stamps.

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "stand/util/text.h"
#include "stand/version.h"

namespace stand::probe::texts {

// `text` begins with `shape`, in which every "9" stands for a digit.
inline bool starts_with_shape(std::string_view text, std::string_view shape) {
  // Guards the indexing below: a text that breaks off inside a stamp, such as "14:03", is no match
  // and isn't read past its end.
  if (text.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // The log is UTF-8, and a byte of a Cyrillic letter may be negative as a char, for which
    // isdigit is undefined without the cast.
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (shape[i] == '9' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// `text` with "01.05.2024 14:03:09" replaced by "<дата>" and "14:03:09.123" by "<час>".
inline std::string masked(std::string_view text) {
  // The scan goes from left to right, so a date takes its time of day along with it. A lone time
  // needs its milliseconds to match: "14:03:09" stays as it is.
  static constexpr std::pair<std::string_view, std::string_view> STAMPS[] = {{"99.99.9999 99:99:99", "<дата>"},
                                                                             {"99:99:99.999", "<час>"}};
  std::string result;
  for (std::size_t at = 0; at < text.size();) {
    bool stamp = false;
    for (const auto& [shape, mask] : STAMPS) {
      if (starts_with_shape(text.substr(at), shape)) {
        result += mask;
        at += shape.size();
        stamp = true;
        break;
      }
    }
    // Copying single bytes keeps multi-byte letters whole, since both shapes begin with a digit
    // and can't match inside a letter.
    if (!stamp) result.push_back(text[at++]);
  }
  return result;
}

inline std::string read_text(const std::filesystem::path& file) {
  // Binary mode keeps CR LF as written, so that line ends are compared too. A file that can't be
  // opened reads as empty text.
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string title() {
  return fmt::format("Діагностика стенда, <дата>\n\nДіагностика Orvalda, версія {}\n", build_label());
}

inline constexpr std::string_view LOADS = "Схожі на навантаження DL24:\n";
inline constexpr std::string_view NOTHING_FOUND = "  нічого не знайдено\n\n";
inline constexpr std::string_view NO_LOAD_ADVICE =
    "Приладів не знайдено. Перевірте кабель і живлення,\n"
    "а тоді запустіть ще раз з ключем --all і надішліть цей файл.\n";

// A load of the fake bus as the device lists show it.
inline std::string load_entry(int number, std::string_view serial) {
  return fmt::format("  {}. 0483:5750, виробник: ATORCH, назва: DL24, серійний: {}, інтерфейс: 0\n", number, serial);
}

inline std::string heard_nothing(std::string_view serial, int seconds) {
  return fmt::format("Слухаю прилад DL24 ({}) протягом {} с\n  всього пакетів: 0\n\n", serial, seconds);
}

// What the simulated load answers, full (4.150 V, idle) and as its 10-byte fragment.
inline constexpr std::string_view MEASURE_DUMP =
    "  0000  aa 05 01 05 00 00 00 00 36 10 00 00 00 00 00 00  ........6.......\n"
    "  0010  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n"
    "  0020  18 79 00 00 00 00 00 00 48 71 00 00 00 00 00 00  .y......Hq......\n"
    "  0030  00 00 00 00 00 00 00 00 00 00 00 00 20 00 ee ff  ............ ...\n";
// The hex column is padded to its full width, which keeps the characters where a row of 16 has
// them.
inline constexpr std::string_view MEASURE_FRAGMENT_DUMP =
    "  0000  aa 05 01 05 00 00 00 00 36 10                    ........6.\n";
inline constexpr std::string_view SETTINGS_DUMP =
    "  0000  aa 05 01 03 41 a0 00 00 3f 80 00 00 3f 80 00 00  ....A...?...?...\n"
    "  0010  3f 80 00 00 40 33 33 33 00 00 00 00 00 00 00 00  ?...@333........\n"
    "  0020  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n"
    "  0030  00 00 00 00 00 00 00 00 00 00 00 00 00 00 ee ff  ................\n";

inline constexpr std::string_view POKE = "Пробую запити до приладу\n";
inline constexpr std::string_view SEND_MEASURE =
    "  надсилаю: запит вимірювань (05) = 55 05 01 05 00 00 00 00 ee ff 00 00 00 00 00 00\n";
inline constexpr std::string_view SEND_SETTINGS =
    "  надсилаю: запит уставок (03) = 55 05 01 03 00 00 00 00 ee ff 00 00 00 00 00 00\n";
inline constexpr std::string_view MEASURE_EXPLAINED =
    "    розібрано: 4.150 В, 0.000 А, 0.000 Аг, 0.000 Вт·г, навантаження вимкнено\n"
    "    потужність 0.00 Вт, стан 0x0020, температура MOS 29.0\n";

// Poking the simulated load: the measurement answer explained, the settings answer only dumped.
inline std::string poke_answered() {
  return fmt::format("{}{}    відповідь 64 байт:\n{}{}{}    відповідь 64 байт:\n{}\n", POKE, SEND_MEASURE, MEASURE_DUMP,
                     MEASURE_EXPLAINED, SEND_SETTINGS, SETTINGS_DUMP);
}

inline std::string poke_silent() {
  // Silence after the first request doesn't keep the second from being sent.
  return fmt::format("{}{}    тиша\n{}    тиша\n\n", POKE, SEND_MEASURE, SEND_SETTINGS);
}

inline std::string done(const std::filesystem::path& log) {
  return fmt::format("Готово. Лог: {}\n", strings::utf8(log));
}

}  // namespace stand::probe::texts
