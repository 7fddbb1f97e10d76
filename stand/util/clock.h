#pragma once

// The program's clocks: a monotonic one for intervals, time-outs and heartbeats, and the texts
// of wall-clock times. The results database and the discharge session keep local times
// to whole seconds without an offset, "2024-05-01T14:03:09", so that they read naturally in
// the file and in the worksheet of the stand's own time zone.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace stand {

// Seconds from some fixed point; only differences count. Injectable where time-outs are tested.
using SecondsClock = std::function<double()>;
SecondsClock monotonic_seconds();

}  // namespace stand

namespace stand::wall_clock {

using Time = std::chrono::system_clock::time_point;

// "2024-05-01T14:03:09": `when` in local time, fractions of a second dropped.
std::string local_iso(Time when);
std::string local_iso_now();

// Reads back the text of `local_iso`; std::invalid_argument when `text` is not one.
Time parse_local_iso(std::string_view text);

}  // namespace stand::wall_clock
