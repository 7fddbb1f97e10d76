/*
 * Checks a run's texts before they leave the stand and gives sinks a default way to send a batch.
 * The check stops at the first bad field, and its answer names that field in the operator's
 * language. The default `send` does not call it, so a sink that wants bad runs set aside overrides
 * `send`.
 */
#include <fmt/format.h>

#include <utility>

#include "stand/upload/sheets.h"

namespace stand {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 when there is none:
// no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t sequence_length(std::string_view text) {
  // Reads the first byte unchecked, so `text` must not be empty; the loop in `valid_utf8`
  // guarantees that.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // the second byte's range; the rest are always 80..BF
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 80 AF would be an overlong "/", and ED A0 80 the surrogate U+D800; narrowing the second
    // byte's range rejects both.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size is compared first, so a sequence cut off at the end, such as E2 82, gives 0 without
  // reading past the text.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

bool valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace

std::optional<std::string> unsendable_text(const Run& run) {
  const std::pair<const char*, const std::string*> fields[] = {{"серійний номер", &run.serial}, {"стенд", &run.stand},
                                                               {"оператор", &run.operator_},    {"примітка", &run.note},
                                                               {"елемент", &run.cell},          {"група", &run.grade}};
  for (const auto& [name, text] : fields) {
    // A NUL is valid one-byte UTF-8, so `valid_utf8` would let it through.
    if (text->find('\0') != std::string::npos) return fmt::format("поле «{}» містить нульовий байт", name);
    if (!valid_utf8(*text)) return fmt::format("поле «{}» не в кодуванні UTF-8", name);
  }
  return std::nullopt;
}

void RowSink::send(const std::vector<Run>& runs, RunReceipts& receipts) {
  // When this throws, nothing is confirmed, even if some runs were already written.
  write_runs(runs);
  receipts.confirmed(runs);
}

}  // namespace stand
