// What redaction removes, what it keeps, and that it stays linear on any text.

#include "stand/support/redact.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "stand/util/text.h"

namespace stand::support {
namespace {

struct Case {
  const char* name;
  std::string text;
  std::string expected;
};

class Redaction : public ::testing::TestWithParam<Case> {};

TEST_P(Redaction, ReplacesTheSecretAndKeepsWhatIsAroundIt) { EXPECT_EQ(redact(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Redaction,
    ::testing::Values(
        Case{"PlainKeyBlock",
             "ключ:\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\nkqhkiG9w0B\n-----END PRIVATE KEY-----\nдалі",
             "ключ:\n[PRIVATE KEY REMOVED]\nдалі"},
        Case{"RsaEcAndEncryptedBlocksEachGo",
             "a -----BEGIN RSA PRIVATE KEY-----\nAAA\n-----END RSA PRIVATE KEY----- b "
             "-----BEGIN EC PRIVATE KEY-----\nBBB\n-----END EC PRIVATE KEY----- c "
             "-----BEGIN ENCRYPTED PRIVATE KEY-----\nCCC\n-----END ENCRYPTED PRIVATE KEY----- d",
             "a [PRIVATE KEY REMOVED] b [PRIVATE KEY REMOVED] c [PRIVATE KEY REMOVED] d"},
        Case{"KeyWithoutEndLineGoesToTheEnd", "обрізаний лог -----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0",
             "обрізаний лог [PRIVATE KEY REMOVED]"},
        Case{"CertificateIsNoSecret", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
             "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
        Case{"BearerTokenInText", "sent bearer ya29.a0Af-x_y, retry", "sent bearer [REMOVED], retry"},
        Case{"BearerWordInAnyCase", "BEARER\t\tabc'def", "BEARER\t\t[REMOVED]'def"},
        Case{"AuthorizationHeaderWithBearer", "Authorization: Bearer eyJhbGciOi.eyJzdWIi.c2ln\nHost: x",
             "Authorization: [REMOVED]\nHost: x"},
        Case{"AuthorizationHeaderWithBasic", "authorization=Basic dXNlcjpwYXNz", "authorization=[REMOVED]"},
        Case{"AuthorizationHeaderWithDigest", "Proxy-Authorization: Digest username=\"a\", response=\"b\"",
             "Proxy-Authorization: [REMOVED]"},
        Case{"AuthorizationMemberInJson", R"({"Authorization": "Basic dXNlcjpwYXNz", "Accept": "*/*"})",
             R"({"Authorization": "[REMOVED]", "Accept": "*/*"})"},
        Case{"AuthorizationMemberWithEscapedQuotes",
             R"({"authorization": "Digest username=\"a\", response=\"b\"", "x": 1})",
             R"({"authorization": "[REMOVED]", "x": 1})"},
        Case{"AuthorizationInApostrophes", "{'Authorization': 'Bearer abc', 'x': 1}",
             "{'Authorization': '[REMOVED]', 'x': 1}"},
        Case{
            "JsonMembersNamedLikeSecrets",
            R"({"access_token": "ya29.abc", "refresh_token": "1//0gdef", "client_secret": "GOCSPX-x", "note": "ok"})",
            R"({"access_token": "[REMOVED]", "refresh_token": "[REMOVED]", "client_secret": "[REMOVED]", "note": "ok"})"},
        Case{"QuotedWithApostrophes", "{'password': 'hunter2'}", "{'password': '[REMOVED]'}"},
        Case{"QuotedValueWithSpacesGoesWhole", R"({"password": "correct horse battery", "user": "ivan"})",
             R"({"password": "[REMOVED]", "user": "ivan"})"},
        Case{"ApostropheQuotedValueWithSpacesGoesWhole", "client_secret='a b, c' rest",
             "client_secret='[REMOVED]' rest"},
        Case{"QuotedValueWithEscapedQuotesGoesWhole", R"({"refresh_token": "1// \"x\" y", "x": 1})",
             R"({"refresh_token": "[REMOVED]", "x": 1})"},
        Case{"QuotedValueWithoutItsClosingQuoteGoesToTheLineEnd", "password=\"correct horse\nnext line",
             "password=\"[REMOVED]\nnext line"},
        Case{"EmptyQuotedValuesStay", R"({"password": "", "Authorization": '', "x": 1})",
             R"({"password": "", "Authorization": '', "x": 1})"},
        Case{"UnquotedValueEndsAtWhiteSpace", "password=hunter2 horse", "password=[REMOVED] horse"},
        Case{"NameInsideALongerWordInAnyCase", "DB_PASSWORD=hunter2 user=ivan", "DB_PASSWORD=[REMOVED] user=ivan"},
        Case{"ValueEndsAtABrace", "{password:hunter2}", "{password:[REMOVED]}"},
        Case{"SignedAssertion", "grant_type=jwt-bearer&assertion=eyJhbGciOi.eyJpc3Mi.sig",
             "grant_type=jwt-bearer&assertion=[REMOVED]"},
        Case{"NameWithoutValueStays", "password: ", "password: "},
        Case{"ByteThatIsNotUtf8CannotShortenASecret",
             "password=ab\xff"
             "cd end",
             "password=[REMOVED] end"},
        Case{"TextWithoutSecretsStays", "позиція 3: розряд завершено, 2.153 Ah",
             "позиція 3: розряд завершено, 2.153 Ah"}),
    [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

TEST(RedactionLimit, ALongTextKeepsItsFirst12000Characters) {
  const std::string ascii(20000, 'a');
  EXPECT_EQ(redact(ascii), std::string(REDACTED_MAX_CHARACTERS, 'a'));

  std::string cyrillic;
  for (int i = 0; i < 20000; ++i) cyrillic += "ї";
  const std::string cut = redact(cyrillic);
  EXPECT_EQ(cut.size(), REDACTED_MAX_CHARACTERS * 2);  // whole letters, not bytes
  EXPECT_EQ(strings::first_characters(cut, REDACTED_MAX_CHARACTERS), cut);
  EXPECT_NO_THROW(nlohmann::ordered_json(cut).dump());
}

TEST(RedactionLimit, TheCutComesAfterTheRulesSoAKeyCannotBeCutOutOfItsBlock) {
  const std::string text = std::string(REDACTED_MAX_CHARACTERS - 10, 'a') + "-----BEGIN PRIVATE KEY-----\nMIIE";
  EXPECT_EQ(redact(text), std::string(REDACTED_MAX_CHARACTERS - 10, 'a') + "[PRIVATE K");
}

TEST(RedactionLimit, AMegabyteOfRandomBytesIsHandled) {
  std::mt19937 bytes(20240501);
  std::string text(1 << 20, '\0');
  for (char& c : text) c = static_cast<char>(bytes());
  // Secrets among the noise, near the start where they survive the cut.
  text.replace(100, 40, " password=hunter2 bearer ya29.token-text ");
  const std::string redacted = redact(text);
  EXPECT_EQ(redacted.find("hunter2"), std::string::npos);
  EXPECT_EQ(redacted.find("ya29"), std::string::npos);
  EXPECT_LE(redacted.size(), REDACTED_MAX_CHARACTERS * 4);
}

TEST(Clean, RedactsTextsAtAnyDepthAndKeepsNamesAndOtherValues) {
  const nlohmann::ordered_json value = {
      {"channels", {{{"position", 1}, {"message", "password=hunter2"}, {"volts", 3.9}, {"ready", nullptr}}}},
      {"list", {"bearer abc", 7, true}},
  };
  const nlohmann::ordered_json expected = {
      {"channels", {{{"position", 1}, {"message", "password=[REMOVED]"}, {"volts", 3.9}, {"ready", nullptr}}}},
      {"list", {"bearer [REMOVED]", 7, true}},
  };
  EXPECT_EQ(clean(value), expected);
  EXPECT_EQ(clean(nlohmann::ordered_json("bearer x")), "bearer [REMOVED]");
  EXPECT_EQ(clean(nlohmann::ordered_json(2.5)), 2.5);
}

}  // namespace
}  // namespace stand::support
