#pragma once

// Joins the program's logging at WARNING: every record of that level or above, from any
// module's logger, becomes a "log" event with its level, logger, thread and message.

#include <memory>

#include "stand/support/events.h"

namespace stand::support {

class ErrorCapture {
 public:
  // Attached at once.
  explicit ErrorCapture(std::shared_ptr<EventInbox> inbox);
  ~ErrorCapture();
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  // Leaves logging; once it has returned no record reaches the inbox any more. Safe to call again.
  void detach();

 private:
  class Sink;
  std::shared_ptr<Sink> _sink;
};

}  // namespace stand::support
