/*
 * Builds the upload side of the stand from its configuration: up to two syncers over one shared
 * storage, the first writing to a spreadsheet and the second to the lab database. A bad
 * environment setting for the spreadsheet throws and ends the build, while a refused lab
 * configuration is swapped for a sink that throws whenever it is used.
 */
#include "stand/app/syncer.h"

#include <fmt/format.h>

#include <stdexcept>

#include "stand/upload/lab_sink.h"
#include "stand/upload/sheets.h"
#include "stand/util/logging.h"

namespace stand::app {
namespace {

SheetsEndpoint endpoint_or_refusal() {
  // Only std::invalid_argument is reworded, into a text that tells the operator to mend the
  // variable and start again.
  try {
    return sheets_endpoint_from_environment();
  } catch (const std::invalid_argument& refusal) {
    throw std::runtime_error(
        fmt::format("Змінну середовища для звʼязку з таблицею відхилено: {}. Виправте її або приберіть і запустіть "
                    "програму знову.",
                    refusal.what()));
  }
}

// In place of a lab database whose configuration was refused: nothing goes, the queue keeps every
// run, and the upload line says in red what to mend.
class MisconfiguredLab : public RowSink {
 public:
  explicit MisconfiguredLab(std::string error) : _error(std::move(error)) {}
  void write_runs(const std::vector<Run>&) override { refuse(); }
  // Needs no return value, because `refuse` is [[noreturn]] and leaves by throwing.
  bool check() override { refuse(); }

 private:
  [[noreturn]] void refuse() const {
    throw LabNeedsPerson(fmt::format("вивантаження вимкнено до виправлення налаштувань і перезапуску: {}", _error), "");
  }

  const std::string _error;
};

}  // namespace

std::vector<std::shared_ptr<Syncer>> build_syncers(const Config& config, std::shared_ptr<Storage> storage) {
  std::vector<std::shared_ptr<Syncer>> syncers;
  if (!config.spreadsheet.empty()) {
    auto sheet = std::make_shared<GoogleSheet>(config.resolve_file(config.credentials_file), config.spreadsheet,
                                               config.worksheet, storage, endpoint_or_refusal());
    syncers.push_back(std::make_shared<Syncer>(storage, std::move(sheet)));
  }
  std::shared_ptr<RowSink> lab;
  if (config.lab_database) {
    lab = std::make_shared<LabSink>(lab_connection(config), lab_password_file(config), storage, config.stand);
  } else if (!config.lab_database_error.empty()) {
    logging::get("lab")->error("лабораторну базу вимкнено, бо її налаштування хибні: {}", config.lab_database_error);
    lab = std::make_shared<MisconfiguredLab>(config.lab_database_error);
  }
  // Still null when the configuration neither holds a lab database nor recorded a refusal of one;
  // then no lab syncer is made.
  if (lab) syncers.push_back(std::make_shared<Syncer>(storage, std::move(lab), Syncer::BATCH, Destination::LAB));
  return syncers;
}

}  // namespace stand::app
