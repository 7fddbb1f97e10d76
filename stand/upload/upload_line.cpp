#include "stand/upload/upload_line.h"

#include <fmt/format.h>

namespace stand {
namespace {

bool recent(const std::optional<SteadyTime>& at, SteadyTime now) { return at && now - *at <= CONTACT_HOLDS_FOR; }

// The first state that holds wins. A condition that needs a person stays in the line while the
// worker tries again, so that it does not flicker away; a plain failure makes way for the next try.
// A flush that has not ended for long is a request hanging on the network.
std::string line_text(bool busy, const SyncReport& last, SteadyTime now) {
  if (!last.at) return "синхронізація";  // the first flush has not ended
  const SyncResult& result = last.result;
  if (result.needs_operator) return result.error;
  if (!recent(last.at, now))
    return fmt::format("звʼязку з таблицею не було понад {} хв; результати в локальній базі",
                       CONTACT_HOLDS_FOR.count());
  if (busy) return "синхронізація";
  if (!result.ok()) return "таблиця недоступна; результати в локальній базі";
  if (result.left > 0) return fmt::format("у черзі: {}", result.left);
  if (result.sent > 0) return fmt::format("надіслано: {}; черга порожня", result.sent);
  // With nothing to send nothing is asked: the table is called reachable only while its last
  // answer is recent.
  if (recent(last.heard_at, now)) return "таблиця на звʼязку; черга порожня";
  return "черга порожня; усі результати в таблиці";
}

}  // namespace

UploadLine upload_line(bool busy, const SyncReport& last, SteadyTime now) {
  return UploadLine{.text = line_text(busy, last, now),
                    .tooltip = last.result.error,
                    .needs_operator = last.at && last.result.needs_operator};
}

UploadLine upload_line(const SyncWorker& worker) {
  // Read once, so that the text and its tooltip describe the same flush.
  const bool busy = worker.busy();
  return upload_line(busy, worker.report(), worker.now());
}

}  // namespace stand
