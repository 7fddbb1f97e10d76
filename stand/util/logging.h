#pragma once

// One named logger per module, all writing into one distributing sink. Start-up adds the file
// and console sinks to it, the support recorder its capture, tests a sink of their own.

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace stand::logging {

// "2024-05-01 14:03:09,123 WARNING message"
constexpr const char* PATTERN = "%Y-%m-%d %H:%M:%S,%e %* %v";

// The sink every module logger writes into.
std::shared_ptr<spdlog::sinks::dist_sink_mt> distributor();

// The module's logger, created on first use, writing into `distributor()`.
std::shared_ptr<spdlog::logger> get(const std::string& module);

// Sets the threshold of every module logger, present and future (INFO, or DEBUG with --debug).
void set_level(spdlog::level::level_enum level);

// A formatter for `PATTERN`, with the level names DEBUG, INFO, WARNING, ERROR, CRITICAL.
std::unique_ptr<spdlog::formatter> make_formatter();

// Adds `sink` to the distributor with the standard formatter.
void attach(const std::shared_ptr<spdlog::sinks::sink>& sink);
void detach(const std::shared_ptr<spdlog::sinks::sink>& sink);

// DEBUG, INFO, WARNING, ERROR or CRITICAL: the word the log format gives `level`.
std::string_view level_word(spdlog::level::level_enum level);

// "std::runtime_error: text": a failure's type and text, or "невідома помилка" for a failure
// that is no std::exception (or no failure at all).
std::string failure_text(std::exception_ptr error);

// The program's own log: "stand.log" in `folder` (made with its parents), rotated by size, and
// standard error, in place of any such log before. Throws spdlog::spdlog_ex or
// std::filesystem::filesystem_error when the file cannot be made.
void start_program_log(const std::filesystem::path& folder, spdlog::level::level_enum level);
// Flushes and closes what `start_program_log` opened; other sinks stay.
void stop_program_log();

// "ERROR message" followed, on the next line, by the failure's type and text.
void log_exception(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view message,
                   std::exception_ptr error);

}  // namespace stand::logging
