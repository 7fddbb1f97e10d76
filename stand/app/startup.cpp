#include "stand/app/startup.h"

#include <QApplication>
#include <QLockFile>
#include <iostream>
#include <optional>

#include "stand/app/close_on_signal.h"
#include "stand/app/demo.h"
#include "stand/app/devices.h"
#include "stand/app/options.h"
#include "stand/app/qt_application.h"
#include "stand/app/smoke.h"
#include "stand/app/syncer.h"
#include "stand/gui/dialogs.h"
#include "stand/gui/main_window.h"
#include "stand/gui/remote_desk.h"
#include "stand/gui/support_view.h"
#include "stand/gui/window_place.h"
#include "stand/support/recorder.h"
#include "stand/util/base_folder.h"
#include "stand/util/logging.h"
#include "stand/util/text.h"
#include "stand/version.h"

namespace stand::app {
namespace {

spdlog::logger& log() {
  static const auto logger = logging::get("startup");
  return *logger;
}

std::filesystem::path configuration_path(const Options& options, const std::filesystem::path& base,
                                         const SmokeTest* smoke) {
  if (smoke) return smoke->folder() / CONFIG_NAME;
  if (options.sim != 0) {
    std::filesystem::create_directories(base / DEMO_FOLDER);
    return base / DEMO_FOLDER / CONFIG_NAME;
  }
  if (options.config) return std::filesystem::absolute(*options.config);
  return base / CONFIG_NAME;
}

// Positions exactly 1 to `count`: existing records are kept, missing ones made, higher ones dropped.
void keep_positions(Config& config, int count) {
  std::erase_if(config.positions, [count](const auto& position) { return position->number > count; });
  for (int number = 1; number <= count; ++number) {
    if (!config.position(number)) config.bind(number, "");
  }
}

// Why the instance lock was not taken, for the operator: another copy, or the lock file itself.
int refuse_start(const QLockFile& lock, const std::filesystem::path& path, std::shared_ptr<gui::Dialogs> dialogs) {
  const bool running = lock.error() == QLockFile::LockFailedError;
  const std::string title = running ? LOCK_REFUSED_TITLE : LOCK_FILE_FAILED_TITLE;
  const std::string text = running ? LOCK_REFUSED_TEXT
                                   : fmt::format(
                                         "Не вдалося створити файл блокування {}: перевірте, чи можна "
                                         "писати в цю теку.",
                                         strings::utf8(path));
  if (!dialogs && !gui::shows_windows()) {
    // Nobody would see a box, and it would wait for a click for ever.
    std::cerr << "zapusk: помилка: " << title << ". " << text << std::endl;
    return 2;
  }
  if (!dialogs) dialogs = gui::message_boxes();
  dialogs->warn(nullptr, title, text);
  return 2;
}

std::filesystem::path support_root(const Options& options, const std::filesystem::path& base) {
  return options.support_dir ? std::filesystem::absolute(*options.support_dir) : base / "support";
}

// Everything the guarded block makes, taken down by `shut_down` in the fixed order.
struct Stand {
  std::shared_ptr<Config> config;
  std::filesystem::path base;
  std::optional<SmokeTest>* smoke = nullptr;
  LoadClaims claims;
  std::vector<std::shared_ptr<Device>> devices;
  std::vector<UnopenedLoad> unopened;
  std::vector<std::shared_ptr<SimulatedLoad>> simulated;
  std::shared_ptr<Storage> storage;
  std::shared_ptr<support::SupportRecorder> recorder;
  std::shared_ptr<StandRuntime> runtime;
  std::unique_ptr<gui::MainWindow> window;
  gui::SupportView* support_view = nullptr;  // owned by the window
  gui::RemoteDesk* remote_desk = nullptr;    // owned by the window

