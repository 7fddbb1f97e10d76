// The remote desk in a real window over simulated loads, with a real bridge client polling the
// local bridge: commands travel from the bridge through the client's queue to the cards, and
// their results back.

#include "stand/gui/remote_desk.h"

#include <QColor>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <map>
#include <thread>

#include "fakes/fake_bridge.h"
#include "gui/stand_fixture.h"
#include "helpers/test_clock.h"

namespace stand::gui::testing {
namespace {

using ::stand::testing::BridgeAnswer;
using ::stand::testing::FakeBridge;
using support::Json;

// The refusal of `command` as the bridge sent it, validated first as the client does.
std::string refusal_of(MainWindow& window, const Json& command, bool confirmed = false) {
  try {
    // Validation sits inside the try as well, so a command that is malformed and one that the
    // window turns down both come back as text.
    apply_command(window, remote::validate_command(command), confirmed);
    // Empty means the command was applied, so a test can compare the result with one exact refusal
    // text.
    return "";
  } catch (const std::exception& refusal) {
    return refusal.what();
  }
}

// Builds the command as the bridge would send it. Without a value the key is left out rather than
// set to null: command("stop", 1) is {"action": "stop", "position": 1}. Tests compare recorded
// events with this exact shape.
Json command(std::string action, int position, std::optional<double> value = std::nullopt) {
  Json made = {{"action", std::move(action)}, {"position", position}};
  if (value) made["value"] = *value;
  return made;
}

// Fixture that joins a stand window, a remote desk and a client to a fake bridge. A test calls
// open_desk first, with `live` choosing between hardware and simulation, then sends commands with
// remote() and looks at the cards, the desk and the recorder's events. The client and the desk
// share one test clock, so advancing `time` moves both.
class DeskTest : public StandTest {
 public:
  // The window with its desk, the client enrolled.
  void open_desk(const std::vector<bool>& loads, bool live) {
    make_stand(loads, live);
    open_window();
    show_window();
    // The cards must be ready before any command arrives, or a refusal could come from a load
    // still connecting and not from the rule under test.
    ASSERT_TRUE(pump_until([&] { return all_ready(); }));
    recorder = std::make_shared<support::SupportRecorder>(folder / "support");
    // Time is read from the test clock, which moves only when a test advances it, while the
    // sleeper really sleeps 1 ms whatever pause is asked for. The client therefore keeps polling
    // quickly although its clock stands still.
    client = std::make_shared<remote::RemoteClient>(
        recorder,
        remote::RemoteOptions{.endpoint = bridge.origin(),
                              .allow_local = true,
                              .mode = live ? "hardware" : "simulation",
                              .clock = time.clock(),
                              .sleeper = [](auto) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }});
    desk = new RemoteDesk(*window, recorder, client, time.clock());
    client->start();
    // Holding the bridge's code shows that the client has enrolled; tests send commands only after
    // this.
    ASSERT_TRUE(pump_until([&] { return client->code() == FakeBridge::CODE; }));
  }

  // Sends `sent` from the bridge and waits for its result there.
  Json remote(const Json& sent) {
    // Ids count up from 1 in each test, so the first command sent through here has id 1, which
    // LiveStopPassesAtOnce relies on.
    const Json id = ++_sent;
    bridge.send_commands(Json::array({{{"id", id}, {"command", sent}, {"ttl", 10}}}));
    return result_of(id);
  }

  // Waits for the result of the command `id` at the bridge.
  Json result_of(const Json& id) {
    Json result;
    // The desk takes commands on a timer in this thread, so the wait has to keep the event loop
    // turning; a plain blocking wait would leave the command unhandled.
    const bool answered = pump_until([&] {
      for (const Json& each : bridge.results())
        if (each["id"] == id) result = each;
      return !result.is_null();
    });
    // ASSERT_TRUE cannot be used in a function that returns a value. On a timeout the test is
    // marked failed and the caller gets a null Json.
    EXPECT_TRUE(answered) << id.dump();
    return result;
  }

