#pragma once

// lab: the console tool for scripts over a stand's results database, opened read-only.
//   lab pack --db stand.db --series S --parallel P [--grade A ...] [--max-ir-spread MOHM] [--out file.csv]
//   lab bdf --db stand.db --run N [--run M ...] --out DIR
// Exit status 2 on a usage error, 1 on a refusal (its text on standard error), 0 otherwise.

#include <iosfwd>
#include <span>
#include <string>

namespace stand::lab {

constexpr int REFUSED = 1;

// Runs the command line `args` (without the program's name).
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace stand::lab
