// The support recorder's folder, files, queue, staleness and channel events, over a real folder
// and a clock the test moves.

#include "stand/support/recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "helpers/temp_dir.h"
#include "helpers/test_clock.h"
#include "record_files.h"
#include "stand/version.h"

namespace stand::support {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::events_in;
using testing::events_of_kind;
using testing::eventually;
using testing::file_text;
using ::testing::MatchesRegex;
using testing::recorded;
using testing::state_in;

// Passes come at once after every event and publish; the interval only adds passes.
constexpr Interval QUICK = 20ms;
constexpr Interval NEVER_ON_ITS_OWN = std::chrono::hours(1);

Json channel(int position, std::string message, double volts) {
  return {{"position", position},  {"serial", "A1"},       {"state", "idle"}, {"message", message},
          {"off_confirmed", true}, {"worker_alive", true}, {"volts", volts}};
}

Json stand_state(Json channels) { return {{"status", "running"}, {"channels", std::move(channels)}}; }

std::vector<std::string> kinds_in(const std::filesystem::path& file) {
  std::vector<std::string> kinds;
  for (const Json& event : events_in(file)) kinds.push_back(event["kind"]);
  return kinds;
}

class RecorderTest : public ::testing::Test {
 protected:
  std::unique_ptr<SupportRecorder> make(Interval interval = QUICK) {
    return std::make_unique<SupportRecorder>(dir.path(), clock.clock(), interval);
  }
  static std::filesystem::path events_file(const SupportRecorder& recorder) { return recorder.folder() / EVENTS_FILE; }

  testing::TempDir dir;
  testing::TestClock clock;
};

TEST_F(RecorderTest, TheFirstPassNeedsNoIntervalAndWritesTheStartingStateAndTheOpeningEvents) {
  const auto recorder = make(NEVER_ON_ITS_OWN);
  EXPECT_THAT(recorder->session_id(), MatchesRegex("[0-9]{8}-[0-9]{6}-[0-9a-f]{8}"));
  EXPECT_EQ(recorder->folder(), dir.path() / recorder->session_id());

  ASSERT_TRUE(recorded(recorder->folder(), "channel_state_changed"));
  const auto events = events_in(events_file(*recorder));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].items().begin().key(), "at");
  EXPECT_THAT(events[0]["at"].get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\+00:00"));
  EXPECT_EQ(events[0]["kind"], "support_started");
  EXPECT_EQ(events[0]["version"], version());
  EXPECT_EQ(events[0]["mode"], "local_recording");
  EXPECT_EQ(events[1]["kind"], "channel_state_changed");
  EXPECT_EQ(events[1]["channels"], Json::array());

  const Json state = state_in(recorder->folder());
  std::vector<std::string> members;
  for (const auto& member : state.items()) members.push_back(member.key());
  EXPECT_THAT(members, ElementsAre("status", "version", "session_id", "recorded_at", "monitor_running", "ui_sequence",
                                   "ui_stale", "ui_age_seconds", "dropped_events"));
  EXPECT_EQ(state["status"], "starting");
  EXPECT_EQ(state["session_id"], recorder->session_id());
  EXPECT_EQ(state["monitor_running"], true);
  EXPECT_EQ(state["ui_sequence"], 0);
  EXPECT_EQ(state["ui_stale"], false);
  EXPECT_EQ(state["ui_age_seconds"], 0.0);
  EXPECT_EQ(state["dropped_events"], 0);
}

TEST_F(RecorderTest, EventLinesAreOneLineEachWithTheirOwnSpacing) {
  const auto recorder = make();
  recorder->event("remote_command", {{"command", "stop"}, {"id", "c-1"}, {"applied", true}, {"message", "зупинено"}});
  ASSERT_TRUE(recorded(recorder->folder(), "remote_command"));
  const std::string text = file_text(events_file(*recorder));
  EXPECT_THAT(text, ::testing::HasSubstr("\"kind\": \"remote_command\", \"command\": \"stop\", \"id\": \"c-1\", "
                                         "\"applied\": true, \"message\": \"зупинено\"}\n"));
}

