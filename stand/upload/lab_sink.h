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
  // `stand` is the configuration's name of the stand; another stand sending under it is warned of.
  LabSink(LabDatabase settings, std::filesystem::path password_file, std::shared_ptr<const Storage> storage,
          std::string stand = {});

  // Asks the server whether it is there, connecting and making the tables when not connected,
  // and checking that tables made by hand have the columns and keys the stand needs; true once it
  // answered. LabError, LabNeedsPerson for what the lab must mend.
  bool check() override;
  // One transaction per run; returns when every run is committed. LabError (LabValuesRefused for
  // a run the server cannot take), StorageError.
  void write_runs(const std::vector<Run>& runs) override;
  // The same, each run reported as soon as it is committed; a run whose texts would not arrive
  // whole, or whose values the server refuses, is reported refused and the rest go on. LabError,
  // StorageError.
  void send(const std::vector<Run>& runs, RunReceipts& receipts) override;
  // "у лабораторії вже є інший стенд «1»…" while runs of another results database carry this
  // stand's name on the server.
  std::string warning() const override { return _warning; }

 private:
  void _prepare();
  void _look_for_namesakes();
  void _write(const Run& run, const std::string& database_id);

  const std::shared_ptr<const Storage> _storage;
  const std::string _stand;
  const std::string _schema;  // as configured, quoted only once connected
  LabLink _link;              // used only on the thread that uploads, under the syncer's lock
  std::string _runs;          // the quoted names of the two tables, known once connected
  std::string _samples;
  std::string _warning;
};

// The statements that make the lab's schema `schema` (quoted already), in order.
std::vector<std::string> lab_schema_statements(const std::string& schema);

}  // namespace stand
