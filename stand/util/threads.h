#pragma once

// Background threads that carry a name (visible in debuggers and the system's thread list),
// report whatever escapes their body through `report_failure`, and can be waited for with a
// deadline and then left to end by themselves without holding up the program's exit.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace stand {

// How many named threads are still running their body: the program's exit must not run static
// destructors under one that was left to end by itself.
int running_named_threads();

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
  // The same against a deadline, so that many threads can share one. Once detached, true only
  // when the thread has ended meanwhile.
  bool join_until(std::chrono::steady_clock::time_point deadline);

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
