#include "stand/support/redact.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>

#include "stand/util/text.h"

namespace stand::support {
namespace {

// Latin-1 makes every byte one character to the patterns: a byte that is not UTF-8 can neither
// end a secret's run early nor stop a key block from being found, so it cannot keep the rest of
// a secret in the text.
RE2::Options byte_patterns() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

struct Rule {
  RE2 pattern;
  std::string replacement;
};

// The value after one of `names` and ":" or "=" (quoted or not, in any letter case, also inside a
// longer word): a quoted value to its closing quote, escaped quotes inside included, or to the end
// of the line when the quote is never closed; an unquoted one as far as `unquoted` reaches. An
// empty quoted value stays. The replacement keeps the name, the separator and the opening quote.
RE2 named_value(std::string_view names, std::string_view unquoted) {
  return RE2(fmt::format(R"((?i)((?:{})["']?\s*[:=]\s*)(?:(")(?:[^"\\\r\n]|\\.)+|(')[^'\r\n]+|{}))", names, unquoted),
             byte_patterns());
}

// Applied in this order: the key block first, so that the words inside it are gone before the
// name rules look for names.
const std::array<Rule, 4>& rules() {
  static const std::string NAMED_MARK = "\\1\\2\\3" + std::string(SECRET_MARK);
  static const std::array<Rule, 4> RULES{{
      // A private key of any kind (plain, RSA, EC, encrypted), from its begin line to the nearest
      // end line, or to the end of the text when no end line follows (a key cut off by a log
      // line's length is still a key).
      {RE2(R"(-----BEGIN [^-]*PRIVATE KEY-----(?s:.*?)(?:-----END [^-]*PRIVATE KEY-----|$))", byte_patterns()),
       std::string(PRIVATE_KEY_MARK)},
      {RE2(R"((?i)(bearer\s+)[^\s,"']+)", byte_patterns()), "\\1" + std::string(SECRET_MARK)},
      // A secret's value unquoted runs to white space, a comma, a quote or a closing brace.
      {named_value("access_token|refresh_token|client_secret|private_key|password|assertion", R"([^\s,"'}]+)"),
       NAMED_MARK},
      // An authorization header's value is a scheme and its credentials ("Basic dXNlcjpwYXNz",
      // "Digest username=..., response=..."): unquoted, all of it to the end of the line.
      {named_value("authorization", R"([^\s"'][^\r\n]*)"), NAMED_MARK},
  }};
  return RULES;
}

}  // namespace

std::string redact(std::string_view text) {
  std::string result(text);
  for (const Rule& rule : rules()) RE2::GlobalReplace(&result, rule.pattern, rule.replacement);
  result.resize(strings::first_characters(result, REDACTED_MAX_CHARACTERS).size());
  return result;
}

nlohmann::ordered_json clean(const nlohmann::ordered_json& value) {
  if (value.is_string()) return redact(value.get_ref<const std::string&>());
  if (!value.is_structured()) return value;
  nlohmann::ordered_json cleaned =
      value.is_object() ? nlohmann::ordered_json::object() : nlohmann::ordered_json::array();
  for (auto member = value.begin(); member != value.end(); ++member) {
    if (value.is_object()) {
      cleaned[member.key()] = clean(member.value());
    } else {
      cleaned.push_back(clean(member.value()));
    }
  }
  return cleaned;
}

}  // namespace stand::support
