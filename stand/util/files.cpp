#include "stand/util/files.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "stand/util/text.h"

namespace stand::files {
namespace {

constexpr int MAX_LINKS_FOLLOWED = 40;  // as the kernel's own limit before ELOOP

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, std::error_code error) {
  throw std::filesystem::filesystem_error(what, path, error);
}

#ifdef _WIN32

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

void write_durably(const std::filesystem::path& file, std::string_view content) {
  // CREATE_NEW fails on anything already there, a link included, rather than write through it.
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail("cannot create", file, last_error());
  DWORD written = 0;
  const bool ok = WriteFile(handle, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                  written == content.size() && FlushFileBuffers(handle);
  const auto error = last_error();
  CloseHandle(handle);
  if (!ok) fail("cannot write", file, error);
}

void move_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    fail("cannot replace", to, last_error());
}

void append_all(const std::filesystem::path& file, std::string_view content) {
  HANDLE handle = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail("cannot open", file, last_error());
  DWORD written = 0;
  const bool ok = WriteFile(handle, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                  written == content.size();
  const auto error = last_error();
  CloseHandle(handle);
  if (!ok) fail("cannot write", file, error);
}

#else

std::error_code last_error() { return {errno, std::system_category()}; }

// Writes all of `content` to `fd`, which the caller closes.
void write_all(int fd, const std::filesystem::path& file, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0)
      fail("cannot write", file, written < 0 ? last_error() : std::make_error_code(std::errc::io_error));
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

void write_durably(const std::filesystem::path& file, std::string_view content) {
  // Only a file made here and now: never one that appeared meanwhile, never through a link.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) fail("cannot create", file, last_error());
  try {
    write_all(fd, file, content);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // The data must be on the disk before the rename makes it the target: otherwise a power cut
  // can leave an empty target on file systems that delay allocation.
  if (::fsync(fd) != 0) {
    const auto error = last_error();
    ::close(fd);
    fail("cannot write", file, error);
  }
  if (::close(fd) != 0) fail("cannot write", file, last_error());
}

void move_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail("cannot replace", to, last_error());
  // Make the new directory entry durable as well; the replacement has happened either way, so a
  // failure here is no failure of the write.
  const auto folder = to.parent_path().empty() ? std::filesystem::path(".") : to.parent_path();
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void append_all(const std::filesystem::path& file, std::string_view content) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) fail("cannot open", file, last_error());
  try {
    write_all(fd, file, content);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) fail("cannot write", file, last_error());
}

#endif

// The file that `target` names once the links in its own place are followed.
std::filesystem::path followed(std::filesystem::path target) {
  for (int links = 0; std::filesystem::is_symlink(target); ++links) {
    if (links == MAX_LINKS_FOLLOWED)
      fail("cannot follow", target, std::make_error_code(std::errc::too_many_symbolic_link_levels));
    const auto link = std::filesystem::read_symlink(target);
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  return target;
}

void remove_stale(const std::filesystem::path& sibling) {
  std::error_code error;
  std::filesystem::remove(sibling, error);  // a link is removed itself, not what it leads to
  if (error) fail("cannot remove", sibling, error);
}

}  // namespace

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  auto sibling = target;
  sibling += ".tmp";
  return sibling;
}

void write_atomically(const std::filesystem::path& target, std::string_view content) {
  const auto file = followed(target);
  const auto sibling = temporary_sibling(file);
  remove_stale(sibling);
  try {
    write_durably(sibling, content);
    move_over(sibling, file);
  } catch (const std::filesystem::filesystem_error&) {
    std::error_code ignored;  // the write's own failure is the one to report
    std::filesystem::remove(sibling, ignored);
    throw;
  }
}

void append(const std::filesystem::path& target, std::string_view content) { append_all(target, content); }

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  if (std::filesystem::equivalent(a, b, error)) return true;  // hard links have different paths
  const auto resolved_a = std::filesystem::weakly_canonical(a, error);
  if (error) return false;
  const auto resolved_b = std::filesystem::weakly_canonical(b, error);
  return !error && resolved_a == resolved_b;
}

std::string read_all(const std::filesystem::path& file) {
  if (std::filesystem::is_directory(file)) fail("cannot read", file, std::make_error_code(std::errc::is_a_directory));
  std::ifstream in(file, std::ios::binary);
  if (!in) fail("cannot read", file, std::error_code(errno, std::generic_category()));
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string failure_words(std::string_view doing, const std::exception& failure,
                          const std::optional<std::filesystem::path>& path) {
  const auto* on_file = dynamic_cast<const std::filesystem::filesystem_error*>(&failure);
  const auto* system = dynamic_cast<const std::system_error*>(&failure);
  std::optional<std::filesystem::path> named = path;
  if (!named && on_file && !on_file->path1().empty()) named = on_file->path1();
  const std::string reason = system ? system->code().message() : failure.what();
  if (!named) return fmt::format("{}: {}", doing, reason);
  return fmt::format("{} {}: {}", doing, strings::utf8(*named), reason);
}

}  // namespace stand::files
