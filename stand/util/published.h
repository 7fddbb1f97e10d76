#pragma once

// A value that one thread publishes and others read without waiting on its work: replaced
// whole and copied out under a small lock, so no reader ever sees it half-written.

#include <mutex>
#include <utility>

namespace stand {

template <typename T>
class Published {
 public:
  Published() = default;
  explicit Published(T initial) : _value(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  T get() const {
    std::lock_guard lock(_lock);
    return _value;
  }
  void set(T value) {
    std::lock_guard lock(_lock);
    _value = std::move(value);
  }

 private:
  mutable std::mutex _lock;  // guards _value
  T _value{};
};

}  // namespace stand
