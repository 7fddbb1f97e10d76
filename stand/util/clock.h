#pragma once

// The program's clocks: a monotonic one for intervals, time-outs and heartbeats, and the texts
// of wall-clock times. The results database and the discharge session keep local times
// to whole seconds without an offset, "2024-05-01T14:03:09", so that they read naturally in
// the file and in the worksheet of the stand's own time zone.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace stand {

using SteadyTime = std::chrono::steady_clock::time_point;
// The monotonic clock of intervals, time-outs and heartbeats; injectable where they are tested.
using SteadyClock = std::function<SteadyTime()>;
SteadyClock monotonic_clock();
// Pauses the caller; injectable so that time-outs are tested without waiting.
using Sleeper = std::function<void(std::chrono::steady_clock::duration)>;
Sleeper thread_sleeper();

// For the charge and energy formulas, which work in seconds as real numbers.
constexpr double SECONDS_PER_HOUR = 3600.0;

// "1:02:05": hours unpadded and not wrapping at 24; a negative span shows as "0:00:00".
std::string duration_text(std::chrono::seconds span);

}  // namespace stand

namespace stand::wall_clock {

using Time = std::chrono::system_clock::time_point;
// The wall clock, injectable where stored times are tested.
using Clock = std::function<Time()>;
Clock system_clock();

// "2024-05-01T14:03:09": `when` in local time, fractions of a second dropped.
std::string local_iso(Time when);
std::string local_iso_now();

// "2024-05-01T11:03:09.123+00:00": `when` in UTC to the millisecond, as records for support
// carry their times, comparable across time zones.
std::string utc_iso(Time when);

// How far local time was ahead of UTC at `when`: 3 h for "+03:00".
std::chrono::seconds utc_offset(Time when);

// Reads back the text of `local_iso`; std::invalid_argument when `text` is not one. In the hour
// that an autumn clock change repeats the text names two instants, and this is a guess between them.
Time parse_local_iso(std::string_view text);
// The instant that a text of `local_iso` names when its offset from UTC was stored with it, the
// same whatever the time zone of the machine reading it; without an offset, `parse_local_iso`'s
// guess. std::invalid_argument when `text` is no text of `local_iso`.
Time instant(std::string_view local_iso_text, std::optional<std::chrono::seconds> offset);
// "+03:00", "-05:30".
std::string offset_text(std::chrono::seconds offset);

// A text of `local_iso` as the operator reads a time: "2026-12-16T00:05:42" becomes
// "16.12.2026 00:05:42". Any other text is returned as it is.
std::string operator_time(std::string_view local_iso_text);

// A text of `local_iso` with its offset from UTC, so that it names one instant anywhere:
// "2026-12-16T00:05:42+02:00". The offset is the stored one when given, otherwise the one this
// machine's zone had then. Any other text is returned as it is.
std::string with_offset(std::string_view local_iso_text, std::optional<std::chrono::seconds> offset = std::nullopt);

}  // namespace stand::wall_clock
