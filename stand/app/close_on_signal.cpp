/*
 * Turns SIGINT and SIGTERM into a call of `_on_signal` from the event loop, through a pipe. The
 * pipe and the earlier handlers are file-wide, so only one CloseOnSignal may exist at a time. On
 * Windows nothing is installed.
 */
#include "stand/app/close_on_signal.h"

#include <QSocketNotifier>
#include <csignal>
#include <stdexcept>

#include "stand/gui/guarded.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace stand::app {
namespace {

#ifndef _WIN32
int signal_pipe[2] = {-1, -1};  // written by the handler, read by the event loop
struct sigaction earlier_int {};
struct sigaction earlier_term {};

extern "C" void on_stop_signal(int) {
  // The signal may interrupt code that is about to read errno.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(signal_pipe[1], &byte, 1);  // a full pipe already wakes the loop
  errno = saved;
}

void drain_pipe() {
  char bytes[64];
  // Ends when the empty pipe gives -1; three bytes waiting together lead to one callback.
  while (::read(signal_pipe[0], bytes, sizeof bytes) > 0) {
  }
}
#endif

}  // namespace

CloseOnSignal::CloseOnSignal(std::function<void()> on_signal) : _on_signal(std::move(on_signal)) {
#ifndef _WIN32
  // O_NONBLOCK keeps the handler from hanging on a full pipe and lets `drain_pipe` end.
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("не вдалося створити канал сигналів");
  _notifier = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
  QObject::connect(_notifier.get(), &QSocketNotifier::activated, [this] {
    drain_pipe();
    gui::guarded("сигнал завершення", _on_signal);
  });
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &earlier_int);
  ::sigaction(SIGTERM, &action, &earlier_term);
#endif
}

CloseOnSignal::~CloseOnSignal() {
#ifndef _WIN32
  ::sigaction(SIGINT, &earlier_int, nullptr);
  ::sigaction(SIGTERM, &earlier_term, nullptr);
  // The notifier goes before the descriptor it watches is closed.
  _notifier.reset();
  ::close(signal_pipe[0]);
  ::close(signal_pipe[1]);
  signal_pipe[0] = signal_pipe[1] = -1;
#endif
}

}  // namespace stand::app
