#include "stand/app/syncer.h"

#include <fmt/format.h>

#include <stdexcept>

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

std::shared_ptr<Syncer> build_syncer(const Config& config, std::shared_ptr<Storage> storage) {
  if (config.spreadsheet.empty()) return nullptr;
  auto sheet = std::make_shared<GoogleSheet>(config.resolve_file(config.credentials_file), config.spreadsheet,
                                             config.worksheet, storage, endpoint_or_refusal());
  return std::make_shared<Syncer>(std::move(storage), std::move(sheet));
}

}  // namespace stand::app
