/*
 * Runs a body on its own thread and lets the owner learn of its end through a Done block that both
 * hold. The thread owns copies of the name, body and block, so once detached it can outlive its
 * NamedThread.
 */
#include "stand/util/threads.h"

#include <atomic>

#include "stand/util/failures.h"
#include "stand/util/platform.h"

namespace stand {
namespace {

std::atomic<int> bodies_running = 0;  // counted from before the thread starts until its body ends

}  // namespace

int running_named_threads() { return bodies_running; }

NamedThread::NamedThread(std::string name, std::function<void()> body)
    : _name(std::move(name)), _done(std::make_shared<Done>()) {
  ++bodies_running;
  _thread = std::thread([name = _name, done = _done, body = std::move(body)] {
    platform::set_thread_name(name);
    try {
      body();
    } catch (...) {
      report_failure(thread_place(name), std::current_exception());
    }
    // Lowered before `ended` is set, so whoever sees this thread ended no longer finds it counted.
    --bodies_running;
    std::lock_guard lock(done->lock);
    done->ended = true;
    done->changed.notify_all();
  });
}

NamedThread::~NamedThread() {
  // Destroying a joinable std::thread would terminate the program, so one of the two must happen.
  if (_thread.joinable()) alive() ? _thread.detach() : _thread.join();
}

bool NamedThread::alive() const {
  // Default-made or moved-from: there is no thread.
  if (!_done) return false;
  std::lock_guard lock(_done->lock);
  return !_done->ended;
}

bool NamedThread::join_for(std::chrono::milliseconds timeout) {
  return join_until(std::chrono::steady_clock::now() + timeout);
}

bool NamedThread::join_until(std::chrono::steady_clock::time_point deadline) {
  if (!_thread.joinable()) return !alive();
  bool ended;
  {
    std::unique_lock lock(_done->lock);
    // The predicate covers spurious wake-ups and a body that ended before the wait began.
    ended = _done->changed.wait_until(lock, deadline, [this] { return _done->ended; });
  }
  ended ? _thread.join() : _thread.detach();
  return ended;
}

}  // namespace stand
