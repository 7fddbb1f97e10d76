#pragma once

// The lab-wide history: the runs of every stand in the lab database, under the same filters as
// the local history plus the stand, and their curves. A run's `id` here is the lab's own number
// of it (local ids repeat between stands). Reads only; each call is bounded as LabLink bounds it.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stand/config/config.h"
#include "stand/results/storage.h"
#include "stand/upload/lab_link.h"

namespace stand {

class LabHistory : public RunReader {
 public:
  // Touches neither the network nor the password file before the first read.
  LabHistory(LabDatabase settings, std::filesystem::path password_file);

  // LabError when the server cannot be read, as when it has no tables yet.
  std::vector<Run> find_runs(const RunFilter& filter) const override;
  std::vector<StoredSample> samples_of(std::int64_t run_id) const override;

 private:
  std::vector<LabRow> _query(const std::string& sql_with_schema, const std::vector<LabValue>& values) const;

  const std::string _schema;
  mutable std::mutex _lock;  // guards _link: one read at a time
  mutable LabLink _link;
};

// The lab-wide history of the configuration's lab database; null without one.
std::shared_ptr<const LabHistory> lab_history_of(const Config& config);

}  // namespace stand
