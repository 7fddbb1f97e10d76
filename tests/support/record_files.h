#pragma once

// Reading back what a support recorder wrote, while its writer may still be writing.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/eventually.h"
#include "helpers/file_text.h"

namespace stand::testing {

using Json = nlohmann::ordered_json;

// The complete lines of an events file, each parsed; a line still being written is left out.
inline std::vector<Json> events_in(const std::filesystem::path& file) {
  std::vector<Json> events;
  const std::string text = file_text(file);
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    events.push_back(Json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return events;
}

inline std::vector<Json> events_of_kind(const std::filesystem::path& file, std::string_view kind) {
  std::vector<Json> matching;
  for (Json& event : events_in(file)) {
    if (event["kind"] == kind) matching.push_back(std::move(event));
  }
  return matching;
}

// The state file, or null while there is none.
inline Json state_in(const std::filesystem::path& folder) {
  const auto file = folder / "state.json";
  if (!std::filesystem::exists(file)) return nullptr;
  return Json::parse(file_text(file));
}

// Waits until the events file holds an event of `kind` (and `count` of them).
inline bool recorded(const std::filesystem::path& folder, std::string_view kind, std::size_t count = 1) {
  return eventually([&] { return events_of_kind(folder / "events.jsonl", kind).size() >= count; });
}

}  // namespace stand::testing