// The writer is held up by a root it cannot make folders in: nothing leaves the queue.
TEST_F(RecorderTest, AFullQueueDropsTheNextEventWhichStillIsRecentAndAFailedPassRecovers) {
  const auto blocked_root = dir / "root";
  std::ofstream(blocked_root) << "a file where the folder should be";
  SupportRecorder recorder(blocked_root, clock.clock(), NEVER_ON_ITS_OWN);
  ASSERT_TRUE(eventually([&] { return !recorder.last_io_error().empty(); }));

  // "support_started" and these fill the queue; the next one finds no room.
  for (std::size_t i = 1; i < QUEUE_CAPACITY; ++i) recorder.event("queued", {{"index", i}});
  EXPECT_EQ(recorder.dropped_events(), 0u);
  recorder.event("overflow");
  EXPECT_EQ(recorder.dropped_events(), 1u);
  EXPECT_EQ(recorder.remote_snapshot().events.back()["kind"], "overflow");

  std::filesystem::remove(blocked_root);
  recorder.publish(stand_state(Json::array()));  // wakes the writer without an event
  ASSERT_TRUE(eventually([&] { return recorder.last_io_error().empty(); }));
  ASSERT_TRUE(eventually([&] { return events_in(events_file(recorder)).size() >= QUEUE_CAPACITY; }));

  const auto events = events_in(events_file(recorder));
  ASSERT_EQ(events.size(), QUEUE_CAPACITY);
  EXPECT_EQ(events.front()["kind"], "support_started");
  EXPECT_EQ(events.back()["kind"], "queued");
  EXPECT_EQ(events.back()["index"], QUEUE_CAPACITY - 1);
  EXPECT_GE(state_in(recorder.folder())["dropped_events"].get<int>(), 1);
}

TEST_F(RecorderTest, AFailedPassKeepsItsRedactedReasonUntilAPassSucceeds) {
  const auto recorder = make(NEVER_ON_ITS_OWN);
  ASSERT_TRUE(recorded(recorder->folder(), "channel_state_changed"));
  // A folder where the state file should be makes the atomic write fail.
  std::filesystem::create_directory(recorder->folder() / "state.json.tmp");
  std::filesystem::create_directory(recorder->folder() / "state.json.tmp" / "keep");
  recorder->publish(stand_state(Json::array()));
  ASSERT_TRUE(eventually([&] { return !recorder->last_io_error().empty(); }));
  EXPECT_THAT(recorder->last_io_error(), ::testing::HasSubstr("state.json.tmp"));

  std::filesystem::remove_all(recorder->folder() / "state.json.tmp");
  recorder->event("after");
  ASSERT_TRUE(eventually([&] { return recorder->last_io_error().empty(); }));
  EXPECT_TRUE(recorded(recorder->folder(), "after"));
}

TEST_F(RecorderTest, ADeletedFolderIsMadeAgainByTheNextPass) {
  const auto recorder = make(NEVER_ON_ITS_OWN);
  ASSERT_TRUE(recorded(recorder->folder(), "channel_state_changed"));
  std::filesystem::remove_all(recorder->folder());
  recorder->event("again");
  ASSERT_TRUE(recorded(recorder->folder(), "again"));
  EXPECT_EQ(state_in(recorder->folder())["status"], "starting");
}

