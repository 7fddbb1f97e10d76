#pragma once

// A bridge client against the local bridge, on test time: every pause of the client passes at
// once (after a breath, so that a polling loop does not starve the machine) and notes the status
// the client showed while it paused. The clock of command lifetimes moves only when the test
// moves it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "fakes/fake_bridge.h"
#include "helpers/eventually.h"
#include "helpers/temp_dir.h"
#include "helpers/test_clock.h"
#include "stand/remote/remote.h"

namespace stand::remote::testing {

using namespace std::chrono_literals;
using ::stand::testing::BridgeAnswer;
using ::stand::testing::eventually;
using ::stand::testing::FakeBridge;

constexpr const char* ENROL = "/api/enrol";
constexpr const char* POLL = "/api/device/poll";
constexpr const char* CLOSE = "/api/device/close";
// Generous: a poll with a report near its bound takes long under the sanitizers.
constexpr std::chrono::seconds POLLS_DEADLINE{120};

struct Pause {
  std::chrono::steady_clock::duration length;
  std::string status;
};

class RemoteTest : public ::testing::Test {
 protected:
  RemoteOptions options() {
    return {.endpoint = bridge.origin(),
            .allow_local = true,
            .clock = time.clock(),
            .sleeper = [this](std::chrono::steady_clock::duration length) {
              {
                std::lock_guard lock(_pauses_lock);
                _pauses.push_back({length, client->status()});
              }
              std::this_thread::sleep_for(1ms);
            }};
  }

  RemoteClient& start(RemoteOptions with) {
    client = std::make_unique<RemoteClient>(recorder, std::move(with));
    client->start();
    return *client;
  }
  RemoteClient& start() { return start(options()); }

  // Waits for the client to end by itself.
  bool ended() {
    return eventually([&] { return !client->running(); });
  }
  bool waiting_for_engineer() {
    return eventually([&] { return client->status() == "Очікую підключення за кодом"; });
  }
  // Waits for `count` more polls than have been answered so far.
  bool polls_pass(int count = 2) {
    const int until = bridge.count(POLL) + count;
    return eventually([&] { return bridge.count(POLL) >= until || !client->running(); }, POLLS_DEADLINE) &&
           client->running();
  }

  std::vector<Pause> pauses() {
    std::lock_guard lock(_pauses_lock);
    return _pauses;
  }
  // Back-off pauses, without the intervals between good polls.
  std::vector<Pause> retries() {
    std::vector<Pause> found;
    for (auto& pause : pauses())
      if (pause.status.find("Повтор") != std::string::npos) found.push_back(std::move(pause));
    return found;
  }

  std::vector<Json> events(std::string_view kind) {
    std::vector<Json> found;
    for (const Json& event : recorder->remote_snapshot().events)
      if (event["kind"] == kind) found.push_back(event);
    return found;
  }

  std::vector<QueuedCommand> drain() {
    std::vector<QueuedCommand> taken;
    while (auto next = client->next_command()) taken.push_back(std::move(*next));
    return taken;
  }

  void TearDown() override {
    bridge.release();
    if (!client) return;
    client->close();
    EXPECT_TRUE(ended());
  }

  ::stand::testing::TempDir dir;
  std::shared_ptr<SupportRecorder> recorder = std::make_shared<SupportRecorder>(dir / "support");
  ::stand::testing::TestClock time;
  FakeBridge bridge;
  std::unique_ptr<RemoteClient> client;

 private:
  std::mutex _pauses_lock;  // guards _pauses
  std::vector<Pause> _pauses;
};

inline Json entry(Json id, Json command, Json ttl = 5) {
  return {{"id", std::move(id)}, {"command", std::move(command)}, {"ttl", std::move(ttl)}};
}
inline Json stop_command(int position = 1) { return {{"action", "stop"}, {"position", position}}; }

}  // namespace stand::remote::testing
