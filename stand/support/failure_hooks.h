#pragma once

// Failures that nothing else handled become events, with the thread's name, the failure's
// type and text and a stack trace, and then the earlier handling goes on as before:
//
// - an exception that escapes everything ends the process through std::terminate: recorded as
//   "uncaught_exception", written to disk by the failing thread itself (a queued event would be
//   lost with the process), then the earlier terminate handler runs;
// - an exception that escapes a named thread's body or a window's event handler reaches the
//   process-wide failure report (stand/util/failures.h): recorded as "thread_exception" with the
//   thread's name, or as "uncaught_exception" for a handler, then the earlier hook is told.

#include <memory>

#include "stand/support/events.h"
#include "stand/util/failures.h"

namespace stand::support {

class FailureHooks {
 public:
  explicit FailureHooks(std::shared_ptr<EventInbox> inbox);
  // Restores.
  ~FailureHooks();
  FailureHooks(const FailureHooks&) = delete;
  FailureHooks& operator=(const FailureHooks&) = delete;

  // Takes the place of the current handlers, remembering them. Hooks of another inbox that are
  // installed now are taken over, never chained to.
  void install();
  // Puts each earlier handler back, but only where the handler installed now is still this
  // object's own. Safe to call again.
  void restore();

 private:
  const std::shared_ptr<EventInbox> _inbox;
  FailureHook _earlier_hook;
  bool _installed = false;
};

}  // namespace stand::support