TEST_F(RecorderTest, OneUnresponsiveEventWhenPublishesStopAndOneResumedWhenTheyComeBack) {
  const auto recorder = make();
  ASSERT_TRUE(recorded(recorder->folder(), "channel_state_changed"));
  clock.advance(5s);  // not yet more than the limit
  recorder->event("at-limit");
  ASSERT_TRUE(recorded(recorder->folder(), "at-limit"));
  clock.advance(1s);
  ASSERT_TRUE(recorded(recorder->folder(), "ui_unresponsive"));
  ASSERT_TRUE(eventually([&] { return state_in(recorder->folder())["ui_stale"] == true; }));

  recorder->publish(stand_state(Json::array()));
  ASSERT_TRUE(recorded(recorder->folder(), "ui_resumed"));
  // Further passes, each seeing the same staleness, add nothing.
  recorder->event("marker");
  ASSERT_TRUE(recorded(recorder->folder(), "marker"));
  const auto unresponsive = events_of_kind(events_file(*recorder), "ui_unresponsive");
  const auto resumed = events_of_kind(events_file(*recorder), "ui_resumed");
  ASSERT_EQ(unresponsive.size(), 1u);
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(unresponsive[0]["heartbeat_age_seconds"], 6.0);  // counted from creation
  EXPECT_EQ(resumed[0]["heartbeat_age_seconds"], 0.0);
  const Json state = state_in(recorder->folder());
  EXPECT_EQ(state["ui_stale"], false);
  EXPECT_EQ(state["ui_sequence"], 1);
}

TEST_F(RecorderTest, AChangedMessageMakesAChannelEventAndAChangedReadingDoesNot) {
  const auto recorder = make(NEVER_ON_ITS_OWN);
  ASSERT_TRUE(recorded(recorder->folder(), "channel_state_changed"));
  recorder->publish(stand_state(Json::array({channel(1, "", 3.9)})));
  ASSERT_TRUE(recorded(recorder->folder(), "channel_state_changed", 2));

  recorder->publish(stand_state(Json::array({channel(1, "", 3.8)})));
  // The state file shows the reading once the pass that judged it is over.
  ASSERT_TRUE(eventually([&] {
    const Json state = state_in(recorder->folder());
    return !state["channels"].empty() && state["channels"][0]["volts"] == 3.8;
  }));
  recorder->publish(stand_state(Json::array({channel(1, "розряд", 3.8)})));
  ASSERT_TRUE(recorded(recorder->folder(), "channel_state_changed", 3));

  const auto changes = events_of_kind(events_file(*recorder), "channel_state_changed");
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0]["channels"], Json::array());
  EXPECT_EQ(changes[1]["channels"], Json::array({channel(1, "", 3.9)}));
  EXPECT_EQ(changes[2]["channels"], Json::array({channel(1, "розряд", 3.8)}));
}

// A cell's id is whatever its scanner typed: it reaches the state file and the event as it was,
// and a new cell on a channel is an event of its own.
TEST_F(RecorderTest, AChannelsCellReachesTheRecordIntactAndANewCellMakesAnEvent) {
  const std::string scanned = "18650 \"B\"\t\x01\\7";
  const auto on_cell = [](const std::string& cell) {
    Json with_cell = channel(1, "", 3.9);
    with_cell["cell"] = cell;
    return stand_state(Json::array({with_cell}));
  };
  const auto recorder = make(NEVER_ON_ITS_OWN);
  ASSERT_TRUE(recorded(recorder->folder(), "channel_state_changed"));
  recorder->publish(on_cell(scanned));
  ASSERT_TRUE(recorded(recorder->folder(), "channel_state_changed", 2));
  EXPECT_EQ(state_in(recorder->folder())["channels"][0]["cell"], scanned);

  recorder->publish(on_cell("18650-0002"));
  ASSERT_TRUE(recorded(recorder->folder(), "channel_state_changed", 3));
  const auto changes = events_of_kind(events_file(*recorder), "channel_state_changed");
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[1]["channels"][0]["cell"], scanned);
  EXPECT_EQ(changes[2]["channels"][0]["cell"], "18650-0002");
}

