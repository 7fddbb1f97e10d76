/*
 * Runs argument lists through the command-line parser and checks the accepted options, the exit
 * status and the texts on both streams. All cases but the last go through parse(), which captures
 * the streams in memory, so no process is started. Refusals come in two stages:
 * parse_command_line() rejects what it cannot read, and check_combinations() then judges options
 * that were read correctly and may change them. The last case calls refuse() directly, to check
 * that a second-stage refusal looks the same as a first-stage one.
 */
#include "stand/app/options.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace stand::app {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// An Exit is not always an error: help gives one with status 0, refused arguments one with status
// 2. The texts are kept beside it so that a failed assertion can print them.
struct Parsed {
  std::variant<Options, Exit> result;
  std::string out, err;
};

Parsed parse(std::vector<std::string> args) {
  std::ostringstream out, err;
  auto result = parse_command_line(args, out, err);
  return {std::move(result), out.str(), err.str()};
}

TEST(ZapuskCommandLine, ReadsEveryOptionAlsoByUnambiguousPrefix) {
  // "--support" is also the beginning of "--support-dir", yet it is accepted: a full name wins
  // over longer names that start with it. The shortened keys each fit one option only, as
  // "--smoke-r" and "--smoke-t" do.
  const Parsed parsed = parse({"--conf", "/tmp/стенд.json", "--pos", "3", "--deb", "--smoke-r", "r.json", "--support",
                               "--support-d", "звіти", "--rem", "--ver", "--log", "--sim", "2", "--smoke-t"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed.result)) << parsed.err;
  const Options& o = std::get<Options>(parsed.result);
  // The u8 literal makes the path from UTF-8 whatever the narrow encoding is, so the Cyrillic name
  // is compared by its characters.
  EXPECT_EQ(o.config, std::filesystem::path(u8"/tmp/стенд.json"));
  EXPECT_EQ(o.positions, 3);
  EXPECT_TRUE(o.debug && o.support && o.remote && o.version && o.log && o.smoke_test);
  EXPECT_EQ(o.sim, 2);
  EXPECT_EQ(o.smoke_report, std::filesystem::path("r.json"));
  EXPECT_EQ(o.support_dir, std::filesystem::path(u8"звіти"));
}

TEST(ZapuskCommandLine, HelpShowsTheDescriptionAndHelpTextsAndEndsWithZero) {
  const Parsed parsed = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<Exit>(parsed.result));
  EXPECT_EQ(std::get<Exit>(parsed.result).status, 0);
  EXPECT_THAT(parsed.out, HasSubstr("Orvalda"));
  EXPECT_THAT(parsed.out, HasSubstr("автоматична перевірка на двох імітаторах"));
  EXPECT_THAT(parsed.out, HasSubstr("віддалена допомога: показати код для підключення"));
  EXPECT_THAT(parsed.out, HasSubstr("докладний журнал: рівень DEBUG"));
  // Every option says what it does, after its name and the kind of its value.
  std::istringstream lines(parsed.out);
  for (std::string line; std::getline(lines, line);) {
    // Headings and continuation lines of the help do not start with two spaces and a dash, so only
    // the lines that introduce an option are examined.
    if (!line.starts_with("  -")) continue;
    SCOPED_TRACE(line);
    std::istringstream words(line);
    std::vector<std::string> parts;
    for (std::string word; words >> word;) parts.push_back(word);
    // A second word made only of Latin capitals counts as the value's name. "--sim N" alone has
    // two parts and fails, since more than two are needed; a flag needs just one word after its
    // name. Cyrillic help words never match the set.
    const bool with_value =
        parts.size() > 1 && parts[1].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos;
    EXPECT_GT(parts.size(), with_value ? 2u : 1u);
  }
}

