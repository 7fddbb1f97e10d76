/*
 * Wraps the calls whose form depends on the operating system, choosing the Windows or POSIX branch
 * at compile time so that callers see one set of functions. Failed lookups of paths, times,
 * libraries and symbols come back as empty or null values rather than exceptions. Two pieces of
 * state outlive a call: the full name given to a thread, kept per thread, and the error box,
 * shared by all threads under a mutex. The Windows thread-name functions go through find_symbol,
 * the same lookup that callers use on libraries they load.
 */
#include "stand/util/platform.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <clocale>
#include <cstdio>
#include <mutex>

#include "stand/util/text.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace stand::platform {
namespace {

// The system keeps thread names short; records of what a thread did carry the whole name.
thread_local std::string given_thread_name;

std::mutex error_box_lock;  // guards error_box
// Empty until use_error_box is called; the Windows branch of show_error_box does not read it.
ErrorBox error_box;

#ifdef _WIN32
// Thread descriptions came with Windows 10 (1607), and MinGW's headers do not declare them: they
// are looked up at run time, so that the programs start on older systems too, with unnamed threads.
using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE thread, PCWSTR description);
using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE thread, PWSTR* description);

// The cast is unchecked, so Function must match the export's real signature, calling convention
// included. The result is null where kernel32 lacks the export, and callers test it before
// calling.
template <typename Function>
Function kernel_function(const char* name) {
  return reinterpret_cast<Function>(find_symbol(GetModuleHandleW(L"kernel32.dll"), name));
}
#endif

}  // namespace

std::filesystem::path executable_path() {
#ifdef _WIN32
  std::array<wchar_t, 32768> buffer{};
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  return length == 0 ? std::filesystem::path{} : std::filesystem::path(buffer.data());
#else
  std::error_code error;
  // The error_code form keeps a failed read from throwing. Where there is no /proc, as on macOS,
  // the result is an empty path.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path{} : path;
#endif
}

std::optional<std::time_t> file_modified_time(const std::filesystem::path& file) {
  // An empty path is how executable_path reports failure, so its result can be passed here
  // unchecked.
  if (file.empty()) return std::nullopt;
#ifdef _WIN32
  struct _stat64 info {};
  if (_wstat64(file.c_str(), &info) != 0) return std::nullopt;
#else
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
#endif
  return info.st_mtime;
}

std::string local_time_text(std::time_t when, const char* format) {
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &when);
#else
  // The reentrant form fills our own `local`; std::localtime would share one buffer between
  // threads. The Windows call above takes its arguments in the opposite order.
  localtime_r(&when, &local);
#endif
  std::array<char, 128> text{};
  // strftime returns 0 when the text and its terminator do not fit, so a result over 127 bytes
  // comes back empty rather than cut.
  const auto length = std::strftime(text.data(), text.size(), format, &local);
  return std::string(text.data(), length);
}

long utc_offset_seconds(std::time_t when) {
  std::tm local{};
#ifdef _WIN32
  // For example, 12:00 UTC at +03:00 has local fields of 15:00; read as UTC, they lie 10800
  // seconds after `when`.
  localtime_s(&local, &when);
  // The local fields read as if they were UTC, less the instant itself.
  return static_cast<long>(_mkgmtime(&local) - when);
#else
  localtime_r(&when, &local);
  return local.tm_gmtoff;
#endif
}

bool folder_writable(const std::filesystem::path& folder) {
#ifdef _WIN32
  return _waccess(folder.c_str(), 2) == 0;
#else
  return ::access(folder.c_str(), W_OK) == 0;
#endif
}

// RTLD_NOW resolves the library's functions at once, so a missing one fails here, with a reason,
// and not at some later call.
void* load_library(const char* name, std::string* error) {
#ifdef _WIN32
  HMODULE library = LoadLibraryA(name);
  if (library == nullptr && error != nullptr) *error = "LoadLibrary error " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(library);
#else
  // RTLD_LOCAL: the library's symbols stay its own and never stand in for ours.
  void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr && error != nullptr) {
    // dlerror may return null, and a std::string must not be assigned from a null pointer, hence
    // the fixed text as a fallback.
    const char* reason = dlerror();
    *error = reason != nullptr ? reason : "dlopen failed";
  }
  return library;
