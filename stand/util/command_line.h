#pragma once

// What the command lines of both programs share beyond their parser: every long option may be
// given as an unambiguous prefix of its name ("--sec 5" for "--seconds 5").

#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace stand::command_line {

// A command line the parser must refuse.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// `args` with every long option that is a prefix of exactly one of `long_names` ("--seconds", ...)
// spelled out in full, a value given with "=" kept. A full name is never taken for a prefix of a
// longer one; what matches nothing is left for the parser to refuse; nothing after "--" is touched.
// UsageError when a prefix fits several names.
std::vector<std::string> expand_prefixes(std::span<const std::string> args, std::span<const std::string> long_names);

}  // namespace stand::command_line