  // Reads a fresh snapshot on each call and keeps the recorder's order, so an earlier result does
  // not grow when more events are recorded.
  std::vector<Json> events(std::string_view kind) {
    std::vector<Json> found;
    for (const Json& event : recorder->remote_snapshot().events)
      if (event["kind"] == kind) found.push_back(event);
    return found;
  }

  // The window is on screen: the bar, its text and its buttons are seen.
  bool question_shown() const { return desk->question_bar->isVisible() && desk->allow->isVisible(); }

  void start_locally(int number) {
    // on_start returns the reason for a refusal, and an empty string when the start was accepted.
    ASSERT_EQ(card(number).on_start(), "");
    ASSERT_TRUE(pump_until([&] { return running(number); }));
  }

  // Order matters: the desk belongs to the window, so it is closed before the base class tears the
  // stand down, and the client's end is awaited last. The null checks cover a test whose open_desk
  // failed before creating them.
  void TearDown() override {
    bridge.release();
    if (desk) desk->close();
    StandTest::TearDown();
    if (client) {
      EXPECT_TRUE(pump_until([&] { return !client->running(); }));
    }
  }

  ::stand::testing::TestClock time;
  FakeBridge bridge;
  std::shared_ptr<support::SupportRecorder> recorder;
  std::shared_ptr<remote::RemoteClient> client;
  RemoteDesk* desk = nullptr;  // owned by the window

 private:
  int _sent = 0;
};

// Held as Json so that it compares directly with the message fields of results and events.
const Json PASSED = std::string(COMMAND_PASSED);

TEST(RemoteDescription, CommandsAsTheOperatorReadsThem) {
  // The last rows pin the number format: 3.0 is written as 3, and 12.345678 is cut to six
  // significant digits, 12.3457.
  const std::pair<Json, const char*> rows[] = {
      {command("start", 1), "запустити розряд на позиції 1"},
      {command("stop", 12), "зупинити розряд на позиції 12"},
      {command("current", 1, 2.5), "встановити струм 2.5 А на позиції 1"},
      {command("cutoff", 2, 3.0), "встановити поріг напруги 3 В на позиції 2"},
      {command("expected", 1, 0.05), "встановити очікувану ємність 0.05 Аг на позиції 1"},
      {command("expected", 1, 12.345678), "встановити очікувану ємність 12.3457 Аг на позиції 1"},
  };
  for (const auto& [sent, description] : rows) EXPECT_EQ(describe(remote::validate_command(sent)), description);
}

TEST_F(DeskTest, DeskShowsStatusAndCodeAndAddsItsRowsHidingTheQuestion) {
  open_desk({true}, true);
  // The label follows the client on the desk's timer, so the code can appear there a little later
  // than in the client itself.
  ASSERT_TRUE(pump_until([&] { return desk->label->text().contains(QStringLiteral(" · Код: ")); }));
  EXPECT_EQ(desk->label->text().toStdString(), std::string("Очікую підключення за кодом · Код: ") + FakeBridge::CODE);
  EXPECT_EQ(desk->label->accessibleName(), QStringLiteral("Стан віддаленої підтримки"));
  EXPECT_EQ(desk->disconnect->text(), QStringLiteral("Вимкнути доступ"));
  EXPECT_FALSE(question_shown());
  EXPECT_EQ(runtime->remote_pending(), "");
  EXPECT_EQ(desk->timer->interval(), 100);
}

TEST_F(DeskTest, LiveStopPassesAtOnce) {
  open_desk({true, true}, true);
  start_locally(1);
  // The whole object is compared, so an extra or missing field in the result fails the test too.
  EXPECT_EQ(remote(command("stop", 1)), Json({{"id", 1}, {"ok", true}, {"message", PASSED}}));
  EXPECT_FALSE(question_shown());
  // The result only says that the stop was taken; the run itself ends later, hence the separate
  // wait.
  ASSERT_TRUE(pump_until([&] { return settled(1); }));
  EXPECT_EQ(session(1)->state(), State::STOPPED);
  const auto recorded = events("remote_command");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["command"], command("stop", 1));
  EXPECT_EQ(recorded[0]["applied"], true);
}

