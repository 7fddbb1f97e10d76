#pragma once

// The program's log file, rotated by size: "stand.log" grows across runs until the next line would
// bring it to the limit; then it becomes "stand.log.1", the older ones move up to ".2" and ".3",
// the oldest beyond that is deleted, and a new file is begun.

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <filesystem>
#include <mutex>

namespace stand::logging {

class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::size_t MAX_BYTES = 1'000'000;
  static constexpr int KEPT_FILES = 3;  // stand.log.1 .. stand.log.3

  // Opens `file` for appending (creating it); spdlog::spdlog_ex when it cannot be opened.
  explicit RotatingFileSink(std::filesystem::path file, std::size_t max_bytes = MAX_BYTES, int kept_files = KEPT_FILES);

  // "stand.log.{index}" beside the file; index 0 is the file itself.
  std::filesystem::path numbered(int index) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void _rotate();

  const std::filesystem::path _file;
  const std::size_t _max_bytes;
  const int _kept_files;
  spdlog::details::file_helper _out;
  std::size_t _size = 0;  // bytes in the current file
};

}  // namespace stand::logging
