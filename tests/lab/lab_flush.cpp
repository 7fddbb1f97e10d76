// The upload of one stand's database into the lab database as a process of its own, for the test
// that kills it mid-flush: flushes batch after batch until the queue is empty, printing "sent N"
// after each, and exits 0; on a failure prints it and exits 1.
//
//   lab_flush DATABASE HOST PORT DBNAME USER PASSWORD_FILE SCHEMA

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "stand/upload/lab_sink.h"
#include "stand/upload/sync.h"

int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: lab_flush DATABASE HOST PORT DBNAME USER PASSWORD_FILE SCHEMA\n";
    return 2;
  }
  const stand::LabDatabase lab{.host = argv[2],
                               .port = std::stoi(argv[3]),
                               .dbname = argv[4],
                               .user = argv[5],
                               .password_file = argv[6],
                               .sslmode = "disable",
                               .schema = argv[7]};
  auto storage = std::make_shared<stand::Storage>(argv[1]);
  auto sink = std::make_shared<stand::LabSink>(lab, lab.password_file, storage);
  stand::Syncer syncer(storage, sink, stand::Syncer::BATCH, stand::Destination::LAB);
  for (;;) {
    const stand::SyncResult result = syncer.flush();
    if (!result.ok()) {
      std::cerr << result.error << "\n";
      return 1;
    }
    std::cout << "sent " << result.sent << std::endl;
    if (result.left == 0) return 0;
  }
}
