#include "stand/support/error_capture.h"

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <string>

#include "stand/util/logging.h"
#include "stand/util/platform.h"

namespace stand::support {

// The distributing sink already serialises its sinks, and the inbox takes events from any thread.
class ErrorCapture::Sink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit Sink(std::shared_ptr<EventInbox> inbox) : _inbox(std::move(inbox)) { set_level(spdlog::level::warn); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Logging must never fail because of the record: whatever goes wrong here is dropped.
    try {
      _inbox->event("log", {{"level", logging::level_word(msg.level)},
                            {"source", std::string(msg.logger_name.data(), msg.logger_name.size())},
                            {"thread", platform::current_thread_name()},
                            {"message", std::string(msg.payload.data(), msg.payload.size())}});
    } catch (...) {
    }
  }
  void flush_() override {}

 private:
  const std::shared_ptr<EventInbox> _inbox;
};

ErrorCapture::ErrorCapture(std::shared_ptr<EventInbox> inbox) : _sink(std::make_shared<Sink>(std::move(inbox))) {
  logging::attach(_sink);
}

ErrorCapture::~ErrorCapture() { detach(); }

void ErrorCapture::detach() {
  if (_sink) logging::detach(std::exchange(_sink, nullptr));
}

}  // namespace stand::support
