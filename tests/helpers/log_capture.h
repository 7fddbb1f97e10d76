/*
 * Puts a sink of its own into the program's logging for as long as the object lives, so that a
 * test sees just what was logged meanwhile. Logging threads append to the sink under its mutex,
 * and readers get copies taken under the same mutex, so lines can be read while others are still
 * being written.
 */
#pragma once

// Collects the log lines written while it lives, formatted as the log file has them.

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

#include "stand/util/logging.h"

namespace stand::testing {

class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug) : _sink(std::make_shared<Sink>()) {
    logging::set_level(level);
    logging::attach(_sink);
  }
  ~LogCapture() {
    logging::detach(_sink);
    // Goes back to info, whatever the level was before, so an outer capture would lose its debug
    // lines from here on.
    logging::set_level(spdlog::level::info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines, with time stamps.
  std::vector<std::string> lines() const { return _sink->lines(); }
  // "LEVEL message" of each line, without the time stamp.
  std::vector<std::string> messages() const {
    std::vector<std::string> result;
    for (const auto& line : lines()) result.push_back(line.substr(TIME_STAMP_WIDTH));
    return result;
  }

 private:
  // sizeof counts the closing null too, hence the - 1: 24 characters.
  static constexpr std::size_t TIME_STAMP_WIDTH = sizeof("2024-05-01 14:03:09,123 ") - 1;

  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
      std::lock_guard lock(mutex_);
      return _lines;
    }

   protected:
    // base_sink calls this with mutex_ already held; locking it here again would deadlock.
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t text;
      formatter_->format(msg, text);
      std::string line(text.data(), text.size());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      _lines.push_back(std::move(line));
    }
    void flush_() override {}

   private:
    std::vector<std::string> _lines;
  };

  std::shared_ptr<Sink> _sink;
};

}  // namespace stand::testing
