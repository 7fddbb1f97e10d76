#include "stand/util/text.h"

#include <gtest/gtest.h>

namespace stand {
namespace {

TEST(PathText, NonAsciiPathsRoundTripThroughUtf8) {
  for (const char* text : {"stand.db", "журнал/звіт 1.txt", "C:/Стенд/ʼапостроф.json", ""}) {
    SCOPED_TRACE(text);
    const std::filesystem::path path = strings::path_from_utf8(text);
    EXPECT_EQ(strings::utf8(path), text);
    // The same code points, not bytes of the platform's narrow encoding.
    EXPECT_TRUE(path.u8string() == std::u8string(reinterpret_cast<const char8_t*>(text)));
  }
}

TEST(FirstCharacters, CountsCharactersAndNeverCutsInsideOne) {
  const struct {
    const char* text;
    std::size_t count;
    const char* expected;
  } rows[] = {
      {"abcdef", 3, "abc"},
      {"Пароль", 3, "Пар"},         // two bytes a letter
      {"ab€cd", 3, "ab€"},          // three bytes
      {"a😀b", 2, "a😀"},             // four bytes
      {"коротко", 100, "коротко"},  // shorter than the limit: whole
      {"abc", 0, ""},
      // A byte that does not decode counts as one character, whatever follows it.
      {"\xff\xfe"
       "ab",
       3,
       "\xff\xfe"
       "a"},
      {"\xd0"
       "ab",
       1, "\xd0"},  // a lead byte without its continuation
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(strings::first_characters(row.text, row.count), row.expected);
  }
}

}  // namespace
}  // namespace stand
