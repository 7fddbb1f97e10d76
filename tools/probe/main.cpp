// probe: lists the USB HID devices, listens to the loads and asks them the two read requests,
// writing everything to the console and to a log file for support.

#include <ctime>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "probe.h"
#include "report.h"
#include "stand/util/platform.h"

#ifdef _WIN32
#include "stand/util/text.h"

// The arguments in UTF-16, as Windows keeps them: their narrow form is in the ANSI code page
// (1251 on a Ukrainian system), not the UTF-8 that the options are read in, and a Cyrillic --out
// path would name no file.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(stand::strings::from_wide(argv[i]));
#else
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
#endif
  using namespace stand::probe;
  stand::platform::prepare_console();
  const std::time_t started = std::time(nullptr);

  const auto parsed = parse_command_line(args, std::cout, std::cerr);
  if (const Exit* exit = std::get_if<Exit>(&parsed)) return exit->status;
  const Options& options = std::get<Options>(parsed);

  std::optional<Report> report;
  try {
    report.emplace(options.out.value_or(default_log_name(started)), std::cout);
    return run_probe(options, *report, started);
  } catch (const std::exception& error) {
    // The log could not be created or written, or something unforeseen failed: only standard
    // error is left to say so.
    std::cerr << "probe: " << error.what() << '\n';
    return FAILED;
  }
}
