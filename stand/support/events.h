#pragma once

// Events of the support record: what happened, when, and the details the maker gives. The log
// capture and the failure hooks hand theirs to an inbox, which the support recorder is.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace stand::support {

using Json = nlohmann::ordered_json;

// "2024-05-01T11:03:09.123+00:00": now, in UTC to the millisecond. Every time of the record.
std::string utc_now();

// {"at": utc_now(), "kind": kind, then the members of `details` in their order}. `details` that
// are no object add nothing.
Json event_record(std::string_view kind, Json details);

class EventInbox {
 public:
  virtual ~EventInbox() = default;

  // From any thread: takes the event over without waiting for the disk, and never fails
  // because there is no room for it.
  virtual void event(std::string_view kind, Json details) = 0;
  // For a process about to end, where a queued event would be lost with it: the event, and
  // those still waiting, are written at once unless the writer is in the middle of writing
  // (then it is taken as `event` takes it). Never waits.
  virtual void event_before_exit(std::string_view kind, Json details) = 0;
};

}  // namespace stand::support
