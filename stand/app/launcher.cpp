#include "stand/app/launcher.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <QLibraryInfo>
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include "stand/app/options.h"
#include "stand/util/base_folder.h"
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

// Where the packaged build may keep its plug-ins, in the order they are tried: first those of the
// Qt it runs with (the system's, for the Linux package), then copies carried beside the program.
std::vector<std::filesystem::path> plugin_candidates(const std::filesystem::path& program_folder) {
  return {QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdU16String(), program_folder / "lib" / "qt6" / "plugins",
          program_folder / "plugins", program_folder};
}

void set_unless_present(const char* name, const std::filesystem::path& value) {
  if (std::getenv(name) != nullptr) return;
#ifdef _WIN32
  _wputenv_s(strings::to_wide(name).c_str(), value.c_str());
#else
  setenv(name, value.c_str(), 0);
#endif
}

struct Failure {
  std::string kind = "невідома помилка";
  std::string text;
};

Failure failure_of(std::exception_ptr error) {
  Failure failure;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    failure.kind = boost::core::demangle(typeid(e).name());
    failure.text = e.what();
  } catch (...) {
  }
  return failure;
}

// Into the first of `folders` where the file can be written; absent when none takes it.
std::optional<std::filesystem::path> write_report(const std::string& description,
                                                  std::initializer_list<std::filesystem::path> folders) {
  for (const auto& folder : folders) {
    const auto file = folder / FAILURE_REPORT_NAME;
    std::ofstream report(file, std::ios::binary | std::ios::trunc);
    report << description << std::flush;
    if (report) return file;
  }
  return std::nullopt;
}

// What the operator reads in the box: the reason, and where the report for support lies.
std::string failure_box_text(const std::string& reason, const std::optional<std::filesystem::path>& report) {
  std::string text = fmt::format("Не вдалося запустити програму.\n\n{}", reason);
  if (report)
    text += fmt::format("\n\nЯкщо незрозуміло, що виправити, надішліть підтримці файл {}", strings::utf8(*report));
  return text;
}

// The trace is for support and stays in the report; the operator reads the reason.
void report_failure(std::exception_ptr error, const std::string& trace, const std::filesystem::path& report_folder,
                    const std::filesystem::path& program_folder) {
  const std::optional<std::filesystem::path> report =
      write_report(describe_failure(error, trace), {report_folder, program_folder});
  const Failure failure = failure_of(error);
  const std::string reason = failure.text.empty() ? failure.kind : failure.text;
  std::cerr << fmt::format("{} {}: запуск не вдався\n{}\n", PROGRAM_NAME, build_label(), reason);
  if (report) std::cerr << "Звіт: " << strings::utf8(*report) << '\n';
  std::cerr << std::flush;
  platform::show_error_box(PROGRAM_NAME, failure_box_text(reason, report));
}

// Where the launcher writes "zhurnal.txt" and a failed start's report: beside the program, but in
// the Linux package, whose program folder is the system's, in the user's base folder.
std::filesystem::path output_folder(const std::filesystem::path& program_folder) {
  const folders::Surroundings place = folders::this_process(packaged());
  return place.per_user ? folders::prepare_base_folder(place) : program_folder;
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
  const Failure failure = failure_of(error);
  return fmt::format("{} {}: запуск не вдався\nВид: {}\nТекст: {}\nСтек викликів:\n{}\n", PROGRAM_NAME, build_label(),
                     failure.kind, failure.text, trace);
}

int launch(std::span<const std::string> args, const Start& start) {
  const std::filesystem::path program_folder = platform::executable_path().parent_path();
  std::filesystem::path report_folder = program_folder;
  try {
    report_folder = output_folder(program_folder);
    prepare_output(wants_log_file(args), report_folder);
    show_qt_its_plugins(program_folder);
    return start(args, report_folder);
  } catch (...) {
    // Taken here, so the trace shows the way into the failed start rather than the throw itself.
    const std::string trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    report_failure(std::current_exception(), trace, report_folder, program_folder);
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
