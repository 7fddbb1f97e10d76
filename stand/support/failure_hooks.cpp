#include "stand/support/failure_hooks.h"

#include <atomic>
#include <boost/stacktrace.hpp>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "stand/util/logging.h"
#include "stand/util/platform.h"

namespace stand::support {
namespace {

// The failure and where the stack stood: at the throw for an exception that escaped everything
// (the stack is not unwound before std::terminate), at the report for one a thread caught.
std::string failure_with_trace(std::exception_ptr error) {
  const std::string failure = error ? logging::failure_text(error) : "завершення без активної помилки";
  return failure + "\n" + boost::stacktrace::to_string(boost::stacktrace::stacktrace());
}

// The hooks of the process, which std::terminate reaches through a plain function.
std::mutex install_lock;  // orders installs and restores; the terminate handler never takes it
std::atomic<EventInbox*> terminate_inbox = nullptr;
std::shared_ptr<EventInbox> terminate_inbox_owner;  // keeps terminate_inbox alive; under install_lock
std::atomic<std::terminate_handler> earlier_terminate = nullptr;

[[noreturn]] void on_terminate() {
  // A failure while recording the first one must not record again: it would never end.
  static std::atomic<bool> entered = false;
  if (!entered.exchange(true)) {
    try {
      if (EventInbox* inbox = terminate_inbox.load()) {
        inbox->event_before_exit("uncaught_exception", {{"thread", platform::current_thread_name()},
                                                        {"message", failure_with_trace(std::current_exception())}});
      }
    } catch (...) {
    }
  }
  if (const std::terminate_handler earlier = earlier_terminate.load()) earlier();
  std::abort();
}

// The failure report's hook while these hooks are installed.
struct RecordingHook {
  std::shared_ptr<EventInbox> inbox;
  FailureHook earlier;

  void operator()(std::string_view where, std::exception_ptr error) const {
    if (const auto thread = thread_of_place(where)) {
      inbox->event("thread_exception", {{"thread", *thread}, {"message", failure_with_trace(error)}});
    } else {
      inbox->event("uncaught_exception", {{"thread", platform::current_thread_name()},
                                          {"message", std::string(where) + ": " + failure_with_trace(error)}});
    }
    if (earlier) earlier(where, error);
  }
};

}  // namespace

FailureHooks::FailureHooks(std::shared_ptr<EventInbox> inbox) : _inbox(std::move(inbox)) {}

FailureHooks::~FailureHooks() { restore(); }

void FailureHooks::install() {
  std::lock_guard lock(install_lock);
  if (_installed) return;
  _installed = true;

  // Taken over from another inbox, the earlier handling stays the one before that inbox's.
  const std::terminate_handler current = std::set_terminate(on_terminate);
  if (current != on_terminate) earlier_terminate = current;
  terminate_inbox_owner = _inbox;
  terminate_inbox = _inbox.get();

  FailureHook current_hook = set_failure_hook(nullptr);
  const auto* recording = current_hook.target<RecordingHook>();
  _earlier_hook = recording != nullptr ? recording->earlier : std::move(current_hook);
  set_failure_hook(RecordingHook{_inbox, _earlier_hook});
}

void FailureHooks::restore() {
  std::lock_guard lock(install_lock);
  if (!std::exchange(_installed, false)) return;

  if (terminate_inbox == _inbox.get() && std::get_terminate() == on_terminate) {
    std::set_terminate(earlier_terminate.exchange(nullptr));
    terminate_inbox = nullptr;
    terminate_inbox_owner.reset();
  }

  FailureHook current = set_failure_hook(_earlier_hook);
  const auto* recording = current.target<RecordingHook>();
  if (recording == nullptr || recording->inbox != _inbox) set_failure_hook(std::move(current));
  _earlier_hook = nullptr;
}

}  // namespace stand::support
