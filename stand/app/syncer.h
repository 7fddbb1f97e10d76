#pragma once

// The upload to the spreadsheet as start-up builds it for the window. Building touches no
// network: the spreadsheet is first reached by the sync worker's first flush.

#include <memory>

#include "stand/config/config.h"
#include "stand/results/storage.h"
#include "stand/upload/sync.h"

namespace stand::app {

// Null when the configuration names no spreadsheet. Otherwise a syncer over a worksheet of that
// spreadsheet, reached as STAND_SHEETS_API and STAND_CA_BUNDLE say (see
// `sheets_endpoint_from_environment`). An unsafe setting of those fails with std::runtime_error,
// which fails the start: the operator asked for something that must not run.
std::shared_ptr<Syncer> build_syncer(const Config& config, std::shared_ptr<Storage> storage);

}  // namespace stand::app
