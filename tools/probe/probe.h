#pragma once

// The probe's main sequence, from the report's title to its "Готово" line.

#include <ctime>

#include "options.h"
#include "report.h"

namespace stand::probe {

// Exit statuses.
constexpr int ALL_WELL = 0;
constexpr int NO_LOAD = 1;  // none found, or --device names a number beyond the list
constexpr int FAILED = 2;   // no HID library, or a load that failed

// Lists the devices and examines the selected loads into `report`; returns the exit status.
// `started` is the local time the report's title carries.
int run_probe(const Options& options, Report& report, std::time_t started);

}  // namespace stand::probe
