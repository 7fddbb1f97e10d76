/*
 * Pins down the exact text written for JSON: single real numbers, indented documents and records
 * on one line. Expected texts are spelled out in full, so a change of spacing, escaping or number
 * form fails here. Members must come out in the order they were inserted, which is why the
 * documents are ordered_json; plain nlohmann::json would sort them by key. Several results are
 * also parsed back to show that the value survives.
 */
#include "stand/util/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace stand {
namespace {

using Json = nlohmann::ordered_json;

TEST(JsonText, RealsAreShortestRoundTripWithADecimalPointOrExponent) {
  struct Row {
    double value;
    const char* text;
  };
  // Fixed notation holds for 0.0001 and 1e15, while 1.5e-5 and 1e16 take an exponent. Whole
  // numbers in fixed form get ".0".
  const Row rows[] = {
      {1.0, "1.0"},
      {2.8, "2.8"},
      {0.05, "0.05"},
      {0.1, "0.1"},
      {3.0, "3.0"},
      {-2.5, "-2.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {100000.0, "100000.0"},  // not 1e+05, though that is shorter
      {0.0001, "0.0001"},
      {0.30000000000000004, "0.30000000000000004"},
      {1234.5678, "1234.5678"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e-5, "1.5e-05"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const std::string text = json_text::real(row.value);
    EXPECT_EQ(text, row.text);
    const double back = Json::parse(text).get<double>();
    EXPECT_EQ(back, row.value);
    // -0.0 == 0.0 is true, so the comparison above cannot see a lost minus sign.
    EXPECT_EQ(std::signbit(back), std::signbit(row.value));
    // Without a point or an exponent, "1" would be read back as an integer and the member would
    // change its type.
    EXPECT_TRUE(Json::parse(text).is_number_float());
  }
}

TEST(JsonText, RealsWithoutJsonFormBecomeNull) {
  // JSON has no spelling for NaN or the infinities, and writing them as they are would make the
  // whole document unreadable.
  EXPECT_EQ(json_text::real(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(json_text::real(-std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonText, PrettyTextIsFixedByteForByte) {
  Json document = Json::object();
  document["zeta"] = "Результати";
  document["alpha"] = 1;
  // The largest unsigned 64-bit value: passing through a signed integer or a double would change
  // its digits.
  document["big"] = 18446744073709551615ULL;
  document["real"] = 2.0;
  document["flags"] = Json::array({true, false, nullptr});
  document["empty_list"] = Json::array();
  document["empty_object"] = Json::object();
  // The quote, the backslash and control characters below 0x20 are escaped; the slash and 0x7f go
  // out as they are.
  document["escapes"] = "\"\\/\n\t\x01\x7f";
  document["nested"] = Json::array({Json{{"a", Json::array({1})}}});
  EXPECT_EQ(json_text::pretty(document),
            "{\n"
            "  \"zeta\": \"Результати\",\n"
            "  \"alpha\": 1,\n"
            "  \"big\": 18446744073709551615,\n"
            "  \"real\": 2.0,\n"
            "  \"flags\": [\n"
            "    true,\n"
            "    false,\n"
            "    null\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_object\": {},\n"
            "  \"escapes\": \"\\\"\\\\/\\n\\t\\u0001\x7f\",\n"
            "  \"nested\": [\n"
            "    {\n"
            "      \"a\": [\n"
            "        1\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(JsonText, ScalarsAtTheTopStandAlone) {
  EXPECT_EQ(json_text::pretty(Json(0.5)), "0.5");
  EXPECT_EQ(json_text::pretty(Json::array()), "[]");
  EXPECT_EQ(json_text::pretty(Json("ґ")), "\"ґ\"");
}

TEST(JsonText, RefusesTextThatIsNotUtf8UnlessToldToReplaceIt) {
  // Bad bytes stand in a key as well as in values. 0xff and 0xfe can never start a character, so
  // each becomes its own U+FFFD; 0xd0 lacks its second byte and becomes one.
  const Json document = {{"serial", "\xff\xfe"}, {"\xd0", "ок\xd0"}};
  EXPECT_THROW(json_text::pretty(document), Json::type_error);
  EXPECT_THROW(json_text::line(document), Json::type_error);
  EXPECT_EQ(json_text::line(document, json_text::InvalidUtf8::REPLACE),
            "{\"serial\": \"\uFFFD\uFFFD\", \"\uFFFD\": \"ок\uFFFD\"}");
  EXPECT_EQ(json_text::pretty(Json{{"serial", "\xff"}}, json_text::InvalidUtf8::REPLACE),
            "{\n  \"serial\": \"\uFFFD\"\n}");
}

TEST(JsonText, LineTextHasEveryValueOnOneLine) {
  Json record = Json::object();
  record["at"] = "2024-05-01T11:03:09.123+00:00";
  record["kind"] = "log";
  // The line break must come out as the two characters \n, or the record would spread over two
  // lines.
  record["message"] = "рядок\nдругий";
  record["age"] = 6.0;
  record["channels"] = Json::array({Json{{"position", 1}, {"volts", nullptr}}, Json::array()});
  record["empty"] = Json::object();
  record["flags"] = Json::array({true, false});
  EXPECT_EQ(json_text::line(record),
            "{\"at\": \"2024-05-01T11:03:09.123+00:00\", \"kind\": \"log\", \"message\": \"рядок\\nдругий\", "
            "\"age\": 6.0, \"channels\": [{\"position\": 1, \"volts\": null}, []], \"empty\": {}, "
            "\"flags\": [true, false]}");
  EXPECT_EQ(Json::parse(json_text::line(record)), record);
}

}  // namespace
}  // namespace stand
