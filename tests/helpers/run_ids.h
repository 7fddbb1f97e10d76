#pragma once
// The database ids of runs, in the order given, for comparing a query's answer with a list.

#include <cstdint>
#include <vector>

#include "stand/results/storage.h"

namespace stand::testing {

inline std::vector<std::int64_t> ids_of(const std::vector<Run>& runs) {
  std::vector<std::int64_t> ids;
  for (const auto& run : runs) ids.push_back(run.id.value_or(-1));
  return ids;
}

}  // namespace stand::testing
