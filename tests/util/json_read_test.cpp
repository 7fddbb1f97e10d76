// Text from outside the program: read as nlohmann reads it, but never nested deeper than the
// limit, whatever the text holds.

#include "stand/util/json_read.h"

#include <gtest/gtest.h>

#include <string>

namespace stand {
namespace {

using Json = nlohmann::json;

std::string nested(int levels, char open = '[', char close = ']', const std::string& inside = "") {
  return std::string(static_cast<std::size_t>(levels), open) + inside +
         std::string(static_cast<std::size_t>(levels), close);
}

// `levels` objects, each the only member "a" of the one around it.
std::string nested_objects(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"a\": ";
  text += "1";
  return text + std::string(static_cast<std::size_t>(levels), '}');
}

TEST(JsonRead, NestingUpToTheLimitIsReadAndOneLevelMoreIsNot) {
  struct Row {
    const char* name;
    std::string text;
    bool read;
  };
  const std::string brackets_in_text = "\"" + nested(200) + "\"";
  const Row rows[] = {
      {"arrays at the limit", nested(json_read::MAX_DEPTH), true},
      {"arrays beyond it", nested(json_read::MAX_DEPTH + 1), false},
      {"objects at the limit", nested_objects(json_read::MAX_DEPTH), true},
      {"objects beyond it", nested_objects(json_read::MAX_DEPTH + 1), false},
      {"both kinds beyond it", "{\"a\": " + nested(json_read::MAX_DEPTH) + "}", false},
      {"brackets inside a text", "[" + brackets_in_text + ", {\"k\": " + brackets_in_text + "}]", true},
      {"an escaped quote does not end the text", "[\"\\\"" + nested(100) + "\\\\\"]", true},
      {"a reply of 120000 nested arrays", nested(120000), false},
      {"many levels side by side", "[" + nested(60) + "," + nested(60) + "," + nested(60) + "]", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Json quiet = json_read::parse(row.text, nullptr, false);
    EXPECT_EQ(quiet.is_discarded(), !row.read);
    if (row.read) {
      EXPECT_EQ(json_read::parse(row.text), Json::parse(row.text));
    } else {
      EXPECT_THROW(json_read::parse(row.text), Json::parse_error);
    }
  }
}

TEST(JsonRead, TheRefusalNamesTheByteOfTheLevelTooMany) {
  try {
    json_read::parse("  " + nested(json_read::MAX_DEPTH + 5));
    FAIL() << "read";
  } catch (const Json::parse_error& refusal) {
    EXPECT_EQ(refusal.byte, 2u + json_read::MAX_DEPTH + 1);
    EXPECT_STREQ(refusal.what(),
                 "[json.exception.parse_error.101] parse error at byte 67: вкладеність масивів і обʼєктів глибша за 64 "
                 "рівні");
  }
}

TEST(JsonRead, OtherFaultsAndTheCallbackAreNlohmannsOwn) {
  EXPECT_THROW(json_read::parse("{\"a\": "), Json::parse_error);
  EXPECT_THROW(json_read::parse("[1e999]"), Json::out_of_range);
  EXPECT_TRUE(json_read::parse("[1e999]", nullptr, false).is_discarded());
  EXPECT_TRUE(json_read::parse("]]]][[", nullptr, false).is_discarded());
  const Json kept = json_read::parse(R"({"keep": 1, "drop": [2]})", [](int, Json::parse_event_t event, Json& parsed) {
    return !(event == Json::parse_event_t::key && parsed == "drop");
  });
  EXPECT_EQ(kept, Json({{"keep", 1}}));
}

}  // namespace
}  // namespace stand
