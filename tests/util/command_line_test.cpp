/*
 * Checks that expand_prefixes turns shortened long options into full names, keeping the order of
 * the arguments and leaving alone what it does not recognise. A prefix that fits several names
 * throws UsageError instead.
 */
#include "stand/util/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stand::command_line {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The order matters: an ambiguity message lists its candidates in this order. "--support" is
// itself the start of "--support-dir", so an exact name has to win over a longer match.
const std::vector<std::string> NAMES{"--help",    "--sim",         "--smoke-test", "--smoke-report",
                                     "--support", "--support-dir", "--seconds"};

TEST(LongOptionPrefixes, AreSpelledOutWhenUnambiguous) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> expanded;
  };
  // Only the part before "=" is matched: "--se" fits just "--seconds", and "=5" is carried over.
  const Row rows[] = {
      {"UniquePrefix", {"--smoke-r", "r.json", "--sec", "5"}, {"--smoke-report", "r.json", "--seconds", "5"}},
      {"ValueAfterEquals", {"--se=5", "--he"}, {"--seconds=5", "--help"}},
      {"FullNameThatPrefixesAnother", {"--support", "--support-d", "x"}, {"--support", "--support-dir", "x"}},
      {"UnknownLeftToTheParser", {"--bogus", "--sim-x"}, {"--bogus", "--sim-x"}},
      {"ShortOptionsAndValuesUntouched", {"-h", "-1", "sec", "--"}, {"-h", "-1", "sec", "--"}},
      {"NothingAfterTheEndOfOptions", {"--he", "--", "--he"}, {"--help", "--", "--he"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(expand_prefixes(row.args, NAMES), ElementsAreArray(row.expanded));
  }
}

TEST(LongOptionPrefixes, AmbiguousPrefixIsAUsageError) {
  const std::vector<std::string> cases[] = {{"--s"}, {"--smoke"}, {"--help", "--supp=1"}};
  // The parentheses mark two adjacent literals as one text. Entry i belongs to cases[i], and
  // "--supp=1" is reported without its value.
  const char* texts[] = {("неоднозначний ключ --s: підходять --sim, --smoke-test, --smoke-report, --support, "
                          "--support-dir, --seconds"),
                         "неоднозначний ключ --smoke: підходять --smoke-test, --smoke-report",
                         "неоднозначний ключ --supp: підходять --support, --support-dir"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_THAT([&] { expand_prefixes(cases[i], NAMES); }, ThrowsMessage<UsageError>(StrEq(texts[i])));
  }
}

}  // namespace
}  // namespace stand::command_line
