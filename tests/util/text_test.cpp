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

}  // namespace
}  // namespace stand
