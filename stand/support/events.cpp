/*
 * Builds event records, stamped with the time they are made.
 */
#include "stand/support/events.h"

#include <chrono>

#include "stand/util/clock.h"

namespace stand::support {

std::string utc_now() { return wall_clock::utc_iso(std::chrono::system_clock::now()); }

Json event_record(std::string_view kind, Json details) {
  Json record = {{"at", utc_now()}, {"kind", kind}};
  if (details.is_object()) {
    // A detail named at or kind overwrites that value in its place.
    for (auto& [name, value] : details.items()) record[name] = std::move(value);
  }
  return record;
}

}  // namespace stand::support
