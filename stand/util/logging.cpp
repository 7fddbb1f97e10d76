/*
 * Routes the records of all module loggers through one shared distributing sink, so that outputs
 * can be added or removed without touching the loggers. Loggers live in spdlog's registry and
 * share one level; the program log's own sinks are remembered separately, so stopping it removes
 * just those. Starting the program log takes program_log_lock first and registry_lock inside it,
 * through set_level; code that needs both must keep that order.
 */
#include "stand/util/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <boost/core/demangle.hpp>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "stand/util/base_folder.h"
#include "stand/util/rotating_log.h"

namespace stand::logging {
namespace {

// The level words of the log format, which spdlog spells in lower case.
class LevelWord : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view word = level_word(msg.level);
    dest.append(word.data(), word.data() + word.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWord>(); }
};

std::mutex registry_lock;  // guards the level and the creation of module loggers
spdlog::level::level_enum current_level = spdlog::level::info;

std::mutex program_log_lock;  // guards program_sinks
std::vector<std::shared_ptr<spdlog::sinks::sink>> program_sinks;

}  // namespace

std::string_view level_word(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    default: return "CRITICAL";
  }
}

std::shared_ptr<spdlog::sinks::dist_sink_mt> distributor() {
  // Built on the first call, so a logger requested during static initialization already finds its
  // sink.
  static const auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return sink;
}

std::shared_ptr<spdlog::logger> get(const std::string& module) {
  std::lock_guard lock(registry_lock);
  // Lookup and registration happen under one lock: two threads asking for the same new name would
  // otherwise both create it, and register_logger throws on a name already taken.
  if (auto existing = spdlog::get(module)) return existing;
  auto logger = std::make_shared<spdlog::logger>(module, distributor());
  logger->set_level(current_level);
  logger->flush_on(spdlog::level::debug);
  spdlog::register_logger(logger);
  return logger;
}

void set_level(spdlog::level::level_enum level) {
  std::lock_guard lock(registry_lock);
  current_level = level;
  // With the lock still held, a logger being created by `get` either is registered already and
  // reached here, or starts with the new current_level.
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& logger) { logger->set_level(level); });
}

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // Binds LevelWord to the "%*" in PATTERN; the flag must be added before set_pattern, which
  // compiles the pattern.
  formatter->add_flag<LevelWord>('*').set_pattern(PATTERN);
  return formatter;
}

void attach(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  // Formatter first, so that no record reaches the sink in spdlog's default format.
  sink->set_formatter(make_formatter());
  distributor()->add_sink(sink);
}

void detach(const std::shared_ptr<spdlog::sinks::sink>& sink) { distributor()->remove_sink(sink); }

void start_program_log(const std::filesystem::path& folder, spdlog::level::level_enum level) {
  std::filesystem::create_directories(folder);
  auto file = std::make_shared<RotatingFileSink>(folder / folders::PROGRAM_LOG_NAME);
  // Called before program_log_lock is taken, because it locks that same non-recursive mutex. It
  // also comes after the new file sink is made: if that throws, the earlier log stays attached.
  stop_program_log();
  std::lock_guard lock(program_log_lock);
  program_sinks = {file, std::make_shared<spdlog::sinks::stderr_sink_mt>()};
  for (const auto& sink : program_sinks) attach(sink);
  set_level(level);
}

void stop_program_log() {
  std::lock_guard lock(program_log_lock);
  for (const auto& sink : program_sinks) {
    // Detached before the flush, so the distributor sends nothing more that the flush would miss.
    detach(sink);
    sink->flush();
  }
  program_sinks.clear();
}

std::string failure_text(std::exception_ptr error) {
  try {
    // A null pointer must not be rethrown; it falls through to the final return, as does a failure
    // caught by the catch-all.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fmt::format("{}: {}", boost::core::demangle(typeid(e).name()), e.what());
  } catch (...) {
  }
  return "невідома помилка";
}

void log_exception(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view message,
                   std::exception_ptr error) {
  // The message is passed as an argument, not as the format string, so braces in it are printed as
  // they stand.
  logger.log(level, "{}\n{}", message, failure_text(error));
}

}  // namespace stand::logging