// The usage stays as the parser writes it; the error after it is in the operator's words.
TEST(ZapuskCommandLine, MalformedOrUnknownArgumentsAreRefusedInUkrainian) {
  struct Row {
    std::vector<std::string> args;
    const char* error;
  };
  // The rows cover a value of the wrong type, a value given to a flag, a missing value, and
  // unknown or ambiguous keys. In the row with x and y the 2 belongs to --sim, so only the two
  // stray words are reported, together and in their order.
  const Row rows[] = {
      {{"--sim", "два"}, "--sim: неприпустиме значення «два»"},
      {{"--sim", "2.5"}, "--sim: неприпустиме значення «2.5»"},
      {{"--debug=так"}, "--debug: неприпустиме значення «так»"},
      {{"--positions"}, "--positions: бракує значення N"},
      {{"--bogus"}, "невідомий аргумент: --bogus"},
      {{"x", "--sim", "2", "y"}, "невідомі аргументи: x y"},
      {{"--s"}, "неоднозначний ключ --s: підходять --sim, --smoke-test, --smoke-report, --support, --support-dir"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    const Parsed parsed = parse(row.args);
    ASSERT_TRUE(std::holds_alternative<Exit>(parsed.result));
    EXPECT_EQ(std::get<Exit>(parsed.result).status, 2);
    EXPECT_THAT(parsed.err, HasSubstr("Використання"));
    // EndsWith also proves that nothing follows the error, so it is the last line the operator
    // sees, below the usage.
    EXPECT_THAT(parsed.err, EndsWith(fmt::format("zapusk: помилка: {}\n", row.error)));
  }
}

TEST(ZapuskCommandLine, CombinationsThatCannotRunAreRefusedWithTheirTexts) {
  struct Row {
    std::vector<std::string> args;
    // Empty when the combination is allowed.
    std::optional<std::string> error;
  };
  // The limits are tried from both sides: 24 passes and 25 is refused. Zero is refused for
  // --positions but passes for --sim. --support-dir is accepted with --remote alone, because
  // --remote switches support on.
  const Row rows[] = {
      {{"--remote", "--smoke-test"}, "віддалена допомога не поєднується з автоматичною перевіркою"},
      {{"--support-dir", "d"}, "--support-dir використовується разом із --support"},
      {{"--remote", "--support-dir", "d"}, std::nullopt},
      {{"--support", "--support-dir", "d"}, std::nullopt},
      {{"--sim", "25"}, "кількість позицій: 1..24"},
      {{"--sim", "-1"}, "кількість позицій: 1..24"},
      {{"--positions", "0"}, "кількість позицій: 1..24"},
      {{"--positions", "25"}, "кількість позицій: 1..24"},
      {{"--sim", "0"}, std::nullopt},
      {{"--sim", "24", "--positions", "1"}, std::nullopt},
      {{"--sim", "2", "--config", "x.json"}, "деморежим використовує власні налаштування; приберіть --config"},
      {{"--smoke-test", "--config", "x.json"}, "деморежим використовує власні налаштування; приберіть --config"},
      {{"--config", "x.json", "--positions", "3"}, std::nullopt},
  };
  for (const Row& row : rows) {
    // Several rows share one error text, so the arguments identify the row.
    SCOPED_TRACE(::testing::PrintToString(row.args));
    Parsed parsed = parse(row.args);
    // Even the refused rows must parse: "-1" is a readable number, and its range is judged only by
    // the next call.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed.result)) << parsed.err;
    EXPECT_EQ(check_combinations(std::get<Options>(parsed.result)), row.error);
  }
}

TEST(ZapuskCommandLine, RemoteTurnsTheSupportRecorderOn) {
  Parsed parsed = parse({"--remote"});
  Options& options = std::get<Options>(parsed.result);
  // This call sets the flag as a side effect, so support has to be read after it.
  EXPECT_EQ(check_combinations(options), std::nullopt);
  EXPECT_TRUE(options.support);
}

TEST(ZapuskCommandLine, ARefusalAfterParsingReadsLikeTheParsersOwn) {
  std::ostringstream err;
  // The returned 2 is the status the parser's own refusals carry.
  EXPECT_EQ(refuse("кількість позицій: 1..24", err), 2);
  EXPECT_THAT(err.str(), HasSubstr("Використання"));
  EXPECT_THAT(err.str(), HasSubstr("zapusk: помилка: кількість позицій: 1..24\n"));
}

}  // namespace
}  // namespace stand::app
