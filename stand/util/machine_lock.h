#pragma once

// A lock that every local user's copy of the program respects: a file in a folder that all users
// can write, made readable and writable for all, held by the operating system's own file lock.
// The system drops the lock with its process however that process ends, so a claim never
// outlives a crashed or killed program.

#include <filesystem>
#include <memory>

namespace stand {

// The machine-wide folder for such locks: /run/lock (or /var/tmp where it is missing or not
// writable) on Linux, %ProgramData% on Windows.
std::filesystem::path machine_lock_folder();

class MachineLock {
 public:
  // Takes the lock on `file` without waiting. Absent when another process holds it; throws
  // std::filesystem::filesystem_error when the file cannot be made, opened or locked.
  static std::unique_ptr<MachineLock> try_take(const std::filesystem::path& file);

  // Removes the file and lets the lock go.
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
#ifdef _WIN32
  using Handle = void*;
#else
  using Handle = int;
#endif
  MachineLock(std::filesystem::path file, Handle handle) : _file(std::move(file)), _handle(handle) {}

  const std::filesystem::path _file;
  const Handle _handle;
};

}  // namespace stand
