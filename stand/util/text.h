#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace stand::strings {

// Lowercase hex, two digits per byte, no separators: how a raw report goes into a log.
std::string hex(std::span<const std::uint8_t> bytes);

// `value` without ASCII white space at either end.
std::string trimmed(std::string_view value);

// The first `count` characters of UTF-8 `text`, never cut inside a character: limits of texts
// count what a reader sees, not bytes. A byte that does not decode counts as one character.
std::string_view first_characters(std::string_view text, std::size_t count);

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD, so that a file name and a
// record made of one text agree however they treat such bytes.
std::string valid_utf8(std::string_view text);

// Wide strings as C libraries hand them over (UTF-16 on Windows, UTF-32 elsewhere) to UTF-8 and
// back. A null pointer gives an empty text; what does not decode becomes U+FFFD.
std::string from_wide(const wchar_t* value);
std::wstring to_wide(std::string_view utf8);

// A path as UTF-8 text and back, whatever the platform's own encoding of paths (UTF-16 on
// Windows), so that a path shows and round-trips the same in logs, messages and options.
std::string utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace stand::strings
