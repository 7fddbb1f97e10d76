#pragma once

// Background threads that carry a name (visible in debuggers and the system's thread list),
// report whatever escapes their body to one process-wide hook, and can be waited for with a
// deadline and then left to end by themselves without holding up the program's exit.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace stand {

// Told of an error that escaped a named thread's body: the thread's name and the error.
using ThreadFailureHook = std::function<void(const std::string& thread, std::exception_ptr error)>;

// Replaces the hook (the default logs the failure at CRITICAL); returns the previous one.
ThreadFailureHook set_thread_failure_hook(ThreadFailureHook hook);

class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(std::string name, std::function<void()> body);
  // A thread still running is detached, never joined here.
  ~NamedThread();
  NamedThread(NamedThread&&) = default;
  NamedThread& operator=(NamedThread&&) = delete;

  const std::string& name() const { return _name; }
  bool alive() const;
  // Waits up to `timeout` for the body to end; joins and returns true when it did, otherwise
  // detaches the thread (whatever it uses must be kept alive by its own references).
  bool join_for(std::chrono::milliseconds timeout);

 private:
  struct Done {
    std::mutex lock;  // guards ended
    std::condition_variable changed;
    bool ended = false;
  };

  std::string _name;
  std::shared_ptr<Done> _done;
  std::thread _thread;
};

}  // namespace stand
