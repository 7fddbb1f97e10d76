// Text from outside the program: read as nlohmann reads it, but never nested deeper than the
// limit, whatever the text holds.

#include "stand/util/json_read.h"

#include <gtest/gtest.h>

#include <string>

namespace stand {
namespace {

using Json = nlohmann::json;

// The opening characters, then `inside`, then as many closing ones: nested(2) is "[[]]". `inside`
// lands in the innermost level and adds none unless it has brackets itself.
std::string nested(int levels, char open = '[', char close = ']', const std::string& inside = "") {
  return std::string(static_cast<std::size_t>(levels), open) + inside +
         std::string(static_cast<std::size_t>(levels), close);
}

// `levels` objects, each the only member "a" of the one around it.
std::string nested_objects(int levels) {
  // nested_objects(2) gives {"a": {"a": 1}}. The innermost 1 is a plain value and does not count
  // as a level.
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
  // 200 brackets of each kind within quotes. They are text, so a count that ignored the quotes
  // would wrongly refuse the rows that use them.
  const std::string brackets_in_text = "\"" + nested(200) + "\"";
  // Arrays and objects share one count: one object around 64 arrays makes 65 levels and is
  // refused. Closing a level gives it back: the side by side row opens 181 brackets but is never
  // deeper than 61. In the escaped quote row the text ends only after the escaped backslash, so
  // its 100 brackets stay inside it.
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
    // With exceptions off, a refusal for depth comes back as a discarded value, the same sign
    // nlohmann gives for broken syntax.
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
    // Blanks count as bytes too. After 2 blanks and 64 permitted brackets, the 65th bracket is
    // byte 67, counted from 1; the four brackets after it play no part.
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
  // The syntax is right but the number does not fit a double, so nlohmann throws out_of_range. A
  // caller that catches only parse_error does not catch this one.
  EXPECT_THROW(json_read::parse("[1e999]"), Json::out_of_range);
  EXPECT_TRUE(json_read::parse("[1e999]", nullptr, false).is_discarded());
  // Closing brackets come first, so the level count meets them with nothing open. The result must
  // still be an ordinary discarded value.
  EXPECT_TRUE(json_read::parse("]]]][[", nullptr, false).is_discarded());
  // Returning false at the key event drops the whole member, here together with its array value.
  const Json kept = json_read::parse(R"({"keep": 1, "drop": [2]})", [](int, Json::parse_event_t event, Json& parsed) {
    return !(event == Json::parse_event_t::key && parsed == "drop");
  });
  EXPECT_EQ(kept, Json({{"keep", 1}}));
}

// What the person editing a file reads: the place as an editor counts it (lines from 1, characters
// not bytes, "ї" is one) and the fault in Ukrainian.
TEST(JsonRead, AFaultIsDescribedByLineColumnAndWords) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t line;
    std::size_t column;
    // Only a part of the expected message; the check searches for it, so the wording around it may
    // change.
    const char* words;
  };
  // Columns count characters: in the first row the comma follows two blanks, the key, the colon, a
  // blank and the quoted name, which makes 22, while its byte in that line is 27, since five
  // letters take two bytes each. For a trailing comma the place is the comma, even when the
  // bracket that reveals it stands on the next line.
  const Row rows[] = {
      {"a trailing comma in an object, placed at the comma",
       "{\n  \"stand\": \"Їжак\",\n  \"operator\": \"Олена\",\n}\n", 3, 22, "зайва кома"},
      {"a trailing comma in a list, blanks before the bracket", "{\"positions\": [1, 2,  \n ]}", 1, 20, "зайва кома"},
      {"a comma missing between members", "{\"stand\": \"1\"\n \"operator\": \"x\"}", 2, 11,
       "бракує коми між значеннями"},
      {"a colon missing", "{\"stand\" \"1\"}", 1, 12, "бракує двокрапки після ключа"},
      {"a key without quotes", "{stand: \"1\"}", 1, 2, "ключ має бути в подвійних лапках"},
      {"a text in single quotes", "{\"stand\": 'ї'}", 1, 11, "незрозуміле значення"},
      {"a Windows path with single backslashes", "{\"credentials_file\": \"C:\\Users\\ключ.json\"}", 1, 26,
       "зворотна скісна риска"},
      {"a file cut short", "{\"positions\": [\n", 2, 1, "файл обривається"},
      {"an empty file", "", 1, 1, "файл порожній"},
      {"a second closing brace", "{\"stand\": \"1\"}}", 1, 15, "зайвий текст після кінця налаштувань"},
      {"a quote left open at the line's end", "{\"stand\": \"1\n}", 1, 13, "у тексті в лапках перенесення рядка"},
      {"bytes that are not UTF-8", "{\"stand\": \"\xff\"}", 1, 12, "не в кодуванні UTF-8"},
      {"nesting beyond the limit", "[" + nested(json_read::MAX_DEPTH), 1, 65, "глибша за 64 рівні"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      json_read::parse(row.text);
      // ADD_FAILURE lets the remaining rows run, where FAIL would leave the test.
      ADD_FAILURE() << "read";
    } catch (const Json::parse_error& error) {
      // Takes the very text that was parsed, because the byte position in the error has a meaning
      // only against it.
      const json_read::ParseFault fault = json_read::describe(row.text, error);
      EXPECT_EQ(fault.line, row.line);
      EXPECT_EQ(fault.column, row.column);
      EXPECT_NE(fault.words.find(row.words), std::string::npos) << fault.words;
    }
  }
}

}  // namespace
}  // namespace stand
