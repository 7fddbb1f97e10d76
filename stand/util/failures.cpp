/*
 * Takes failures that escaped their thread or handler, logs them and passes them to one
 * replaceable hook. The hook is shared by the whole process and touched only under hook_lock.
 */
#include "stand/util/failures.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "stand/util/logging.h"

namespace stand {
namespace {

std::mutex hook_lock;  // guards failure_hook
FailureHook failure_hook;

constexpr std::string_view THREAD_PLACE_PREFIX = "потік ";

}  // namespace

FailureHook set_failure_hook(FailureHook hook) {
  std::lock_guard lock(hook_lock);
  // A report that copied the old hook before this swap may still call it afterwards, so what it
  // uses must outlive the swap.
  return std::exchange(failure_hook, std::move(hook));
}

void report_failure(std::string_view where, std::exception_ptr error) noexcept {
  try {
    const auto log = logging::get("failures");
    logging::log_exception(*log, spdlog::level::err, fmt::format("необроблена помилка: {}", where), error);
    // Copied under the lock but called outside it: a hook that itself calls set_failure_hook would
    // otherwise lock the same mutex twice.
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

std::string thread_place(std::string_view thread_name) { return std::string(THREAD_PLACE_PREFIX).append(thread_name); }

std::optional<std::string> thread_of_place(std::string_view where) {
  // Must use the prefix that thread_place adds.
  if (!where.starts_with(THREAD_PLACE_PREFIX)) return std::nullopt;
  return std::string(where.substr(THREAD_PLACE_PREFIX.size()));
}

}  // namespace stand
