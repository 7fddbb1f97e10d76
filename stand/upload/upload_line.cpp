#include "stand/upload/upload_line.h"

#include <fmt/format.h>

#include "stand/upload/lab_link.h"

namespace stand {
namespace {

// What the line says of one destination in the states that differ between them.
struct Words {
  const char* silent;     // "… не було понад {} хв …"
  const char* reachable;  // answered recently, nothing waiting
  const char* all_there;  // nothing waiting, no recent answer
};

constexpr Words SHEET_WORDS{"звʼязку з таблицею не було понад {} хв; результати в локальній базі",
                            "таблиця на звʼязку; черга порожня", "черга порожня; усі результати в таблиці"};
constexpr Words LAB_WORDS{"звʼязку з лабораторною базою не було понад {} хв; результати в локальній базі",
                          "лабораторна база на звʼязку; черга порожня",
                          "черга порожня; усі результати в лабораторній базі"};

bool recent(const std::optional<SteadyTime>& at, SteadyTime now) { return at && now - *at <= CONTACT_HOLDS_FOR; }

// The lab database's failure in the words the operator reads, its reason after them.
std::string lab_failure(const std::string& error) {
  if (error.starts_with(LAB_UNREACHABLE)) return error;
  return fmt::format("{}{}", LAB_UNREACHABLE, error);
}

std::string failure_text(Destination destination, const std::string& error) {
  if (destination == Destination::LAB) return lab_failure(error);
  return "таблиця недоступна; результати в локальній базі";
}

// The first state that holds wins. A condition that needs a person stays in the line while the
// worker tries again, so that it does not flicker away; a plain failure makes way for the next try.
// A flush that has not ended for long is a request hanging on the network.
std::string line_text(Destination destination, bool busy, const SyncReport& last, SteadyTime now) {
  const Words& words = destination == Destination::LAB ? LAB_WORDS : SHEET_WORDS;
  if (!last.at) return "синхронізація";  // the first flush has not ended
  const SyncResult& result = last.result;
  if (result.needs_operator) return result.error;
  if (!recent(last.at, now)) return fmt::format(fmt::runtime(words.silent), CONTACT_HOLDS_FOR.count());
  if (busy) return "синхронізація";
  if (!result.ok()) return failure_text(destination, result.error);
  if (result.left > 0) return fmt::format("у черзі: {}", result.left);
  if (result.sent > 0) return fmt::format("надіслано: {}; черга порожня", result.sent);
  // With nothing to send nothing is asked: the destination is called reachable only while its
  // last answer is recent.
  if (recent(last.heard_at, now)) return words.reachable;
  return words.all_there;
}

UploadLine line_of(Destination destination, bool busy, const SyncReport& last, SteadyTime now) {
  return UploadLine{.text = line_text(destination, busy, last, now),
                    .tooltip = last.result.error,
                    .needs_operator = last.at && last.result.needs_operator};
}

bool lab_failed(const SyncReport& lab) { return lab.at && !lab.result.ok(); }

// Runs set aside, and what the destination warns of, stay named in red while the queue goes on:
// a person has something to look at.
void add_notices(UploadLine& line, const char* destination, const SyncReport& report) {
  for (const std::string* notice : {&report.result.set_aside_notice, &report.result.warning}) {
    if (notice->empty()) continue;
    line.text += fmt::format(" · {}: {}", destination, *notice);
    line.needs_operator = true;
  }
}

}  // namespace

UploadLine upload_line(bool busy, const SyncReport& last, SteadyTime now) {
  return line_of(Destination::SHEET, busy, last, now);
}

UploadLine upload_line(bool busy, const std::optional<SyncReport>& sheet, const std::optional<SyncReport>& lab,
                       SteadyTime now) {
  if (!sheet && !lab) return UploadLine{};
  UploadLine line = sheet ? line_of(Destination::SHEET, busy, *sheet, now) : line_of(Destination::LAB, busy, *lab, now);
  if (sheet) add_notices(line, "таблиця", *sheet);
  if (sheet && lab && lab_failed(*lab)) {
    // The worksheet's state first, the lab database's failure after it: both queues wait.
    const SyncResult& failure = lab->result;
    line.text += fmt::format(" · {}", failure.needs_operator ? failure.error : lab_failure(failure.error));
    line.tooltip += fmt::format("{}{}", line.tooltip.empty() ? "" : "\n", failure.error);
    line.needs_operator = line.needs_operator || failure.needs_operator;
  }
  if (lab) add_notices(line, "лабораторна база", *lab);
  return line;
}

UploadLine upload_line(const SyncWorker& worker) {
  // Read once, so that the text and its tooltip describe the same flush. Each destination flushes
  // on its own thread: the line's leading one says whether a flush is under way.
  const auto sheet = worker.report(Destination::SHEET);
  const bool busy = worker.busy(sheet ? Destination::SHEET : Destination::LAB);
  return upload_line(busy, sheet, worker.report(Destination::LAB), worker.now());
}

}  // namespace stand
