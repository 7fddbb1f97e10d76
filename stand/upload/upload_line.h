#pragma once

// What the window's upload line says about the sync worker at a moment. A destination (the
// spreadsheet, the lab database) counts as reachable only while the latest flush succeeded and
// its last answer came within CONTACT_HOLDS_FOR; a condition that waits for a person is shown as
// such, in words that say what to do.

#include <chrono>
#include <optional>
#include <string>

#include "stand/upload/sync.h"
#include "stand/util/clock.h"

namespace stand {

// Two missed turns of the worker's 30 s and a slow reply besides.
constexpr std::chrono::minutes CONTACT_HOLDS_FOR{2};

struct UploadLine {
  std::string text;
  std::string tooltip;          // the latest flush's error, empty without one
  bool needs_operator = false;  // the text says what a person must do; the window shows it in red
};

// The line for a worker that is `busy` or not, whose latest flush is `last`, at `now`.
UploadLine upload_line(bool busy, const SyncReport& last, SteadyTime now);

// The line for a worker uploading to the worksheet, the lab database or both, each with its
// latest report (absent: not configured). The worksheet's state leads; a failing lab database
// adds "лабораторна база недоступна; {reason}" after it, or is the whole line without a worksheet.
UploadLine upload_line(bool busy, const std::optional<SyncReport>& sheet, const std::optional<SyncReport>& lab,
                       SteadyTime now);

// The line for the sync worker as it is now.
UploadLine upload_line(const SyncWorker& worker);

}  // namespace stand
