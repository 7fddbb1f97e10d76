#pragma once

// The lab's PostgreSQL database as a second destination of finished runs, beside the worksheet.
// Each run goes with all its samples in one transaction, and every insert does nothing for a row
// that is there already (runs by their sync_id, samples by run and number), so a repeat after a
// lost reply, a crash or a restart changes nothing. The schema and its tables are made when
// missing, under a lock of the server's, so that two stands starting together do not collide.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "stand/config/config.h"
#include "stand/results/storage.h"
#include "stand/upload/lab_link.h"
#include "stand/upload/sheets.h"

namespace stand {

class LabSink : public RowSink {
 public:
  // Touches neither the network nor the password file: the server is first reached by `check`
  // or `write_runs`. The samples and the database's identity are read from `storage`.
  LabSink(LabDatabase settings, std::filesystem::path password_file, std::shared_ptr<const Storage> storage);

  // Asks the server whether it is there, connecting and making the tables when not connected;
  // true once it answered. LabError.
  bool check() override;
  // One transaction per run; returns when every run is committed. LabError, StorageError.
  void write_runs(const std::vector<Run>& runs) override;

 private:
  void _prepare();
  void _write(const Run& run, const std::string& database_id);

  const std::shared_ptr<const Storage> _storage;
  const std::string _schema;  // as configured, quoted only once connected
  LabLink _link;              // used only on the thread that uploads, under the syncer's lock
  std::string _runs;          // the quoted names of the two tables, known once connected
  std::string _samples;
};

// The statements that make the lab's schema `schema` (quoted already), in order.
std::vector<std::string> lab_schema_statements(const std::string& schema);

}  // namespace stand
