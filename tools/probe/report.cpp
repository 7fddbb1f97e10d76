/*
 * Splits text into single lines and passes each through one writer to console and log, which
 * differ only in line endings.
 */
#include "report.h"

#include <fmt/format.h>

#include <cerrno>
#include <ostream>
#include <system_error>
#include <utility>

#include "stand/util/text.h"

namespace stand::probe {
namespace {

#ifdef _WIN32
constexpr std::string_view FILE_LINE_END = "\r\n";
#else
constexpr std::string_view FILE_LINE_END = "\n";
#endif

}  // namespace

Report::Report(std::filesystem::path path, std::ostream& console) : _path(std::move(path)), _console(console) {
  // Binary, so that the line ending is exactly the one written.
  errno = 0;
  _file.open(_path, std::ios::binary | std::ios::trunc);
  if (!_file) {
    // The stream tells only that it failed; errno, zeroed before the open, gives the reason if the
    // library set it.
    const std::string reason = errno != 0 ? std::generic_category().message(errno) : "невідома причина";
    throw ReportError(fmt::format("Не вдалося створити лог {}: {}", strings::utf8(_path), reason));
  }
}

void Report::line(std::string_view text) {
  std::size_t at = 0;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', at)) {
    _write(text.substr(at, end - at));
    at = end + 1;
  }
  // For "a\n" this writes an empty second line: at is 2, the text's size, which substr still
  // accepts.
  _write(text.substr(at));
}

void Report::_write(std::string_view one_line) {
  _console << one_line << '\n' << std::flush;
  _file << one_line << FILE_LINE_END << std::flush;
  // The console already has the line here. The stream's error state stays set, so later lines
  // throw too.
  if (!_file) throw ReportError(fmt::format("Не вдалося записати лог {}", strings::utf8(_path)));
}

}  // namespace stand::probe