TEST_F(DeskTest, LiveStartBecomesTheOperatorsQuestionAndOthersWaitButStop) {
  open_desk({true, true}, true);
  start_locally(2);
  // The bridge is answered at once with ok false and is not kept waiting for the operator. The
  // refusal text carries the description of what was asked.
  const Json refused = remote(command("start", 1));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["message"], "дію на приладах підтверджує оператор біля стенда: запустити розряд на позиції 1");
  EXPECT_TRUE(question_shown());
  EXPECT_EQ(desk->pending(), remote::validate_command(command("start", 1)));
  EXPECT_EQ(desk->question->text().toStdString(),
            "Віддалена допомога просить запустити розряд на позиції 1. Дозволити?");
  EXPECT_EQ(runtime->remote_pending(), "запустити розряд на позиції 1");
  EXPECT_EQ(runtime->snapshot()["remote_pending"], "запустити розряд на позиції 1");
  EXPECT_EQ(events("remote_command_requested").at(0)["reason"], "дію на приладах підтверджує оператор біля стенда");
  // While the question is open nothing has been started on the load.
  EXPECT_EQ(session(1), nullptr);

  // The text names the command now being turned down, not the one the operator is looking at. The
  // open question stays as it was.
  EXPECT_EQ(remote(command("current", 2, 2))["message"],
            "попередній запит ще чекає на оператора: встановити струм 2 А на позиції 2");
  // The engineer can always stop, question or not.
  EXPECT_EQ(remote(command("stop", 2))["ok"], true);
  ASSERT_TRUE(pump_until([&] { return settled(2); }));
  EXPECT_EQ(runtime->remote_pending(), "запустити розряд на позиції 1");
  // The turned-down current change left no request event; only the start did.
  EXPECT_EQ(events("remote_command_requested").size(), 1u);

  desk->allow->click();
  ASSERT_TRUE(pump_until([&] { return running(1); }));
  EXPECT_FALSE(question_shown());
  EXPECT_FALSE(desk->pending());
  EXPECT_EQ(runtime->remote_pending(), "");
  EXPECT_EQ(desk->question->text(), QString());
  const auto allowed = events("remote_command_allowed");
  // Allowing applies the stored command and records its outcome, so the event has both the
  // original command and the success message.
  ASSERT_EQ(allowed.size(), 1u);
  EXPECT_EQ(allowed[0]["command"], command("start", 1));
  EXPECT_EQ(allowed[0]["message"], PASSED);
}

// A question waits for the operator: it stands above everything else, in a colour nothing else
// has, with the time left to answer.
TEST_F(DeskTest, QuestionIsAColouredBarAtTheTopCountingDown) {
  open_desk({true}, true);
  ASSERT_FALSE(question_shown());
  remote(command("start", 1));
  ASSERT_TRUE(pump_until([&] { return question_shown(); }));

  // Both edges are mapped into window coordinates, where y grows downwards, so a bar bottom that
  // is less than or equal to another widget's top means the bar lies above it.
  const int bar_bottom = desk->question_bar->mapTo(window.get(), QPoint(0, desk->question_bar->height())).y();
  EXPECT_LE(bar_bottom, window->operator_->mapTo(window.get(), QPoint(0, 0)).y());  // above the top row
  EXPECT_LE(bar_bottom, card(1).mapTo(window.get(), QPoint(0, 0)).y());
  // the bridge's status stays at the bottom, below the cards
  EXPECT_GT(desk->label->mapTo(window.get(), QPoint(0, 0)).y(), card(1).mapTo(window.get(), QPoint(0, 0)).y());

  // Most of the bar is its own amber, which no other part of the window is.
  const QImage image = desk->question_bar->grab().toImage();
  // Counts how many pixels have each colour. The most frequent one must be the background, since
  // text and buttons cover less of the bar.
  std::map<QRgb, int> colours;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) ++colours[image.pixel(x, y)];
  const auto most = std::ranges::max_element(colours, {}, &std::pair<const QRgb, int>::second);
  EXPECT_EQ(QColor(most->first).name(), QStringLiteral("#fef3c7"));

  // The test clock has not moved since the question opened, so the full time is shown exactly.
  // After 61 of the 180 seconds, 119 are left, which reads 1:59.
  EXPECT_EQ(desk->countdown->text(), QStringLiteral("лишилось 3:00"));
  time.advance(std::chrono::seconds(61));
  ASSERT_TRUE(pump_until([&] { return desk->countdown->text() == QStringLiteral("лишилось 1:59"); }))
      << desk->countdown->text().toStdString();
  desk->deny->click();
  EXPECT_FALSE(question_shown());
  EXPECT_EQ(desk->countdown->text(), QString());
}

