#pragma once

// Files that must never be seen half-written: the text goes to a sibling "{name}.tmp", reaches
// the disk, and is then moved over the target in one step. A reader, or the next start after a
// power cut, finds either the old file or the new one. The sibling is always a file made afresh:
// a stale one is removed first, so that a link left in its place can neither redirect the write
// nor be moved over the target.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace stand::files {

// "{name}.tmp" beside `target`, where {name} is the target's whole file name.
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Replaces `target` by `content`. When `target` is a symbolic link, the file it leads to is
// replaced (its sibling sits beside that file) and the link stays. Throws
// std::filesystem::filesystem_error when the sibling cannot be written or the move fails; the
// target is then untouched and the part of the sibling already written is removed.
void write_atomically(const std::filesystem::path& target, std::string_view content);

// Adds `content` to the end of `target`, creating the file when missing. Throws
// std::filesystem::filesystem_error when the file cannot be opened or written.
void append(const std::filesystem::path& target, std::string_view content);

// Whether `a` and `b` name one file, however each is spelt: "x/../x/f", a relative path, a
// symbolic link on the way or in its place, or a second hard link. Also for paths where nothing
// is yet, which name one file when they lead to the same place.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The whole content of `file`. Throws std::filesystem::filesystem_error when it cannot be opened,
// a folder included (which opens as a stream that reads as empty).
std::string read_all(const std::filesystem::path& file);

// A failed file operation as the operator reads it: "{doing} {path}: {reason}", the reason in the
// system's own words and language. The path is `path` when given, else the one the failure names
// (the file that stood in the way); a failure that names none gives "{doing}: {its text}".
std::string failure_words(std::string_view doing, const std::exception& failure,
                          const std::optional<std::filesystem::path>& path = std::nullopt);

}  // namespace stand::files