#endif
}

void prepare_console() {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
#else
  std::setlocale(LC_CTYPE, "");  // the messages' characters: without it they come as "?"
  // LC_NUMERIC is left alone on purpose: setting LC_ALL would let the user's language turn the
  // decimal point of printf and strtod into a comma.
  std::setlocale(LC_MESSAGES, "");
#endif
}

void* find_symbol(void* library, const char* name) {
  // On Linux a null handle means "search everything already loaded" to dlsym, so without this
  // check a failed load_library could still yield some other library's symbol.
  if (library == nullptr) return nullptr;
#ifdef _WIN32
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
  return dlsym(library, name);
#endif
}

const char* identifier() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

long process_id() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

void set_thread_name(const std::string& name) {
  given_thread_name = name;
#ifdef _WIN32
  // Looked up once, on the first call; the initialisation of a local static is guarded by the
  // language when several threads arrive together.
  static const auto describe = kernel_function<SetThreadDescriptionFunction>("SetThreadDescription");
  const std::wstring wide(name.begin(), name.end());  // thread names are plain ASCII
  if (describe != nullptr) describe(GetCurrentThread(), wide.c_str());
#else
  // Linux refuses a name over 15 bytes instead of shortening it, so it is cut first:
  // "discharge-worker-1" is set as "discharge-worke".
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

std::string current_thread_name() {
  if (!given_thread_name.empty()) return given_thread_name;
  std::string name;
#ifdef _WIN32
  static const auto described = kernel_function<GetThreadDescriptionFunction>("GetThreadDescription");
  PWSTR description = nullptr;
  if (described != nullptr && SUCCEEDED(described(GetCurrentThread(), &description))) {
    name = strings::from_wide(description);
    // The system allocates the description for the caller, so it is released once its text has
    // been copied into `name`.
    LocalFree(description);
  }
#else
  std::array<char, 64> buffer{};
  if (pthread_getname_np(pthread_self(), buffer.data(), buffer.size()) == 0) name = buffer.data();
#endif
  return name.empty() ? "unknown" : name;
}

bool send_standard_streams_to(const std::filesystem::path& file, bool follow_links) {
  // Text still buffered belongs to the old destination; unflushed, it would turn up in the new
  // file.
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef _WIN32
  (void)follow_links;  // a user's temporary folder is not shared on Windows
  const int fd = _wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return false;
  _dup2(fd, 1);
  _dup2(fd, 2);
  _close(fd);
#else
  // O_NOFOLLOW makes open fail when the last part of the path is a symbolic link. O_CLOEXEC covers
  // only this descriptor: the copies dup2 makes do not carry it, so child processes still inherit
  // both streams.
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  const int fd = ::open(file.c_str(), flags, 0644);
  if (fd < 0) return false;
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
#endif
  // On POSIX systems stdout into a file would otherwise be fully buffered, and lines still waiting
  // would be lost in a crash.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  return true;
}

void fill_missing_standard_streams() {
#ifdef _WIN32
  for (FILE* stream : {stdout, stderr}) {
    if (_fileno(stream) < 0) {
      FILE* reopened = nullptr;
      _wfreopen_s(&reopened, L"NUL", L"w", stream);
    }
  }
#else
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    // F_GETFD changes nothing and fails on a closed descriptor, which makes it a test for a
    // missing stream.
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int null = ::open("/dev/null", O_WRONLY);
    // open takes the lowest free number. With only stdout missing it returns 1 itself, which must
    // stay open; with stdin missing too it returns 0, which is copied to 1 and then closed.
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
#endif
}

void show_error_box(const std::string& title, const std::string& text) {
#ifdef _WIN32
  MessageBoxW(nullptr, strings::to_wide(text).c_str(), strings::to_wide(title).c_str(), MB_OK | MB_ICONERROR);
#else
  ErrorBox box;
  {
    // The box is copied under the lock but shown outside it: a modal box may stay up for long, and
    // use_error_box would wait all that time.
    std::lock_guard lock(error_box_lock);
    box = error_box;
  }
  if (box) box(title, text);
#endif
}

void use_error_box(ErrorBox box) {
  std::lock_guard lock(error_box_lock);
  error_box = std::move(box);
}

}  // namespace stand::platform