// Fills the events file to `size` bytes with one valid line that names `generation`.
void pad_events(const std::filesystem::path& file, std::uintmax_t size, int generation) {
  const std::uintmax_t have = std::filesystem::exists(file) ? std::filesystem::file_size(file) : 0;
  const std::string opening =
      "{\"kind\": \"padding\", \"generation\": " + std::to_string(generation) + ", \"fill\": \"";
  const std::string closing = "\"}\n";
  const auto fill = size - have - opening.size() - closing.size();
  std::ofstream(file, std::ios::binary | std::ios::app) << opening << std::string(fill, 'x') << closing;
  ASSERT_EQ(std::filesystem::file_size(file), size);
}

int generation_in(const std::filesystem::path& file) {
  for (const Json& event : events_in(file)) {
    if (event["kind"] == "padding") return event["generation"];
  }
  return -1;
}

TEST_F(RecorderTest, AFullEventsFileRotatesBeforeTheNextAppendAndTheFourthRotationDropsTheOldest) {
  const auto recorder = make(NEVER_ON_ITS_OWN);
  const auto file = events_file(*recorder);
  auto numbered = [&](int index) { return recorder->folder() / ("events.jsonl." + std::to_string(index)); };
  ASSERT_TRUE(recorded(recorder->folder(), "channel_state_changed"));

  for (int generation = 1; generation <= 4; ++generation) {
    SCOPED_TRACE(generation);
    pad_events(file, EVENTS_ROTATE_AT, generation);
    const std::string marker = "after-" + std::to_string(generation);
    recorder->event(marker);
    ASSERT_TRUE(recorded(recorder->folder(), marker));
    EXPECT_THAT(kinds_in(file), ElementsAre(marker));
    EXPECT_EQ(std::filesystem::file_size(numbered(1)), EVENTS_ROTATE_AT);
  }
  EXPECT_EQ(generation_in(numbered(1)), 4);
  EXPECT_EQ(generation_in(numbered(2)), 3);
  EXPECT_EQ(generation_in(numbered(3)), 2);
  EXPECT_FALSE(std::filesystem::exists(numbered(4)));
}

TEST_F(RecorderTest, BelowTheLimitTheEventsFileGrowsPastItByOnePassAtMost) {
  const auto recorder = make(NEVER_ON_ITS_OWN);
  const auto file = events_file(*recorder);
  ASSERT_TRUE(recorded(recorder->folder(), "channel_state_changed"));
  pad_events(file, EVENTS_ROTATE_AT - 1, 1);
  recorder->event("below");
  ASSERT_TRUE(recorded(recorder->folder(), "below"));
  EXPECT_FALSE(std::filesystem::exists(recorder->folder() / "events.jsonl.1"));
  EXPECT_GT(std::filesystem::file_size(file), EVENTS_ROTATE_AT);

  recorder->event("next");
  ASSERT_TRUE(eventually([&] { return kinds_in(file) == std::vector<std::string>{"next"}; }));
  EXPECT_EQ(kinds_in(recorder->folder() / "events.jsonl.1").back(), "below");
}

Png image_of(std::size_t size, std::uint8_t fill) { return Png(size, fill); }

TEST_F(RecorderTest, AnImageTooLargeForTheBridgeIsWrittenButOnlyASmallerOneIsOffered) {
  const auto recorder = make(NEVER_ON_ITS_OWN);
  const auto image_file = recorder->folder() / IMAGE_FILE;
  EXPECT_EQ(recorder->remote_snapshot().image, std::nullopt);

  recorder->publish(stand_state(Json::array()), image_of(BRIDGE_IMAGE_MAX + 1, 0xAB));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(image_file); }));
  EXPECT_EQ(std::filesystem::file_size(image_file), BRIDGE_IMAGE_MAX + 1);
  EXPECT_EQ(recorder->remote_snapshot().image, std::nullopt);
  recorder->publish(stand_state(Json::array()));
  EXPECT_EQ(recorder->remote_snapshot().image, std::nullopt);

  recorder->publish(stand_state(Json::array()), image_of(BRIDGE_IMAGE_MAX, 0x01));
  EXPECT_EQ(recorder->remote_snapshot().image, image_of(BRIDGE_IMAGE_MAX, 0x01));
  ASSERT_TRUE(eventually([&] { return std::filesystem::file_size(image_file) == BRIDGE_IMAGE_MAX; }));
  // Not used up by the bridge, nor replaced by a publish without an image.
  recorder->publish(stand_state(Json::array()));
  EXPECT_EQ(recorder->remote_snapshot().image, image_of(BRIDGE_IMAGE_MAX, 0x01));
  EXPECT_EQ(recorder->remote_snapshot().image, image_of(BRIDGE_IMAGE_MAX, 0x01));
}

