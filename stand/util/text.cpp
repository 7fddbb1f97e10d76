/*
 * Converts text between UTF-8, wide strings and paths, and offers hex output and trimming. Code
 * points are the common step: next_utf8 does the UTF-8 decoding, while append_utf8 and append_wide
 * encode the result. Input that does not decode becomes U+FFFD instead of an error, so the
 * conversions through these helpers have no failure to report. Path conversions are left to
 * std::filesystem.
 */
#include "stand/util/text.h"

#include <cwchar>

namespace stand::strings {

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string digits;
  digits.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xA5 becomes "a5".
    digits.push_back(DIGITS[b >> 4]);
    digits.push_back(DIGITS[b & 0x0F]);
  }
  return digits;
}

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;
constexpr char32_t MAX_CODE_POINT = 0x10FFFF;

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Values that UTF-8 may not carry are replaced first, so the output is valid for whatever `c`
// comes in. For example U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c > MAX_CODE_POINT || is_surrogate(c)) c = REPLACEMENT;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void append_wide(std::wstring& out, char32_t c) {
  if constexpr (sizeof(wchar_t) == 2) {
    // UTF-16 needs a surrogate pair here: U+1F600 less 0x10000 is 0xF600, whose top ten bits give
    // D83D and low ten bits DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
      return;
    }
  }
  out.push_back(static_cast<wchar_t>(c));
}

// The code point that starts at `at`, advancing `at` past it.
char32_t next_utf8(std::string_view text, std::size_t& at) {
  // Needs `at` inside the text. At least this one byte is consumed whatever follows, so the loops
  // that call this come to an end.
  const auto lead = static_cast<unsigned char>(text[at++]);
  if (lead < 0x80) return lead;
  // Continuation bytes that follow the lead byte, and the payload bits of the lead byte itself.
  int extra = 0;
  char32_t c = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    c = lead & 0x07;
  } else {
    // A continuation byte with no lead before it, or a byte from 0xF8 up, which starts nothing in
    // UTF-8.
    return REPLACEMENT;
  }
  for (int i = 0; i < extra; ++i) {
    // The byte that breaks the sequence is not consumed, so it is decoded by the next call: E2 82
    // 41 gives U+FFFD and then "A".
    if (at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) return REPLACEMENT;
    c = (c << 6) | (static_cast<unsigned char>(text[at++]) & 0x3F);
  }
  static constexpr char32_t SMALLEST[] = {0, 0x80, 0x800, 0x10000};  // shorter forms are overlong
  // C0 80, for example, decodes to 0, below the 0x80 that two bytes must reach, and is refused.
  // Entry 0 is not used, as ASCII has returned already.
  if (c < SMALLEST[extra] || c > MAX_CODE_POINT || is_surrogate(c)) return REPLACEMENT;
  return c;
}

}  // namespace

std::string trimmed(std::string_view value) {
  constexpr std::string_view SPACE = " \t\r\n\v\f";
  const auto first = value.find_first_not_of(SPACE);
  // Empty or all white space. Past this point a last character exists too, so `last` needs no
  // check.
  if (first == std::string_view::npos) return {};
  const auto last = value.find_last_not_of(SPACE);
  return std::string(value.substr(first, last - first + 1));
}

std::string valid_utf8(std::string_view text) {
  std::string valid;
  // A first estimate only: one undecodable byte grows into the three bytes of U+FFFD.
  valid.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) append_utf8(valid, next_utf8(text, at));
  return valid;
}

std::string from_wide(const wchar_t* value) {
  std::string out;
  if (value == nullptr) return out;
  for (const wchar_t* p = value; *p != 0; ++p) {
    auto c = static_cast<char32_t>(*p);
    if constexpr (sizeof(wchar_t) == 2) {
      c &= 0xFFFF;
      // Reading p[1] stays inside the string, since *p is not the terminator. A surrogate without
      // its partner falls through to append_utf8, which replaces it.
      if (c >= 0xD800 && c <= 0xDBFF && (static_cast<char32_t>(p[1]) & 0xFC00) == 0xDC00) {
        c = 0x10000 + ((c - 0xD800) << 10) + ((static_cast<char32_t>(p[1]) & 0xFFFF) - 0xDC00);
        ++p;
      }
    }
    append_utf8(out, c);
  }
  return out;
}

// The result points into the caller's text and is valid only as long as that is. Code points are
// counted, so a combining accent counts separately from its letter.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t characters = 0; characters < count && at < text.size(); ++characters) next_utf8(text, at);
  return text.substr(0, at);
}

std::wstring to_wide(std::string_view utf8) {
  std::wstring out;
  for (std::size_t at = 0; at < utf8.size();) append_wide(out, next_utf8(utf8, at));
  return out;
}

std::string utf8(const std::filesystem::path& path) {
  // char8_t is a type of its own in C++20, so the bytes are copied over one by one, unchanged.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  // The char8_t string tells the path that the bytes are UTF-8; from a plain std::string Windows
  // would read them in its own code page.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace stand::strings
