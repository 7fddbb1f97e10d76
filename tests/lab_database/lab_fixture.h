#pragma once

// What the lab database's tests share: one PostgreSQL server for the whole program, started
// before the first test and stopped after the last (a server per test would cost seconds each),
// and a fixture with a schema of its own on it, two stands' databases and a reader of the server.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "helpers/finished_runs.h"
#include "helpers/lab_server.h"
#include "helpers/temp_dir.h"
#include "stand/upload/lab_link.h"
#include "stand/upload/lab_sink.h"
#include "stand/upload/sync.h"

namespace stand::testing {

class LabServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { server = std::make_unique<LabServer>(LAB_SERVER_SCRIPT); }
  void TearDown() override { server.reset(); }

  static LabServer& get() { return *instance().server; }
  static LabServerEnvironment& instance() {
    static auto* environment =
        static_cast<LabServerEnvironment*>(::testing::AddGlobalTestEnvironment(new LabServerEnvironment));
    return *environment;
  }

  std::unique_ptr<LabServer> server;
};

class LabFixture : public ::testing::Test {
 protected:
  LabServer& server = LabServerEnvironment::get();
  const std::string schema = LabServer::fresh_schema();
  const LabDatabase lab = server.settings(schema);
  TempDir folder;
  std::shared_ptr<Storage> first = std::make_shared<Storage>(folder / "first.db");
  std::shared_ptr<Storage> second = std::make_shared<Storage>(folder / "second.db");
  // The test's own look at the server, apart from any stand's.
  LabLink reader{lab, server.password_file};

  std::shared_ptr<LabSink> sink_of(const std::shared_ptr<Storage>& storage) const {
    return std::make_shared<LabSink>(lab, server.password_file, storage);
  }
  std::shared_ptr<Syncer> syncer_of(const std::shared_ptr<Storage>& storage) const {
    return std::make_shared<Syncer>(storage, sink_of(storage), Syncer::BATCH, Destination::LAB);
  }
  // One number the server gives for `sql`, `{}` standing for the schema.
  std::int64_t count(const std::string& sql) {
    const auto rows = reader.query(fmt::format(fmt::runtime(sql), reader.identifier(schema)));
    return std::stoll(rows.at(0).at(0).value());
  }
  std::int64_t runs_on_server() { return count("SELECT count(*) FROM {}.runs"); }
  // Whether a statement of another connection waits for a lock.
  bool someone_waits() { return reader.query("SELECT count(*) FROM pg_locks WHERE NOT granted").at(0).at(0) != "0"; }
  std::int64_t samples_on_server() { return count("SELECT count(*) FROM {}.samples"); }
  // Flushes until the queue is empty or a flush fails; the last result.
  static SyncResult drain(Syncer& syncer) {
    SyncResult result;
    do result = syncer.flush();
    while (result.ok() && result.left > 0);
    return result;
  }
};

}  // namespace stand::testing
