#pragma once

// What runs before anything else in the windowed program: somewhere to write for a program that
// may have no console, Qt's plug-ins for the packaged build, and a report file for a start that
// fails, since a windowed program's standard error is seen by nobody.

#include <exception>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace stand::app {

constexpr const char* LOG_NAME = "zhurnal.txt";
constexpr const char* FAILURE_REPORT_NAME = "startup-error.txt";

// Whether `args` ask for "--log", spelled out or by a prefix the parser would read as it.
bool wants_log_file(std::span<const std::string> args);

// With `log_to_file`: standard output and error into "zhurnal.txt" in `program_folder`, or in the
// temporary folder when that cannot be opened, starting with the line "журнал: {path}". Without:
// missing standard streams go to the null device. std::runtime_error when neither log opens.
void prepare_output(bool log_to_file, const std::filesystem::path& program_folder);

// The packaged build: points Qt at the first candidate folder that has "platforms" (the plug-ins
// of the Qt it runs with, then those it may carry beside it), unless the environment already names
// one. A development build leaves Qt to find its own.
void show_qt_its_plugins(const std::filesystem::path& program_folder);

// The failure's kind, text and the trace of calls, as "startup-error.txt" holds them.
std::string describe_failure(std::exception_ptr error, const std::string& trace);

// Start-up: the arguments, and the folder for a failed start's report, which start-up may move
// beside the configuration once it knows where that is.
using Start = std::function<int(std::span<const std::string> args, std::filesystem::path& report_folder)>;

// Runs `start` with the launcher's preparation around it. A failure that escapes it is written
// whole, with its trace, to "startup-error.txt" (in the folder start-up named, else beside the
// program, or in the Linux package in the user's base folder); its reason and the report's path
// go to standard error and into a message box where a box can be shown; the status is then 1.
int launch(std::span<const std::string> args, const Start& start);

// Ends the process with `status`. A thread that was left to end by itself may still run: then the
// logs are flushed and the process ends at once, so that no static destructor runs under it.
[[noreturn]] void end_process(int status);

}  // namespace stand::app
