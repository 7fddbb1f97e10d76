#pragma once

// Ctrl+C in a terminal and a service manager's stop (SIGINT, SIGTERM) close the window through its
// own close protocol, so the program still ends with every load OFF and every result saved. The
// handler only writes a byte into a pipe; the event loop reads it and does the work.

#include <functional>
#include <memory>

class QSocketNotifier;

namespace stand::app {

class CloseOnSignal {
 public:
  // Installs the handlers; `on_signal` runs on the GUI thread for every signal that arrives.
  explicit CloseOnSignal(std::function<void()> on_signal);
  // Puts the earlier handlers back.
  ~CloseOnSignal();
  CloseOnSignal(const CloseOnSignal&) = delete;
  CloseOnSignal& operator=(const CloseOnSignal&) = delete;

 private:
  std::function<void()> _on_signal;
  std::unique_ptr<QSocketNotifier> _notifier;
};

}  // namespace stand::app
