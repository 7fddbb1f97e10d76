#include "stand/util/threads.h"

#include "stand/util/logging.h"
#include "stand/util/platform.h"

namespace stand {
namespace {

std::mutex hook_lock;  // guards failure_hook
ThreadFailureHook failure_hook;

void report_failure(const std::string& thread, std::exception_ptr error) {
  ThreadFailureHook hook;
  {
    std::lock_guard lock(hook_lock);
    hook = failure_hook;
  }
  if (hook) {
    hook(thread, error);
    return;
  }
  logging::log_exception(*logging::get("threads"), spdlog::level::critical, "необроблена помилка в потоці " + thread, error);
}

}  // namespace

ThreadFailureHook set_thread_failure_hook(ThreadFailureHook hook) {
  std::lock_guard lock(hook_lock);
  return std::exchange(failure_hook, std::move(hook));
}

NamedThread::NamedThread(std::string name, std::function<void()> body)
    : _name(std::move(name)), _done(std::make_shared<Done>()) {
  _thread = std::thread([name = _name, done = _done, body = std::move(body)] {
    platform::set_thread_name(name);
    try {
      body();
    } catch (...) {
      report_failure(name, std::current_exception());
    }
    std::lock_guard lock(done->lock);
    done->ended = true;
    done->changed.notify_all();
  });
}

NamedThread::~NamedThread() {
  if (_thread.joinable()) alive() ? _thread.detach() : _thread.join();
}

bool NamedThread::alive() const {
  if (!_done) return false;
  std::lock_guard lock(_done->lock);
  return !_done->ended;
}

bool NamedThread::join_for(std::chrono::milliseconds timeout) {
  if (!_thread.joinable()) return true;
  bool ended;
  {
    std::unique_lock lock(_done->lock);
    ended = _done->changed.wait_for(lock, timeout, [this] { return _done->ended; });
  }
  ended ? _thread.join() : _thread.detach();
  return ended;
}

}  // namespace stand
