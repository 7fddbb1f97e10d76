#pragma once

// One process-wide place where failures that nothing else handled end up: errors escaping a
// named thread's body and errors escaping a window's event handler. Either would otherwise end
// the process, and with it every worker in the middle of a discharge.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace stand {

// Told of an unhandled failure: where it escaped (a thread's or a handler's name) and the error.
using FailureHook = std::function<void(std::string_view where, std::exception_ptr error)>;

// Replaces the hook (none at first); returns the previous one.
FailureHook set_failure_hook(FailureHook hook);

// Logs the failure at ERROR with its type and text, then tells the hook. Never raises: a hook
// that raises is logged and otherwise ignored.
void report_failure(std::string_view where, std::exception_ptr error) noexcept;

// The place a named thread's escaped failure is reported under ("потік load-3"), and the
// thread's name back from such a place (absent for an event handler's place).
std::string thread_place(std::string_view thread_name);
std::optional<std::string> thread_of_place(std::string_view where);

}  // namespace stand
