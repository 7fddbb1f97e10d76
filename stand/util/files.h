#pragma once

// Files that must never be seen half-written: the text goes to a sibling "{name}.tmp", reaches
// the disk, and is then moved over the target in one step. A reader, or the next start after a
// power cut, finds either the old file or the new one. The sibling is always a file made afresh:
// a stale one is removed first, so that a link left in its place can neither redirect the write
// nor be moved over the target.

#include <filesystem>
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

}  // namespace stand::files
