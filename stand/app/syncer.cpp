#include "stand/app/syncer.h"

#include <fmt/format.h>

#include <stdexcept>

#include "stand/upload/lab_sink.h"
#include "stand/upload/sheets.h"

namespace stand::app {
namespace {

SheetsEndpoint endpoint_or_refusal() {
  try {
    return sheets_endpoint_from_environment();
  } catch (const std::invalid_argument& refusal) {
    throw std::runtime_error(
        fmt::format("Змінну середовища для звʼязку з таблицею відхилено: {}. Виправте її або приберіть і запустіть "
                    "програму знову.",
                    refusal.what()));
  }
}

}  // namespace

std::vector<std::shared_ptr<Syncer>> build_syncers(const Config& config, std::shared_ptr<Storage> storage) {
  std::vector<std::shared_ptr<Syncer>> syncers;
  if (!config.spreadsheet.empty()) {
    auto sheet = std::make_shared<GoogleSheet>(config.resolve_file(config.credentials_file), config.spreadsheet,
                                               config.worksheet, storage, endpoint_or_refusal());
    syncers.push_back(std::make_shared<Syncer>(storage, std::move(sheet)));
  }
  if (const auto& lab = config.lab_database) {
    auto sink = std::make_shared<LabSink>(*lab, lab_password_file(config), storage);
    syncers.push_back(std::make_shared<Syncer>(storage, std::move(sink), Syncer::BATCH, Destination::LAB));
  }
  return syncers;
}

}  // namespace stand::app
