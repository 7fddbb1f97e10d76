#pragma once

// The uploads as start-up builds them for the window: to the spreadsheet and to the lab database,
// each when the configuration names it. Building touches no network and reads no key or password
// file: each destination is first reached by the sync worker's first flush.

#include <memory>
#include <vector>

#include "stand/config/config.h"
#include "stand/results/storage.h"
#include "stand/upload/sync.h"

namespace stand::app {

// One syncer per configured destination, the spreadsheet's first; none when the configuration
// names neither. The spreadsheet is reached as STAND_SHEETS_API and STAND_CA_BUNDLE say (see
// `sheets_endpoint_from_environment`); an unsafe setting of those fails with std::runtime_error,
// which fails the start: the operator asked for something that must not run. The lab database's
// password file is resolved as the key file is. A lab database whose configuration was refused gets
// a syncer that sends nothing and reports the refusal, so that the stand runs and says why.
std::vector<std::shared_ptr<Syncer>> build_syncers(const Config& config, std::shared_ptr<Storage> storage);

}  // namespace stand::app
