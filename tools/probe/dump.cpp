/*
 * Turns raw reports into text for the probe. hex_dump cuts the bytes into lines and uses
 * hex_spaced for the hex column of each, while explanation leaves the parsing to the link protocol
 * and only words the result.
 */
#include "dump.h"

#include <fmt/format.h>

#include <algorithm>

namespace stand::probe {
namespace {

constexpr std::uint8_t FIRST_PRINTABLE = 0x20;
constexpr std::uint8_t LAST_PRINTABLE = 0x7e;

}  // namespace

std::string hex_spaced(ByteView bytes) {
  std::string text;
  for (std::uint8_t b : bytes) {
    if (!text.empty()) text.push_back(' ');
    text += fmt::format("{:02x}", b);
  }
  return text;
}

std::string hex_dump(ByteView bytes) {
  std::string dump;
  // For 20 bytes this makes two lines, at offsets 0000 and 0010, the second with the 4 bytes left
  // over. An empty report gives an empty text.
  for (std::size_t offset = 0; offset < bytes.size(); offset += DUMP_LINE_BYTES) {
    const ByteView part = bytes.subspan(offset, std::min(DUMP_LINE_BYTES, bytes.size() - offset));
    std::string shown;
    for (std::uint8_t b : part) {
      shown.push_back(b >= FIRST_PRINTABLE && b <= LAST_PRINTABLE ? static_cast<char>(b) : '.');
    }
    if (!dump.empty()) dump.push_back('\n');
    // A full line of 16 bytes takes 47 characters in hex, so the width of 48 keeps the text column
    // aligned even after a short last line.
    dump += fmt::format("  {:04x}  {:<{}} {}", offset, hex_spaced(part), DUMP_HEX_WIDTH, shown);
  }
  return dump;
}

std::vector<std::string> explanation(ByteView report) {
  Telemetry measured;
  try {
    measured = protocol::parse_telemetry(report);
  } catch (const ProtocolError&) {
    return {};
  }
  return {fmt::format("    розібрано: {}", measured.describe()),
          fmt::format("    потужність {:.2f} Вт, стан {:#06x}, температура MOS {:.1f}", measured.watts, measured.state,
                      measured.mos_temp)};
}

}  // namespace stand::probe
