// Replies made of random JSON values, shaped more or less like the bridge's: whatever comes, the
// client ends or goes on, never crashes, and never hands the desk a command that is not valid.

#include <random>

#include "remote/remote_fixture.h"

namespace stand::remote::testing {
namespace {

constexpr int ROUNDS = 150;
constexpr std::uint32_t SEED = 20240501;

class RandomReply {
 public:
  explicit RandomReply(std::uint32_t seed) : _random(seed) {}

  Json reply() {
    if (_chance(4)) return value(3);  // anything at all
    Json made = Json::object();
    if (_chance(2)) made["acked"] = _chance(4) ? value(1) : Json::array({_pick(IDS), _pick(IDS)});
    if (_chance(2)) made["paired"] = value(0);
    Json entries = Json::array();
    for (int count = _number(0, 10); count > 0; --count) entries.push_back(_entry());
    made["commands"] = _chance(8) ? value(1) : entries;
    return made;
  }

  // Any value, nested at most `depth` deep.
  Json value(int depth) {
    switch (_number(0, depth > 0 ? 7 : 5)) {
      case 0: return nullptr;
      case 1: return _chance(2);
      case 2: return _number(-3, 30);
      case 3: return _pick(REALS);
      case 4:
      case 5: return _pick(TEXTS);
      case 6: {
        Json array = Json::array();
        for (int count = _number(0, 3); count > 0; --count) array.push_back(value(depth - 1));
        return array;
      }
      default: {
        Json object = Json::object();
        for (int count = _number(0, 3); count > 0; --count) object[_pick(KEYS).get<std::string>()] = value(depth - 1);
        return object;
      }
    }
  }

 private:
  inline static const Json IDS = {"a", "b", 1, 2, 2.0};
  inline static const Json REALS = {0.0, 0.05, 0.5, 2.5, 10.0, 10.5, 60.0, 100.0, -1.5, 1e300};
  inline static const Json TEXTS = {"", "stop", "start", "current", "cutoff", "expected", "5", "nan", "1e1", "ж"};
  inline static const Json KEYS = {"id", "command", "ttl", "action", "position", "value", "paired", "x"};
  inline static const Json ACTIONS = {"stop", "start", "current", "cutoff", "expected", "reboot"};

  Json _entry() {
    Json entry = Json::object();
    if (!_chance(16)) entry["id"] = _chance(8) ? value(1) : _pick(IDS);
    if (!_chance(16)) entry["command"] = _chance(6) ? value(2) : _command();
    if (!_chance(16)) entry["ttl"] = _chance(4) ? value(0) : Json(_number(-1, 12));
    return entry;
  }
  Json _command() {
    Json command = {{"action", _pick(ACTIONS)}, {"position", _chance(4) ? value(0) : Json(_number(0, 26))}};
    if (_chance(2)) command["value"] = _chance(3) ? value(0) : _pick(REALS);
    return command;
  }
  bool _chance(int one_in) { return _number(1, one_in) == 1; }
  int _number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(_random); }
  const Json& _pick(const Json& choices) {
    return choices[static_cast<std::size_t>(_number(0, int(choices.size()) - 1))];
  }

  std::mt19937 _random;
};

const std::vector<std::string> LIVING = {"Очікую підключення за кодом", "Підключено до підтримки"};

TEST_F(RemoteTest, RandomRepliesNeverCrashAndNeverQueueAnInvalidCommand) {
  RandomReply random(SEED);
  int ended_rounds = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    const Json reply = random.reply();
    SCOPED_TRACE(reply.dump());
    const int polls = bridge.count(POLL);
    bridge.script(POLL, BridgeAnswer::json(reply));
    start();
    // The scripted reply and the normal one after it, or the end.
    ASSERT_TRUE(eventually([&] { return !client->running() || bridge.count(POLL) >= polls + 2; }));
    for (const QueuedCommand& queued : drain()) {
      EXPECT_NO_THROW(validate_command(json_of(queued.command))) << json_of(queued.command).dump();
      EXPECT_FALSE(queued.id.is_structured());
    }
    if (!reply.is_object()) {
      ASSERT_TRUE(ended());
      EXPECT_EQ(client->status(), "Міст: Сервер повернув неочікувану відповідь (RESPONSE).");
    }
    if (!client->running()) {
      ++ended_rounds;
      EXPECT_THAT(client->status(), ::testing::StartsWith("Міст: "));
    } else {
      EXPECT_THAT(LIVING, ::testing::Contains(client->status()));
    }
    client->close();
    ASSERT_TRUE(ended());
  }
  // The seed gives both outcomes, so both paths were walked.
  EXPECT_GT(ended_rounds, 0);
  EXPECT_LT(ended_rounds, ROUNDS);
}

}  // namespace
}  // namespace stand::remote::testing