TEST_F(RecorderTest, TheRemoteSnapshotHasTheStateItsOwnMembersAndTheLast32EventsRedacted) {
  const auto recorder = make(NEVER_ON_ITS_OWN);
  ASSERT_TRUE(recorded(recorder->folder(), "channel_state_changed"));
  recorder->publish({{"status", "running"}, {"note", "password=hunter2"}});
  for (int i = 0; i < 40; ++i) recorder->event("numbered", {{"index", i}});
  recorder->event("token", {{"message", "Authorization: Bearer abc.def"}});
  clock.advance(7s);

  const RemoteSnapshot snapshot = recorder->remote_snapshot();
  std::vector<std::string> members;
  for (const auto& member : snapshot.state.items()) members.push_back(member.key());
  EXPECT_THAT(members, ElementsAre("status", "note", "session_id", "version", "ui_age_seconds", "ui_stale",
                                   "recorded_at", "monitor_running"));
  EXPECT_EQ(snapshot.state["note"], "password=[REMOVED]");
  EXPECT_EQ(snapshot.state["ui_age_seconds"], 7.0);
  EXPECT_EQ(snapshot.state["ui_stale"], true);
  EXPECT_EQ(snapshot.state["monitor_running"], true);
  ASSERT_EQ(snapshot.events.size(), RECENT_EVENTS);
  // support_started, channel_state_changed and 40 numbered ones came before the last.
  EXPECT_EQ(snapshot.events.front()["index"], 41 - static_cast<int>(RECENT_EVENTS));  // oldest first
  EXPECT_EQ(snapshot.events.back()["message"], "Authorization: [REMOVED]");
}

TEST_F(RecorderTest, TheFinalPassAfterCloseShowsTheMonitorStoppedAndLaterEventsStayInMemory) {
  const auto recorder = make(NEVER_ON_ITS_OWN);
  ASSERT_TRUE(recorded(recorder->folder(), "channel_state_changed"));
  recorder->publish(stand_state(Json::array({channel(1, "", 3.9)})));
  ASSERT_TRUE(recorded(recorder->folder(), "channel_state_changed", 2));
  clock.advance(30s);  // stale by now, which the final pass does not count
  recorder->close();

  const Json state = state_in(recorder->folder());
  EXPECT_EQ(state["monitor_running"], false);
  EXPECT_EQ(state["ui_stale"], false);
  EXPECT_EQ(state["channels"], Json::array({channel(1, "", 3.9)}));
  // A pass that "support_stopped" woke before the stop may still have found the GUI stale.
  auto kinds = kinds_in(events_file(*recorder));
  while (!kinds.empty() && kinds.back() == "ui_unresponsive") kinds.pop_back();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "support_stopped");
  EXPECT_EQ(recorder->last_io_error(), "");

  recorder->event("late");
  recorder->close();  // a second close does nothing
  EXPECT_EQ(recorder->remote_snapshot().events.back()["kind"], "late");
  EXPECT_EQ(recorder->remote_snapshot().state["monitor_running"], false);
  EXPECT_THAT(kinds_in(events_file(*recorder)), ::testing::Not(::testing::Contains("late")));
}

}  // namespace
}  // namespace stand::support
