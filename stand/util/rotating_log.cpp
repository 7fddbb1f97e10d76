#include "stand/util/rotating_log.h"

namespace stand::logging {

RotatingFileSink::RotatingFileSink(std::filesystem::path file, std::size_t max_bytes, int kept_files)
    : _file(std::move(file)), _max_bytes(max_bytes), _kept_files(kept_files) {
  _out.open(_file.string(), false);
  _size = _out.size();
}

std::filesystem::path RotatingFileSink::numbered(int index) const {
  if (index == 0) return _file;
  std::filesystem::path name = _file;
  name += "." + std::to_string(index);
  return name;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // An empty file takes even an oversized line: rotating would only leave empty files behind.
  if (_size > 0 && _size + line.size() >= _max_bytes) _rotate();
  _out.write(line);
  _size += line.size();
}

void RotatingFileSink::flush_() { _out.flush(); }

void RotatingFileSink::_rotate() {
  _out.close();
  std::error_code failed;  // a missing or stuck older file is no reason to stop logging
  std::filesystem::remove(numbered(_kept_files), failed);
  for (int index = _kept_files - 1; index >= 0; --index) {
    failed.clear();
    if (std::filesystem::exists(numbered(index))) std::filesystem::rename(numbered(index), numbered(index + 1), failed);
  }
  // The last rename moved the log itself: when it could not, keep appending rather than truncate it.
  _out.open(_file.string(), !failed);
  _size = _out.size();
}

}  // namespace stand::logging
