/*
 * Runs an unattended check of simulated loads through the real window and reports how it went. arm
 * starts a timer inside the window's event loop; its ticks start the positions once all are ready,
 * then wait until all have finished or the deadline passes. The outcome gathers in _result, the
 * event loop is told to exit with 0 or 1, and finish, called after the loop, writes the report and
 * removes the temporary folder. The small cells have to be set before the positions start.
 */
#include "stand/app/smoke.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "stand/gui/dialogs.h"
#include "stand/gui/main_window.h"
#include "stand/util/files.h"
#include "stand/util/logging.h"
#include "stand/util/platform.h"
#include "stand/util/text.h"
#include "stand/version.h"

namespace stand::app {
namespace {

spdlog::logger& log() {
  static const auto logger = logging::get("smoke");
  return *logger;
}

SmokeResult initial_result() {
  SmokeResult result;
  result.platform = platform::identifier();
  result.frozen = packaged();
  // An empty WINEPREFIX counts as unset; the environment then repeats the platform.
  const char* wine = std::getenv("WINEPREFIX");
  result.environment = wine != nullptr && *wine != '\0' ? "Wine" : result.platform;
  return result;
}

}  // namespace

std::string smoke_report_text(const SmokeResult& result) {
  nlohmann::ordered_json json;
  json["ok"] = result.ok;
  json["started"] = result.started;
  json["error"] = result.error;
  json["platform"] = result.platform;
  json["frozen"] = result.frozen;
  json["environment"] = result.environment;
  // These three are absent when the check stopped on an exception before _complete could fill
  // them, so a reader must not expect them.
  if (result.outcomes) json["outcomes"] = *result.outcomes;
  if (result.capacities) json["capacities"] = *result.capacities;
  if (result.loads_off) json["loads_off"] = *result.loads_off;
  // Replacing bad bytes matters because the error may hold any exception's text: by default dump
  // throws on invalid UTF-8, and the report would be lost.
  return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

SmokeTest::SmokeTest(std::optional<std::filesystem::path> report, SteadyClock clock)
    : _report(std::move(report)),
      _clock(std::move(clock)),
      _folder(QDir::tempPath() + "/dl24-smoke-XXXXXX"),
      _result(initial_result()) {
  if (!_folder.isValid()) {
    throw std::runtime_error("не вдалося створити тимчасову теку перевірки: " + _folder.errorString().toStdString());
  }
}

SmokeTest::~SmokeTest() = default;

std::filesystem::path SmokeTest::folder() const { return strings::path_from_utf8(_folder.path().toStdString()); }

void SmokeTest::use_small_cells(const std::vector<std::shared_ptr<SimulatedLoad>>& loads) {
  for (const auto& load : loads) {
    // The whole cell is replaced: all but the capacity returns to the defaults of Cell.
    Cell small;
    small.capacity_ah = SMOKE_CELL_AH;
    load->cell = small;
  }
}

void SmokeTest::arm(gui::MainWindow& window, std::vector<std::shared_ptr<SimulatedLoad>> loads) {
  _window = &window;
  _loads = std::move(loads);
  // Counted from arming, so the time the loads need to become ready is part of it.
  _deadline = _clock() + DEADLINE;
  _timer = new QTimer(&window);
  // With the window as context the connection ends with the window; the lambda holds this object,
  // which must outlive the ticks.
  QObject::connect(_timer, &QTimer::timeout, &window, [this] { check_smoke(); });
  _timer->start(CHECK_EVERY);
}

void SmokeTest::check_smoke() {
  // Qt does not support exceptions leaving a slot, so a failure is turned into a result and exit
  // code 1.
  try {
    if (!_result.started && _all_ready()) _start_positions();
    const bool finished = _all_finished();
    // At the deadline the check completes with finished false, which makes the result a failure
    // but still records the runs so far.
    if (finished || _clock() >= _deadline) _complete(finished);
  } catch (const std::exception& error) {
    _result.error = error.what();
    log().error("перевірка зупинилася: {}", error.what());
    _end(1);
  }
}

bool SmokeTest::_all_ready() const {
  const auto positions = _window->runtime().views();
  return std::all_of(positions.begin(), positions.end(),
                     [](const PositionView& position) { return position.has_load && position.ready; });
}

bool SmokeTest::_all_finished() const {
  const auto positions = _window->runtime().views();
  return std::all_of(positions.begin(), positions.end(), [](const PositionView& position) {
    // A finished state is not enough: the load must be confirmed off and nothing may wait to be
    // saved, as _complete reads the runs from storage.
    return position.session && finished(position.state) && position.session->off_confirmed() && !position.pending_save;
  });
}

// Through the operator's own actions, as the set-points typed into each card and its Start.
void SmokeTest::_start_positions() {
  // Set first: whatever the starts show, this is done once.
  _result.started = true;
  for (const PositionView& position : _window->runtime().views()) {
    _window->set_setpoint(position.number, Action::SET_CURRENT, SMOKE_CURRENT_A);
    _window->set_setpoint(position.number, Action::SET_CUTOFF, SMOKE_CUTOFF_V);
    _window->set_setpoint(position.number, Action::SET_EXPECTED, SMOKE_CELL_AH);
    // Quiet: an unattended run must never stack message boxes; a refusal shows on the card.
    if (const std::string refusal = _window->start_position(position.number, true); !refusal.empty()) {
      log().error("позиція не запустилася: {}", refusal);
    }
  }
}

void SmokeTest::_complete(bool finished) {
  const std::vector<Run> runs = _window->storage()->recent_runs();
  const auto positions = _window->runtime().views();
  const bool all_done = std::all_of(positions.begin(), positions.end(),
                                    [](const PositionView& position) { return position.state == State::DONE; });
  // Every position must be DONE and storage must hold exactly SMOKE_LOADS runs; a missing or extra
  // run fails the check.
  _result.ok = finished && all_done && runs.size() == SMOKE_LOADS;
  // Made present even when there are no runs, so the report shows empty lists rather than leaving
  // them out.
  _result.outcomes.emplace();
  _result.capacities.emplace();
  for (const Run& run : runs) {
    _result.outcomes->emplace_back(text(run.outcome));
    _result.capacities->push_back(run.capacity_ah);
  }
  // Read from the simulators themselves, not from what the window believes; it is reported beside
  // ok and does not affect it.
  _result.loads_off = std::none_of(_loads.begin(), _loads.end(), [](const auto& load) { return load->load_on.load(); });
  _result.error = _result.ok ? "" : "імітаційні тести не завершилися успішно";
  if (_report) {
    _window->tick();  // the cards as they are now
    _window->repaint();
    if (!_window->grab().save(gui::qtext(strings::utf8(_image_path())), "PNG")) {
      _image_failure = fmt::format("не вдалося зберегти знімок вікна {}", strings::utf8(_image_path()));
      log().error("{}", *_image_failure);
    }
  }
  _end(_result.ok ? 0 : 1);
}

void SmokeTest::_end(int code) {
  // Stopped first, so that no further tick completes the check again; exit only asks the event
  // loop to return.
  if (_timer) _timer->stop();
  QCoreApplication::exit(code);
}

// Needs a report path: "check.json" gives "check.png" in the same folder.
std::filesystem::path SmokeTest::_image_path() const {
  std::filesystem::path image = *_report;
  return image.replace_extension(".png");
}

std::optional<std::string> SmokeTest::check_report_path(const std::optional<std::filesystem::path>& report) {
  if (!report) return std::nullopt;
  std::filesystem::path image = *report;
  // A report named "check.png" comes out unchanged and is refused, since the picture and the
  // report would overwrite each other.
  if (image.replace_extension(".png") != *report) return std::nullopt;
  return fmt::format(
      "звіт перевірки {} збігається зі знімком вікна, який зберігається поруч; дайте звіту ім'я "
      "з розширенням .json",
      strings::utf8(*report));
}

std::optional<std::string> SmokeTest::finish() {
  // Starts from a failed picture; a failed report write replaces it, so one text is returned
  // though both are logged.
  std::optional<std::string> failure = _image_failure;
  if (_report) {
    try {
      files::write_atomically(*_report, smoke_report_text(_result));
    } catch (const std::filesystem::filesystem_error& error) {
      failure = fmt::format("не вдалося записати звіт перевірки {}: {}", strings::utf8(*_report),
                            std::strerror(error.code().value()));
      log().error("{}", *failure);
    }
  }
  // Stopped only after the last message above, and before the folder is removed.
  logging::stop_program_log();
  _folder.remove();
  return failure;
}

}  // namespace stand::app
