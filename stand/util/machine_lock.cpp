#include "stand/util/machine_lock.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace stand {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& file, int code) {
  throw std::filesystem::filesystem_error(what, file, std::error_code(code, std::system_category()));
}

}  // namespace

#ifdef _WIN32

std::filesystem::path machine_lock_folder() {
  const wchar_t* data = _wgetenv(L"ProgramData");
  return data != nullptr && *data != L'\0' ? std::filesystem::path(data) : std::filesystem::path(L"C:\\ProgramData");
}

std::unique_ptr<MachineLock> MachineLock::try_take(const std::filesystem::path& file) {
  // No sharing: a second opener gets a sharing violation while this handle lives, and the file
  // goes with the handle, so no other user's file is ever in the way.
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) return nullptr;
    fail("не вдалося створити файл захоплення", file, static_cast<int>(error));
  }
  return std::unique_ptr<MachineLock>(new MachineLock(file, handle));
}

MachineLock::~MachineLock() { CloseHandle(_handle); }

#else

std::filesystem::path machine_lock_folder() {
  for (const char* folder : {"/run/lock", "/var/tmp"}) {
    if (::access(folder, W_OK | X_OK) == 0) return folder;
  }
  return "/var/tmp";
}

namespace {

// Opens the lock file, making it readable and writable for all when this call creates it. An
// existing file is opened without O_CREAT: in a sticky folder the kernel refuses O_CREAT on
// another user's file (fs.protected_regular), though plain opening is allowed.
int open_for_all(const std::filesystem::path& file) {
  for (;;) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 || errno != ENOENT) return fd;
    const int made = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (made >= 0) {
      ::fchmod(made, 0666);  // whatever this user's umask took away
      return made;
    }
    if (errno != EEXIST) return -1;  // EEXIST: another program made it just now; open that one
  }
}

// The lock holds the file that the name leads to now: not one its last holder removed between
// our open and our lock.
bool still_named(int fd, const std::filesystem::path& file) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

std::unique_ptr<MachineLock> MachineLock::try_take(const std::filesystem::path& file) {
  for (;;) {
    const int fd = open_for_all(file);
    if (fd < 0) fail("не вдалося відкрити файл захоплення", file, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return nullptr;
      fail("не вдалося заблокувати файл захоплення", file, error);
    }
    if (still_named(fd, file)) return std::unique_ptr<MachineLock>(new MachineLock(file, fd));
    ::close(fd);
  }
}

MachineLock::~MachineLock() {
  // Removed while still held, so that the next holder makes a file of its own; in a sticky folder
  // another user's file stays, which the next holder simply opens.
  ::unlink(_file.c_str());
  ::close(_handle);
}

#endif

}  // namespace stand