  int run(const Options& options);
  void shut_down();
};

int Stand::run(const Options& options) {
  if (options.support) {
    // First of all, so that it records everything that follows.
    recorder = std::make_shared<support::SupportRecorder>(support_root(options, base));
    recorder->install_exception_hooks();
  }
  if (options.demonstration()) {
    SimulatedLoads loads = simulated_loads(options.sim);
    devices = std::move(loads.devices);
    simulated = std::move(loads.transports);
  } else {
    FoundLoads found = collect_devices(claims);
    devices = std::move(found.devices);
    unopened = std::move(found.unopened);
  }
  if (*smoke) SmokeTest::use_small_cells(simulated);
  storage = std::make_shared<Storage>(config->resolve_file(config->database));
  auto slots = build_slots(*config, devices, unopened);
  config->save();
  const std::string beyond = loads_beyond_positions(slots, devices);
  if (!beyond.empty()) log().warn("{}", beyond);

  RuntimeOptions runtime_options;
  if (options.demonstration() && !*smoke) {
    auto cells = std::make_shared<DemoCells>(simulated);
    runtime_options.before_start = [cells](const Plan& plan) { cells->before_start(plan); };
  }
  runtime = std::make_shared<StandRuntime>(config, storage, std::move(slots), build_syncers(*config, storage),
                                           std::move(runtime_options));
  window = std::make_unique<gui::MainWindow>(runtime, gui::WindowOptions{.base_folder = base});
  window->set_stand_notice(beyond);
  if (options.demonstration()) window->setWindowTitle(gui::qtext(DEMO_TITLE));
  gui::show_in_place(*window, config->resolve_file(gui::WINDOW_PLACE_NAME), QSize(WINDOW_WIDTH, WINDOW_HEIGHT));
  if (recorder) {
    support_view = new gui::SupportView(*window, recorder);
    if (options.remote) remote_desk = gui::attach_remote(*window, recorder);
  }
  log().info("вікно відкрито, позицій: {}", window->slots().size());
  if (*smoke) (*smoke)->arm(*window, simulated);
  return QApplication::exec();
}

void Stand::shut_down() {
  if (remote_desk) remote_desk->close();  // first: no command may reach a worker being stopped
  if (window) gui::remember_place(*window, config->resolve_file(gui::WINDOW_PLACE_NAME));
  if (window) window->stop_workers();
  if (runtime) runtime->close();  // again, for a window that was never made
  for (const auto& device : devices) {
    try {
      device->close();
    } catch (const std::exception& error) {
      log().error("не вдалося закрити {}: {}", device->name, error.what());
    }
  }
  if (storage) storage->close();
  if (support_view) {
    support_view->close();  // closes the recorder too
  } else if (recorder) {
    recorder->close();
  }
}

}  // namespace

int main(std::span<const std::string> args, std::shared_ptr<gui::Dialogs> dialogs,
         std::filesystem::path* report_folder) {
  auto parsed = parse_command_line(args, std::cout, std::cerr);
  if (const auto* exit = std::get_if<Exit>(&parsed)) return exit->status;
  Options options = std::get<Options>(std::move(parsed));
  if (options.version) {
    std::cout << PROGRAM_NAME << ", версія " << build_label() << std::endl;
    return 0;
  }
  if (const auto error = check_combinations(options)) return refuse(*error, std::cerr);
  // Before anything is made: without a display the program ends here, leaving nothing behind.
  const QtApplication qt(NO_DISPLAY_STATUS);

  const std::filesystem::path base = folders::prepare_base_folder(folders::this_process(packaged()));
  std::optional<SmokeTest> smoke;
  if (options.smoke_test) {
    if (const auto refusal = SmokeTest::check_report_path(options.smoke_report)) {
      std::cerr << "zapusk: помилка: " << *refusal << std::endl;
      return 1;
    }
    smoke.emplace(options.smoke_report);
    options.sim = SMOKE_LOADS;
  }
  const std::filesystem::path config_path = configuration_path(options, base, smoke ? &*smoke : nullptr);
  if (report_folder && !smoke) *report_folder = config_path.parent_path();  // the smoke test's folder goes
  auto config = std::make_shared<Config>(Config::load(config_path));
  if (options.demonstration()) {
    apply_demo_settings(*config, options.sim);
  } else if (options.positions) {
    keep_positions(*config, *options.positions);
  }

  Stand stand{.config = config, .base = base, .smoke = &smoke};
  // Before the lock and the first load: a stop signal during start-up is answered by the event
  // loop once the window is up, and the window then closes through its own protocol; a start that
  // fails meanwhile still runs the final block.
  const CloseOnSignal signals([&stand] {
    if (stand.window) stand.window->close_on_request_of_system();
  });

  const std::filesystem::path database = config->resolve_file(config->database);
  std::filesystem::path lock_path = database;
  lock_path += ".lock";
  QLockFile lock(gui::qtext(strings::utf8(lock_path)));
  lock.setStaleLockTime(0);  // only a dead owner frees the database, never the lock's age
  if (!lock.tryLock(0)) return refuse_start(lock, lock_path, std::move(dialogs));

  logging::start_program_log(folders::log_folder(config->path()),
                             options.debug ? spdlog::level::debug : spdlog::level::info);
  log().info("{}, версія {}", PROGRAM_NAME, build_label());

  int status = 1;
  try {
    status = stand.run(options);
  } catch (...) {
    stand.shut_down();
    lock.unlock();
    if (smoke) smoke->finish();
    throw;
  }
  stand.shut_down();
  lock.unlock();
  if (smoke) {
    if (const auto failure = smoke->finish()) {
      std::cerr << "zapusk: помилка: " << *failure << std::endl;
      return 1;
    }
  }
  return status;
}

}  // namespace stand::app
