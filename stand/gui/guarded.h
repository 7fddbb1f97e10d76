#pragma once

// Qt calls our handlers (timer ticks, clicks, the close request) from its event loop, and an
// exception escaping into it ends the process, taking every worker down in the middle of a
// discharge. Every such entry point runs its work through `guarded`.

#include <exception>
#include <string_view>
#include <utility>

#include "stand/util/failures.h"

namespace stand::gui {

// Runs `work`; whatever escapes it is logged and reported to the process-wide failure hook.
template <typename Work>
void guarded(std::string_view where, Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
  } catch (...) {
    report_failure(where, std::current_exception());
  }
}

}  // namespace stand::gui
