#pragma once

// lab: the console tool for scripts over a stand's results database, or over the lab database that
// a stand's configuration names (--lab CONFIG in place of --db). It writes into a database only
// when told to keep or dissolve a pack (--save, unpack); every other command only reads.
//   lab pack --db stand.db --series S --parallel P [--grade A ...] [--max-ir-spread MOHM] [--out file.csv]
//            [--pdf sheet.pdf] [--save NAME --operator WHO]
//   lab unpack --db stand.db --name NAME
//   lab packs --db stand.db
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