TEST_F(DeskTest, AllowingWhatCanNoLongerBeDoneRecordsTheFailure) {
  open_desk({true}, true);
  remote(command("start", 1));
  ASSERT_TRUE(question_shown());
  // The operator starts the same position by hand while the question is open, so the start button
  // is already disabled when the request is allowed.
  start_locally(1);
  desk->allow->click();
  EXPECT_FALSE(question_shown());
  // The command is tried against the card as it is now, not as it was when asked. The question
  // closes either way, and the refusal is kept in the event.
  const auto failed = events("remote_command_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["message"], "button is disabled");
}

TEST_F(DeskTest, DenyingClosesTheQuestionAndDoesNothing) {
  open_desk({true}, true);
  remote(command("cutoff", 1, 3.1));
  desk->deny->click();
  EXPECT_FALSE(question_shown());
  EXPECT_EQ(runtime->remote_pending(), "");
  // Works because 3.1 is not the value the card opens with; choose another number if that default
  // changes.
  EXPECT_NE(card(1).cutoff->value(), 3.1);
  const auto denied = events("remote_command_denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0]["message"], "оператор відхилив запит");
  EXPECT_EQ(denied[0]["command"], command("cutoff", 1, 3.1));
  desk->allow->click();  // nothing is open any more
  EXPECT_TRUE(events("remote_command_allowed").empty());
}

TEST_F(DeskTest, UnansweredQuestionExpiresAfterThreeMinutes) {
  open_desk({true}, true);
  remote(command("start", 1));
  // The limit itself still counts as in time: at exactly CONFIRM_SECONDS the question stays, and
  // one millisecond more ends it. update() is called directly so that the boundary is really
  // evaluated before the check.
  time.advance(remote::CONFIRM_SECONDS);
  desk->update();
  EXPECT_TRUE(question_shown());
  time.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(pump_until([&] { return !question_shown(); }));
  const auto expired = events("remote_command_expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0]["message"], "час на підтвердження вийшов");
  EXPECT_EQ(expired[0]["command"], command("start", 1));
  EXPECT_EQ(runtime->remote_pending(), "");
  EXPECT_EQ(session(1), nullptr);
}

TEST_F(DeskTest, SimulatedStandTakesEveryCommandAtOnce) {
  open_desk({true}, false);
  EXPECT_EQ(remote(command("current", 1, 2.5))["message"], PASSED);
  EXPECT_EQ(remote(command("cutoff", 1, 3.05))["message"], PASSED);
  EXPECT_EQ(remote(command("expected", 1, 1.234))["message"], PASSED);
  EXPECT_DOUBLE_EQ(card(1).current->value(), 2.5);
  EXPECT_DOUBLE_EQ(card(1).cutoff->value(), 3.05);
  // 1.234 becomes 1.23, yet the command still reports success.
  EXPECT_DOUBLE_EQ(card(1).expected->value(), 1.23);  // the spin box keeps two decimals
  EXPECT_EQ(remote(command("start", 1))["message"], PASSED);
  ASSERT_TRUE(pump_until([&] { return running(1); }));
  // The remote start takes its plan from the card, so the current set remotely a moment earlier is
  // the one used.
  EXPECT_DOUBLE_EQ(session(1)->plan.current_a, 2.5);
  EXPECT_FALSE(question_shown());
  EXPECT_TRUE(dialogs->shown.empty());
}

TEST_F(DeskTest, CommandsTheCardCannotTakeAreRefused) {
  open_desk({true}, false);
  EXPECT_EQ(remote(command("stop", 1))["message"], "button is disabled");  // idle and off
  start_locally(1);
  EXPECT_EQ(remote(command("start", 1))["message"], "button is disabled");
  EXPECT_EQ(remote(command("current", 1, 3))["message"], "settings are locked while running");
  EXPECT_EQ(remote(command("expected", 1, 3))["message"], "settings are locked while running");
  EXPECT_EQ(remote(command("stop", 2))["message"], "window is unavailable");  // no card for it
  // Checked directly with refusal_of, because validation rejects an unknown action before the
  // window is involved.
  EXPECT_EQ(refusal_of(*window, command("reboot", 1)), "unsupported action");
  EXPECT_FALSE(question_shown());
}

TEST_F(DeskTest, StartTheCardRefusesIsAFailureWithoutABox) {
  open_desk({true}, false);
  // Without an operator's name the card refuses to start. The reason must travel back in the
  // result instead of opening a box at the stand.
  window->operator_->clear();
  const Json result = remote(command("start", 1));
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["message"], "Спершу вкажіть, хто працює");
  EXPECT_TRUE(dialogs->shown.empty());
  EXPECT_EQ(session(1), nullptr);
}

TEST_F(DeskTest, ClosingWindowTakesNoCommands) {
  open_desk({true}, false);
  start_locally(1);
  std::string while_asked;
  // Runs while the close question is on screen. The command is passed as confirmed, so the need
  // for confirmation cannot be what stops it; the closing window is.
  dialogs->while_asking = [&] { while_asked = refusal_of(*window, command("current", 1, 1), true); };
  // The operator declines to close, so the window goes back to normal work.
  dialogs->answers = {false};
  window->close();
  EXPECT_EQ(while_asked, "window is unavailable");
  EXPECT_FALSE(window->closing());
  // The refusal now comes from the card, whose load is still running, which shows that commands
  // reach the cards again.
  EXPECT_EQ(refusal_of(*window, command("start", 1), true), "button is disabled");  // the window took it again

  // Cleared so that the second close does not run the callback again.
  dialogs->while_asking = nullptr;
  sims[0]->broken = true;  // the load never confirms its OFF, so the close protocol keeps running
  dialogs->answers = {true};
  window->close();
  ASSERT_TRUE(window->closing_at());
  EXPECT_EQ(refusal_of(*window, command("stop", 1)), "window is unavailable");
}

TEST_F(DeskTest, SwitchingAccessOffStopsTheCommands) {
  open_desk({true}, false);
  desk->disconnect->click();
  ASSERT_TRUE(pump_until([&] { return desk->label->text() == QStringLiteral("Доступ вимкнено"); }));
  // Sent only after access is off, so neither an effect on the card nor any result at the bridge
  // may follow.
  bridge.send_commands(Json::array({{{"id", "after"}, {"command", command("current", 1, 4)}, {"ttl", 10}}}));
  ASSERT_TRUE(pump_until([&] { return !client->running(); }));
  // Calling update() by hand gives the desk several chances to handle anything left in the queue,
  // without depending on when its timer fires.
  for (int tick = 0; tick < 3; ++tick) desk->update();
  EXPECT_NE(card(1).current->value(), 4.0);
  EXPECT_TRUE(bridge.results().empty());
}

// The desk's timer must never open a box: while one is open no command is handled, not even the
// engineer's stop, and what waits in the client's queue expires.
TEST_F(DeskTest, RemoteStartThatCannotSaveTheConfigurationOpensNoBoxAndTheStopAfterItPasses) {
  open_desk({true}, false);
  // Saving the settings will now fail during the start. That must not stop the run, and it is
  // reported in the status line instead of a box.
  block_configuration();
  // Both commands go out together, so the stop is waiting right behind the start; a box opened by
  // the start would hold it up.
  bridge.send_commands(Json::array({{{"id", "start"}, {"command", command("start", 1)}, {"ttl", 10}},
                                    {{"id", "stop"}, {"command", command("stop", 1)}, {"ttl", 10}}}));
  EXPECT_EQ(result_of("start"), Json({{"id", "start"}, {"ok", true}, {"message", PASSED}}));
  EXPECT_EQ(result_of("stop"), Json({{"id", "stop"}, {"ok", true}, {"message", PASSED}}));
  EXPECT_TRUE(dialogs->shown.empty());
  // Only the part up to the colon is fixed; the reason that follows is left open.
  EXPECT_THAT(
      window->status_line->text().toStdString(),
      ::testing::StartsWith(fmt::format("Не вдалося зберегти налаштування у файл {}: ", config->path().string())));
  EXPECT_TRUE(window->status_line->isVisible());
  ASSERT_TRUE(pump_until([&] { return settled(1); }));
  EXPECT_EQ(session(1)->state(), State::STOPPED);
}

TEST_F(DeskTest, SwitchingAccessOffDeniesTheOpenQuestionAndNothingQueuedActsAfterIt) {
  // Position 2 is running so that the queued stop would have a visible effect if it were handled.
  open_desk({true, true}, true);
  start_locally(2);
  remote(command("start", 1));
  ASSERT_TRUE(question_shown());
  desk->timer->stop();  // what the bridge sends now stays in the client's queue
  const int polls = bridge.count("/api/device/poll");
  bridge.send_commands(Json::array({{{"id", "queued"}, {"command", command("stop", 2)}, {"ttl", 10}}}));
  // The poll after the one that carried the command: the client has taken it in.
  ASSERT_TRUE(pump_until([&] { return bridge.count("/api/device/poll") >= polls + 2; }));

  // The timer is stopped, so the checks below show that the click itself closes the question and
  // records the denial, with no tick needed.
  desk->disconnect->click();
  EXPECT_FALSE(question_shown());
  EXPECT_FALSE(desk->pending());
  EXPECT_EQ(runtime->remote_pending(), "");
  const auto denied = events("remote_command_denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0]["command"], command("start", 1));
  EXPECT_EQ(denied[0]["message"], "оператор вимкнув доступ");

  desk->allow->click();
  // With the timer running again the desk could reach the queued stop; the load on position 2 must
  // keep running all the same.
  desk->timer->start();
  ASSERT_TRUE(pump_until([&] { return desk->label->text() == QStringLiteral("Доступ вимкнено"); }));
  for (int tick = 0; tick < 3; ++tick) desk->update();
  EXPECT_EQ(session(1), nullptr);
  EXPECT_TRUE(running(2));
  EXPECT_TRUE(events("remote_command_allowed").empty());
  EXPECT_EQ(events("remote_command").size(), 1u);  // the start that asked, nothing since
}

TEST_F(DeskTest, CloseStopsTheTimerAndTheClient) {
  open_desk({true}, true);
  remote(command("start", 1));
  // TearDown closes the desk a second time, so close() has to bear being called twice.
  desk->close();
  EXPECT_FALSE(desk->timer->isActive());
  // The status changes at once, while the client's thread may still be finishing; TearDown waits
  // for that.
  EXPECT_EQ(client->status(), "Доступ вимкнено");
  EXPECT_TRUE(question_shown());  // unanswered, as it was
}

}  // namespace
}  // namespace stand::gui::testing
