// The recorder joins the program's logging at WARNING for as long as it is open.

#include "stand/support/error_capture.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "helpers/temp_dir.h"
#include "record_files.h"
#include "stand/support/recorder.h"
#include "stand/util/logging.h"
#include "stand/util/threads.h"

namespace stand::support {
namespace {

using testing::events_of_kind;
using testing::recorded;

TEST(ErrorCapture, WarningsAndWorseFromAnyModuleBecomeLogEventsWithTheirThread) {
  testing::TempDir dir;
  SupportRecorder recorder(dir.path());
  NamedThread worker("load-2", [] {
    const auto log = logging::get("workers");
    log->info("звичайний хід");
    log->warn("позиція {}: немає відповіді", 2);
    logging::log_exception(*log, spdlog::level::err, "крок не вдався",
                           std::make_exception_ptr(std::runtime_error("тайм-аут")));
  });
  ASSERT_TRUE(worker.join_for(std::chrono::seconds(10)));
  logging::get("storage")->critical("база недоступна");
  ASSERT_TRUE(recorded(recorder.folder(), "log", 3));

  const auto events = events_of_kind(recorder.folder() / EVENTS_FILE, "log");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (Json{{"at", events[0]["at"]},
                             {"kind", "log"},
                             {"level", "WARNING"},
                             {"source", "workers"},
                             {"thread", "load-2"},
                             {"message", "позиція 2: немає відповіді"}}));
  EXPECT_EQ(events[1]["level"], "ERROR");
  EXPECT_EQ(events[1]["message"], "крок не вдався\nstd::runtime_error: тайм-аут");
  EXPECT_EQ(events[2]["level"], "CRITICAL");
  EXPECT_EQ(events[2]["source"], "storage");
}

TEST(ErrorCapture, AClosedRecorderHearsNoMoreOfTheLog) {
  testing::TempDir dir;
  SupportRecorder recorder(dir.path());
  recorder.close();
  logging::get("workers")->error("після закриття");
  for (const auto& event : recorder.remote_snapshot().events) EXPECT_NE(event["kind"], "log");
}

}  // namespace
}  // namespace stand::support
