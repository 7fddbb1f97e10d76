#include "stand/app/launcher.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include "stand/app/options.h"
#include "stand/util/command_line.h"
#include "stand/util/platform.h"
#include "stand/util/text.h"
#include "stand/util/threads.h"
#include "stand/version.h"

namespace stand::app {
namespace {

bool open_log(const std::filesystem::path& file, bool follow_links) {
  if (!platform::send_standard_streams_to(file, follow_links)) return false;
  std::cout << "журнал: " << strings::utf8(file) << std::endl;
  return true;
}

// Where the packaged build may keep its plug-ins, in the order they are tried.
std::vector<std::filesystem::path> plugin_candidates(const std::filesystem::path& program_folder) {
  return {program_folder / "lib" / "qt6" / "plugins", program_folder / "plugins", program_folder};
}

void set_unless_present(const char* name, const std::filesystem::path& value) {
  if (std::getenv(name) != nullptr) return;
#ifdef _WIN32
  _wputenv_s(strings::to_wide(name).c_str(), value.c_str());
#else
  setenv(name, value.c_str(), 0);
#endif
}

void write_failure_report(const std::string& description, const std::filesystem::path& program_folder) {
  std::ofstream report(program_folder / FAILURE_REPORT_NAME, std::ios::binary | std::ios::trunc);
  report << description;  // a report that cannot be written leaves standard error and the box
  std::cerr << description << std::flush;
  platform::show_error_box(PROGRAM_NAME, FAILURE_BOX_TEXT);
}

}  // namespace

bool wants_log_file(std::span<const std::string> args) {
  try {
    const std::vector<std::string> spelled = command_line::expand_prefixes(args, long_option_names());
    return std::find(spelled.begin(), spelled.end(), "--log") != spelled.end();
  } catch (const command_line::UsageError&) {
    return false;  // the parser reports the ambiguity later
  }
}

void prepare_output(bool log_to_file, const std::filesystem::path& program_folder) {
  if (!log_to_file) {
    platform::fill_missing_standard_streams();
    return;
  }
  if (open_log(program_folder / LOG_NAME, true)) return;
  const auto fallback = std::filesystem::temp_directory_path() / LOG_NAME;
  if (open_log(fallback, false)) return;
  throw std::runtime_error(
      fmt::format("не вдалося відкрити журнал {}: {}", strings::utf8(fallback), std::strerror(errno)));
}

void show_qt_its_plugins(const std::filesystem::path& program_folder) {
  if (!packaged()) return;
  for (const std::filesystem::path& candidate : plugin_candidates(program_folder)) {
    std::error_code ignored;
    if (!std::filesystem::is_directory(candidate / "platforms", ignored)) continue;
    set_unless_present("QT_PLUGIN_PATH", candidate);
    set_unless_present("QT_QPA_PLATFORM_PLUGIN_PATH", candidate / "platforms");
    return;
  }
  std::cerr << "Увага: у збірці немає плагінів Qt, вікно не відкриється" << std::endl;
}

std::string describe_failure(std::exception_ptr error, const std::string& trace) {
  std::string kind = "невідома помилка";
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    kind = boost::core::demangle(typeid(e).name());
    text = e.what();
  } catch (...) {
  }
  return fmt::format("{} {}: запуск не вдався\nВид: {}\nТекст: {}\nСтек викликів:\n{}\n", PROGRAM_NAME, build_label(),
                     kind, text, trace);
}

int launch(std::span<const std::string> args, const std::function<int(std::span<const std::string>)>& start) {
  const std::filesystem::path program_folder = platform::executable_path().parent_path();
  try {
    prepare_output(wants_log_file(args), program_folder);
    show_qt_its_plugins(program_folder);
    return start(args);
  } catch (...) {
    // Taken here, so the trace shows the way into the failed start rather than the throw itself.
    const std::string trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    write_failure_report(describe_failure(std::current_exception(), trace), program_folder);
    return 1;
  }
}

void end_process(int status) {
  if (running_named_threads() > 0) {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::fflush(nullptr);
    std::_Exit(status);
  }
  std::exit(status);
}

}  // namespace stand::app
