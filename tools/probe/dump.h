#pragma once

// How the probe shows a report.

#include <string>
#include <vector>

#include "stand/link/protocol.h"

namespace stand::probe {

constexpr std::size_t DUMP_LINE_BYTES = 16;
constexpr std::size_t DUMP_HEX_WIDTH = 48;  // characters of the hex column, filled with spaces

// "55 05 01 05": two lowercase hex digits per byte, single spaces between.
std::string hex_spaced(ByteView bytes);

// One line per 16 bytes, "  0000  aa 05 01 ... 00  ..............": the offset, the bytes in
// hex, and the bytes as text (0x20 to 0x7e as themselves, the rest as "."). Lines are separated
// by line breaks; none follows the last.
std::string hex_dump(ByteView bytes);

// For a valid measurement reply, the two lines that say what it measured; else nothing.
std::vector<std::string> explanation(ByteView report);

}  // namespace stand::probe
