/*
 * Supplies the clocks and the sleeper as callables, and converts between time points and their
 * texts. Reading a text goes through parse_local_iso, which checks the shape, then the ranges,
 * then lets mktime apply the calendar and the time zone. instant, operator_time and with_offset
 * all rely on that check before they cut fields out by position, so they accept exactly the same
 * texts.
 */
#include "stand/util/clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <thread>

#include "stand/util/platform.h"

namespace stand {

SteadyClock monotonic_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

Sleeper thread_sleeper() {
  return [](std::chrono::steady_clock::duration pause) { std::this_thread::sleep_for(pause); };
}

std::string duration_text(std::chrono::seconds span) {
  const long long total = std::max<long long>(span.count(), 0);
  // Only minutes and seconds wrap: 90061 s gives 25, 1501 % 60 = 1 and 1, so "25:01:01".
  return fmt::format("{}:{:02d}:{:02d}", total / 3600, total / 60 % 60, total % 60);
}

}  // namespace stand

namespace stand::wall_clock {
namespace {

// A '0' here stands for any digit; every other character must match itself.
constexpr std::string_view ISO_SHAPE = "0000-00-00T00:00:00";

// The field of `text` at [at, at + width), whose characters the shape check made digits.
int digits_at(std::string_view text, std::size_t at, std::size_t width) {
  int value = 0;
  // Reads in base ten whatever the leading zeros, so "08" gives 8.
  std::from_chars(text.data() + at, text.data() + at + width, value);
  return value;
}

bool has_iso_shape(std::string_view text) {
  // Equal lengths keep the index into ISO_SHAPE below within bounds.
  if (text.size() != ISO_SHAPE.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (ISO_SHAPE[i] == '0' ? !digit : text[i] != ISO_SHAPE[i]) return false;
  }
  return true;
}

}  // namespace

std::string local_iso(Time when) {
  // floor rounds towards the past also before 1970, where half a second before the epoch becomes
  // -1 s; a plain cast would give 0.
  return platform::local_time_text(std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when)),
                                   "%Y-%m-%dT%H:%M:%S");
}

std::string local_iso_now() { return local_iso(std::chrono::system_clock::now()); }

Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

std::chrono::seconds utc_offset(Time when) {
  return std::chrono::seconds(platform::utc_offset_seconds(std::chrono::system_clock::to_time_t(when)));
}

std::string offset_text(std::chrono::seconds offset) {
  // Seconds beyond whole minutes are dropped. The sign is taken off before dividing, so -19800 s
  // is -330 min, then 330 / 60 = 5 and 330 % 60 = 30: "-05:30".
  const long long minutes = std::chrono::duration_cast<std::chrono::minutes>(offset).count();
  const long long whole = minutes < 0 ? -minutes : minutes;
  return fmt::format("{}{:02d}:{:02d}", minutes < 0 ? '-' : '+', whole / 60, whole % 60);
}

std::string utc_iso(Time when) {
  using namespace std::chrono;
  // Flooring to the day keeps `when - day` from being negative, so the time fields are right
  // before 1970 too.
  const auto day = floor<days>(when);
  const year_month_day date(day);
  const hh_mm_ss time(floor<milliseconds>(when - day));
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

Time parse_local_iso(std::string_view text) {
  if (!has_iso_shape(text)) throw std::invalid_argument(fmt::format("not a local time: \"{}\"", text));
  std::tm local{};
  // tm counts years from 1900 and months from 0: May 2024 is 124 and 4.
  local.tm_year = digits_at(text, 0, 4) - 1900;
  local.tm_mon = digits_at(text, 5, 2) - 1;
  local.tm_mday = digits_at(text, 8, 2);
  local.tm_hour = digits_at(text, 11, 2);
  local.tm_min = digits_at(text, 14, 2);
  local.tm_sec = digits_at(text, 17, 2);
  local.tm_isdst = -1;  // let the time zone rules decide whether summer time applied
  // Tested before mktime, which would carry hour 24 into the next day instead of refusing it.
  // Second 60 is let through, and mktime carries 14:03:60 on to 14:04:00.
  const bool in_range = local.tm_mon >= 0 && local.tm_mon < 12 && local.tm_mday >= 1 && local.tm_mday <= 31 &&
                        local.tm_hour < 24 && local.tm_min < 60 && local.tm_sec < 61;
  // Kept aside because mktime rewrites `local` with the normalised date.
  const int day = local.tm_mday;
  const std::time_t seconds = in_range ? std::mktime(&local) : std::time_t(-1);
  // mktime moves 2024-02-30 on to 1 March; such a day is no date at all
  if (seconds == std::time_t(-1) || local.tm_mday != day)
    throw std::invalid_argument(fmt::format("not a local time: \"{}\"", text));
  return std::chrono::system_clock::from_time_t(seconds);
}

Time instant(std::string_view text, std::optional<std::chrono::seconds> offset) {
  // With an offset given, this call serves only to validate the text; its result is not used.
  const Time guessed = parse_local_iso(text);  // refuses any other text
  if (!offset) return guessed;
  using namespace std::chrono;
  const year_month_day date{year(digits_at(text, 0, 4)), month(static_cast<unsigned>(digits_at(text, 5, 2))),
                            std::chrono::day(static_cast<unsigned>(digits_at(text, 8, 2)))};
  // The reading is first taken as if it were UTC, then the offset is subtracted: 14:03:09 at
  // +03:00 becomes 11:03:09 UTC. This machine's time zone has no part in the result.
  const auto clock_reading = sys_days(date) + hours(digits_at(text, 11, 2)) + minutes(digits_at(text, 14, 2)) +
                             seconds(digits_at(text, 17, 2));
  return time_point_cast<system_clock::duration>(clock_reading - *offset);
}

namespace {

// Turns the refusal into an empty result, for callers that hand back other texts unchanged.
std::optional<Time> instant_of(std::string_view local_iso_text) {
  try {
    return parse_local_iso(local_iso_text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace

std::string operator_time(std::string_view text) {
  if (!instant_of(text)) return std::string(text);
  return fmt::format("{}.{}.{} {}", text.substr(8, 2), text.substr(5, 2), text.substr(0, 4), text.substr(11));
}

std::string with_offset(std::string_view text, std::optional<std::chrono::seconds> offset) {
  const std::optional<Time> when = instant_of(text);
  if (!when) return std::string(text);
  // The zone's offset is looked up for that instant rather than for today, since summer time may
  // differ between them.
  return fmt::format("{}{}", text, offset_text(offset.value_or(utc_offset(*when))));
}

}  // namespace stand::wall_clock
