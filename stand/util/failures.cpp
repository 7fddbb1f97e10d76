#include "stand/util/failures.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "stand/util/logging.h"

namespace stand {
namespace {

std::mutex hook_lock;  // guards failure_hook
FailureHook failure_hook;

}  // namespace

FailureHook set_failure_hook(FailureHook hook) {
  std::lock_guard lock(hook_lock);
  return std::exchange(failure_hook, std::move(hook));
}

void report_failure(std::string_view where, std::exception_ptr error) noexcept {
  try {
    const auto log = logging::get("failures");
    logging::log_exception(*log, spdlog::level::err, fmt::format("необроблена помилка: {}", where), error);
    FailureHook hook;
    {
      std::lock_guard lock(hook_lock);
      hook = failure_hook;
    }
    if (!hook) return;
    try {
      hook(where, error);
    } catch (...) {
      logging::log_exception(*log, spdlog::level::err, "обробник помилок сам завершився помилкою",
                             std::current_exception());
    }
  } catch (...) {
    // Logging itself failed (no memory, a broken sink): nothing is left to tell.
  }
}

}  // namespace stand
