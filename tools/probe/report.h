#pragma once

// Where the probe writes: every line to the console and to a UTF-8 log file that support gets.

#include <filesystem>
#include <fstream>
#include <iosfwd>
#include <stdexcept>
#include <string_view>

namespace stand::probe {

// The log file cannot be created or written.
class ReportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Report {
 public:
  // Creates the log file, emptying one that exists; ReportError when that fails.
  Report(std::filesystem::path path, std::ostream& console);
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // Each line of `text` (an empty one for an empty text) to the console and to the file, with
  // the platform's line ending there. The file is flushed at once, so that it is complete up to
  // the last line should the tool be killed. ReportError when the file cannot be written.
  void line(std::string_view text = {});

  const std::filesystem::path& path() const { return _path; }

 private:
  void _write(std::string_view one_line);

  std::filesystem::path _path;
  std::ofstream _file;
  std::ostream& _console;
};

}  // namespace stand::probe
