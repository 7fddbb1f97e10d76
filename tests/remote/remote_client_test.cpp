// The bridge client against the local bridge: enrolment, polls, failures and their back-off,
// and the bookkeeping that runs every command at most once.

#include <fmt/format.h>

#include <atomic>
#include <string>

#include "helpers/file_text.h"
#include "remote/remote_fixture.h"
#include "stand/util/json_read.h"
#include "stand/util/logging.h"
#include "stand/util/text.h"

namespace stand::remote::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The two ways to end differ by code: RESPONSE for a reply that can't be accepted as a whole,
// CLIENT for a bad command inside a good reply or a report that can't be made small enough.
const std::string RESPONSE_ENDED = "Міст: Сервер повернув неочікувану відповідь (RESPONSE).";
const std::string CLIENT_ENDED = "Міст: Помилка моста; передайте звіт діагностики підтримці (CLIENT).";

// Takes the first request of each kind from the bridge's record. The enrolment must carry no
// authorization, since the token only comes with its reply; the polls after it must carry that
// token.
TEST_F(RemoteTest, EnrolsShowsTheCodeAndPollsWithTheTokenOnly) {
  start();
  ASSERT_TRUE(waiting_for_engineer());
  EXPECT_EQ(client->code(), FakeBridge::CODE);
  ASSERT_TRUE(polls_pass());

  const auto enrol = bridge.requests_to(ENROL).at(0);
  EXPECT_EQ(enrol.authorization, "");
  EXPECT_EQ(enrol.content_type, "application/json");
  EXPECT_EQ(enrol.user_agent, user_agent());
  EXPECT_THAT(enrol.user_agent, StartsWith("Orvalda/"));
  // Comparing the whole body also proves that nothing else about the stand is sent before the
  // engineer is let in.
  EXPECT_EQ(enrol.json(), Json({{"version", 1}, {"mode", "hardware"}}));

  const auto poll = bridge.requests_to(POLL).at(0);
  EXPECT_EQ(poll.authorization, std::string("Bearer ") + FakeBridge::TOKEN);
  EXPECT_EQ(poll.user_agent, user_agent());
  const Json body = poll.json();
  std::vector<std::string> members;
  // The names are collected in the order they were sent, which isn't alphabetical, so Json must
  // keep the order of insertion for this check to hold.
  for (const auto& member : body.items()) members.push_back(member.key());
  EXPECT_THAT(members, ElementsAre("session", "state", "events", "image", "results"));
  EXPECT_EQ(body["session"], FakeBridge::SESSION);
  EXPECT_EQ(body["state"]["monitor_running"], true);
  EXPECT_EQ(body["image"], "");

  const auto enrolled = events("remote_enrolled");
  ASSERT_EQ(enrolled.size(), 1u);
  EXPECT_EQ(enrolled[0]["attempts"], 1);
  EXPECT_EQ(enrolled[0]["mode"], "hardware");
  // The token goes nowhere but into the header.
  EXPECT_THAT(recorder->remote_snapshot().events.dump(), ::testing::Not(HasSubstr(FakeBridge::TOKEN)));
}

// Losing the engineer brings the waiting status back but not the code: one pairing uses it up for
// the rest of the session.
TEST_F(RemoteTest, PairingClearsTheCodeForGood) {
  start();
  ASSERT_TRUE(waiting_for_engineer());
  bridge.set_paired(true);
  ASSERT_TRUE(eventually([&] { return client->status() == "Підключено до підтримки"; }));
  EXPECT_EQ(client->code(), "");
  // The client learns of this only from a later poll's reply, hence the wait before the code is
  // checked again.
  bridge.set_paired(false);
  ASSERT_TRUE(waiting_for_engineer());
  EXPECT_EQ(client->code(), "");
}

// The bytes are chosen so that the text shows which alphabet is used: three bytes 0xfb give the
// six-bit values 62, 63, 47 and 59, that is "+/v7". The URL-safe alphabet would give "-_v7".
TEST_F(RemoteTest, ImageGoesAsOneLineOfBase64) {
  recorder->publish({{"status", "running"}}, support::Png(3000, 0xfb));
  start();
  ASSERT_TRUE(waiting_for_engineer());
  ASSERT_TRUE(polls_pass());
  const std::string image = bridge.requests_to(POLL).back().json()["image"];
  // 3000 bytes are 1000 groups of three, each four characters long, with no padding. Line breaks
  // would make the text longer and also fail the alphabet check below.
  EXPECT_EQ(image.size(), 4000u);
  EXPECT_EQ(image.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(image.substr(0, 4), "+/v7");
}

// A malformed enrolment is final, unlike an unavailable bridge: asking again could only open more
// sessions. The rows break one member each: a space in the code, a token of 129 characters, no
// session, a session that isn't text, an empty code, and a slash in the session.
TEST_F(RemoteTest, BadEnrolmentRepliesEndTheClientWithoutRetry) {
  const Json rows[] = {
      {{"session", "s"}, {"code", "K7Q 2"}, {"token", "t"}},
      {{"session", "s"}, {"code", "K7Q2"}, {"token", std::string(129, 't')}},
      {{"code", "K7Q2"}, {"token", "t"}},
      {{"session", 5}, {"code", "K7Q2"}, {"token", "t"}},
      {{"session", "s"}, {"code", ""}, {"token", "t"}},
      {{"session", "s/1"}, {"code", "K7Q2"}, {"token", "t"}},
  };
  for (const Json& reply : rows) {
    SCOPED_TRACE(reply.dump());
    bridge.script(ENROL, BridgeAnswer::json(reply));
    // The bridge goes on counting through all rows, so each row compares with the count before its
    // own start.
    const int enrolments = bridge.count(ENROL);
    start();
    ASSERT_TRUE(ended());
    EXPECT_EQ(client->status(), RESPONSE_ENDED);
    EXPECT_EQ(client->code(), "");
    EXPECT_EQ(bridge.count(ENROL), enrolments + 1);
    EXPECT_EQ(bridge.count(CLOSE), 0);  // no token was taken
  }
}

// The accepted side of the token's bound; the 129 characters refused above are the other side. The
// underscore in the session and the hyphen in the code are allowed as well.
TEST_F(RemoteTest, LongestTokenIsAccepted) {
  const std::string longest(128, 'T');
  bridge.script(ENROL, BridgeAnswer::json({{"session", "s_1"}, {"code", "AB-9"}, {"token", longest}}));
  start();
  ASSERT_TRUE(waiting_for_engineer());
  EXPECT_EQ(client->code(), "AB-9");
  ASSERT_TRUE(eventually([&] { return bridge.count(POLL) > 0; }));
  EXPECT_EQ(bridge.requests_to(POLL).at(0).authorization, "Bearer " + longest);
}

// The pause doubles from 5 s and stops growing at 30 s: 5, 10, 20, then 30 where doubling would
// give 40. Five failures are needed to see the bound hold twice.
TEST_F(RemoteTest, UnavailableBridgeBacksOffThenRecovers) {
  start();
  ASSERT_TRUE(waiting_for_engineer());
  for (int i = 0; i < 5; ++i) bridge.script(POLL, BridgeAnswer::with_status(503));
  // The restored event comes only after a poll succeeds, so by then all five pauses have been
  // recorded.
  ASSERT_TRUE(eventually([&] { return !events("remote_connection_restored").empty(); }));

  std::vector<std::string> statuses;
  std::vector<double> lengths;
  for (const Pause& pause : retries()) {
    statuses.push_back(pause.status);
    lengths.push_back(std::chrono::duration<double>(pause.length).count());
  }
  const std::string head = "Міст: Сервер тимчасово недоступний (HTTP-503). Повтор через ";
  EXPECT_THAT(statuses, ElementsAre(head + "5 с…", head + "10 с…", head + "20 с…", head + "30 с…", head + "30 с…"));
  EXPECT_THAT(lengths, ElementsAre(5, 10, 20, 30, 30));

  const auto errors = events("remote_connection_error");
  ASSERT_EQ(errors.size(), 5u);
  // The time is copied from the event itself because it can't be foreseen; the other members are
  // compared exactly, and an extra one would fail the check.
  EXPECT_EQ(errors[0], Json({{"at", errors[0]["at"]},
                             {"kind", "remote_connection_error"},
                             {"phase", "poll"},
                             {"code", "HTTP-503"},
                             {"error_type", "HttpError"},
                             {"attempt", 1},
                             {"retry_seconds", 5.0}}));
  // The attempts are counted through the whole outage, not afresh for each pause.
  EXPECT_EQ(errors[4]["attempt"], 5);
  EXPECT_EQ(events("remote_connection_restored").at(0)["phase"], "poll");
  EXPECT_TRUE(client->running());
}

// A 403 is taken as a passing obstacle and retried, whereas a 401 ends the client. Here it meets
// the enrolment, so the second attempt is the one that gets the session.
TEST_F(RemoteTest, ForbiddenIsRetriedWithItsOwnMessage) {
  bridge.script(ENROL, BridgeAnswer::with_status(403));
  start();
  ASSERT_TRUE(waiting_for_engineer());
  ASSERT_FALSE(retries().empty());
  EXPECT_EQ(retries()[0].status,
            "Міст: Захист сайту не пропустив програму; потрібна новіша версія (HTTP-403). Повтор через 5 с…");
  ASSERT_TRUE(eventually([&] { return !events("remote_enrolled").empty(); }));  // made after the status
  EXPECT_EQ(events("remote_enrolled").at(0)["attempts"], 2);
}

// The status counts the back-off down, so that the operator sees the client is still at work.
TEST_F(RemoteTest, RetryCountsDownToTheNextAttempt) {
  // Holds the client inside its pause, so that only the test moves the time. It is atomic because
  // the sleeper reads it on the client's side while the test sets it.
  std::atomic<bool> waited = false;
  RemoteOptions with = options();
  with.sleeper = [&](auto) { eventually([&] { return waited.load(); }); };  // held until the test lets go
  bridge.script(ENROL, BridgeAnswer::with_status(503));
  start(std::move(with));
  const std::string head = "Міст: Сервер тимчасово недоступний (HTTP-503).";
  // The first status has to be waited for, since the failed request happens in the background.
  ASSERT_TRUE(eventually([&] { return client->status() == head + " Повтор через 5 с…"; })) << client->status();
  // The steps add up from a pause of 5 s: 4.7 s left shows 5, 4.0 s shows 4, 0.5 s shows 1, and
  // nothing left shows the attempt itself instead of "0 с".
  const std::pair<std::chrono::milliseconds, std::string> steps[] = {
      {300ms, " Повтор через 5 с…"},  // whole seconds, rounded up
      {700ms, " Повтор через 4 с…"},
      {3500ms, " Повтор через 1 с…"},
      {500ms, " Повторна спроба…"},
  };
  for (const auto& [by, expected] : steps) {
    // No waiting is needed here: the client is held in its sleeper, so the status has to be worked
    // out from the clock at the moment it is asked for.
    time.advance(by);
    EXPECT_EQ(client->status(), head + expected);
  }
  waited = true;
  ASSERT_TRUE(waiting_for_engineer());
}

// None of these answers is worth repeating, so one of them is enough to end the client. The bridge
// is told of the end only when a token was received, because without one there is no session to
// close.
TEST_F(RemoteTest, FinalRefusalsEndTheClientAndCloseOnlyWithAToken) {
  struct Row {
    const char* name;
    const char* path;
    BridgeAnswer answer;
    std::string status;
    int close_requests;
  };
  const std::string session_ended = "Міст: Сеанс завершено; запустіть міст повторно (HTTP-401).";
  // Each bad body is wrong in one way only. The oversized one is a valid empty object followed by
  // spaces, "{}" and MAX_BODY - 1 of them, which is one byte over the bound, so nothing but its
  // size can be the reason for refusal.
  const Row rows[] = {
      {"401 on a poll", POLL, BridgeAnswer::with_status(401), session_ended, 1},
      {"401 on the enrolment", ENROL, BridgeAnswer::with_status(401), session_ended, 0},
      {"407", POLL, BridgeAnswer::with_status(407), "Міст: Проксі вимагає авторизацію (HTTP-407).", 1},
      {"302", POLL, BridgeAnswer::redirect(bridge.origin() + ENROL), "Міст: Сервер відхилив підключення (HTTP-302).",
       1},
      {"not JSON", POLL, BridgeAnswer::raw("<html>busy</html>"), RESPONSE_ENDED, 1},
      {"not an object", POLL, BridgeAnswer::raw("[1, 2]"), RESPONSE_ENDED, 1},
      {"not UTF-8", POLL, BridgeAnswer::raw("{\"paired\": \"\xff\"}"), RESPONSE_ENDED, 1},
      {"2000001 bytes", POLL, BridgeAnswer::raw("{}" + std::string(MAX_BODY - 1, ' ')), RESPONSE_ENDED, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int enrolments = bridge.count(ENROL);
    const int closes = bridge.count(CLOSE);
    // Scripted before the start, so that it meets the very first request to that path; a row for a
    // poll still enrols normally first.
    bridge.script(row.path, row.answer);
    start();
    ASSERT_TRUE(ended());
    EXPECT_EQ(client->status(), row.status);
    EXPECT_EQ(bridge.count(CLOSE) - closes, row.close_requests);
    EXPECT_EQ(bridge.count(ENROL), enrolments + 1);  // never enrols again, nor follows a redirect there
    // Zero seconds mark a failure that isn't retried. The last event is taken because those of the
    // earlier rows are still recorded.
    EXPECT_EQ(events("remote_connection_error").back()["retry_seconds"], 0.0);
  }
}

// `levels` arrays, one inside the other.
std::string nested_arrays(int levels) {
  // The text is two bytes a level, so its size grows with the depth and stays far below the body's
  // bound in the tests here.
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

// A deeply nested reply has to be refused as an ordinary bad response; a parser that called itself
// for each level could run out of stack instead. The depth is put in different places because the
// limit must hold for the whole text, not only for the members the client reads.
TEST_F(RemoteTest, RepliesNestedDeeperThanTheLimitEndTheClientAsInvalid) {
  const std::string deep = nested_arrays(120000);  // 240 KB
  struct Row {
    const char* name;
    const char* path;
    std::string reply;
    int close_requests;
  };
  // The enclosing object is a level too: in the last row it and MAX_DEPTH arrays make one level
  // too many.
  const Row rows[] = {
      {"enrolment with a deep session", ENROL, R"({"session": )" + deep + R"(, "code": "K7Q2", "token": "t"})", 0},
      {"command with a deep id", POLL, R"({"commands": [{"id": )" + deep + R"(, "ttl": 5}]})", 1},
      {"reply that is all brackets", POLL, deep, 1},
      {"one level beyond the limit", POLL, R"({"paired": )" + nested_arrays(json_read::MAX_DEPTH) + R"(, "x": 1})", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int closes = bridge.count(CLOSE);
    bridge.script(row.path, BridgeAnswer::raw(row.reply));
    start();
    ASSERT_TRUE(ended());
    EXPECT_EQ(client->status(), RESPONSE_ENDED);
    EXPECT_EQ(bridge.count(CLOSE) - closes, row.close_requests);
    EXPECT_EQ(events("remote_connection_error").back()["error_type"], "InvalidResponse");
  }
}

// The object and MAX_DEPTH - 1 arrays make exactly MAX_DEPTH levels. The value of "paired" needn't
// be a boolean: a filled array counts as paired, which lets the status show that the reply was
// taken.
TEST_F(RemoteTest, ReplyNestedToTheLimitIsTaken) {
  start();
  ASSERT_TRUE(waiting_for_engineer());
  bridge.script(POLL, BridgeAnswer::raw(R"({"paired": )" + nested_arrays(json_read::MAX_DEPTH - 1) + "}"));
  ASSERT_TRUE(eventually([&] { return client->status() == "Підключено до підтримки"; }));
}

TEST_F(RemoteTest, ReplyOfExactlyTheBoundIsTaken) {
  start();
  ASSERT_TRUE(waiting_for_engineer());
  // The object itself is 16 bytes, so the spaces bring the body to MAX_BODY exactly. One byte more
  // is refused, as the table of final refusals shows.
  bridge.script(POLL, BridgeAnswer::raw("{\"paired\": true}" + std::string(MAX_BODY - 16, ' ')));
  ASSERT_TRUE(eventually([&] { return client->status() == "Підключено до підтримки"; }));
}

TEST_F(RemoteTest, HangingBridgeTimesOutAndIsRetried) {
  RemoteOptions quick = options();
  // The bound on reading must be what ends the request, so the total is left far above it. The
  // short values keep the test quick.
  quick.timeouts = {.connect = 1s, .read = 1s, .total = 60s};
  bridge.script(POLL, BridgeAnswer::hanging());
  start(std::move(quick));
  ASSERT_TRUE(eventually([&] { return !events("remote_connection_error").empty(); }));
  // The held request is let go before the recovery is awaited, so that the bridge can answer the
  // next attempts.
  bridge.release();
  EXPECT_EQ(events("remote_connection_error").at(0)["code"], "TIMEOUT");
  ASSERT_TRUE(eventually([&] { return !events("remote_connection_restored").empty(); }));
}

// A command that breaks the protocol ends the session instead of being skipped. The rows hold a
// position out of range, a position that isn't a whole number, a value out of range, no id, an id
// that is an array, and no ttl at all.
TEST_F(RemoteTest, InvalidCommandsEndTheClient) {
  const Json rows[] = {
      entry("c1", {{"action", "stop"}, {"position", 25}}),
      entry("c2", {{"action", "stop"}, {"position", 1.0}}),
      entry("c3", {{"action", "current"}, {"position", 1}, {"value", 25}}),
      {{"command", stop_command()}, {"ttl", 5}},
      entry(Json::array({1}), stop_command()),
      Json({{"id", "c5"}, {"command", stop_command()}}),
  };
  for (const Json& bad : rows) {
    SCOPED_TRACE(bad.dump());
    const int closes = bridge.count(CLOSE);
    start();
    ASSERT_TRUE(waiting_for_engineer());
    // The good command stands first on purpose: it must not reach the desk either when a later
    // entry of the same reply is bad.
    bridge.send_commands(Json::array({entry("ok", stop_command(2)), bad}));
    ASSERT_TRUE(ended());
    EXPECT_EQ(client->status(), CLIENT_ENDED);
    EXPECT_EQ(bridge.count(CLOSE), closes + 1);
    EXPECT_EQ(drain().size(), 0u);  // the client has ended: nothing more reaches the desk
  }
}

// A ttl must be above 0 and at most 10 seconds; 0, 11, -1 and "nan" drop the entry without a
// result. Numbers written as text are read too, even with spaces around them, so " 2.5 " passes.
TEST_F(RemoteTest, CommandsLiveUpToTenSecondsFromTheirPoll) {
  start();
  ASSERT_TRUE(waiting_for_engineer());
  bridge.send_commands(Json::array({entry("zero", stop_command(), 0), entry("eleven", stop_command(), 11),
                                    entry("negative", stop_command(), -1), entry("nan", stop_command(), "nan"),
                                    entry("ten", stop_command(), 10), entry("text", stop_command(), " 2.5 ")}));
  // Commands come only with the reply to a poll, so polls have to pass between sending and
  // draining; a drain right after sending could find nothing.
  ASSERT_TRUE(polls_pass());
  std::vector<Json> ids;
  for (const auto& queued : drain()) ids.push_back(queued.id);
  EXPECT_THAT(ids, ElementsAre("ten", "text"));

  // Skipped entries are not remembered: the bridge may send them again.
  bridge.send_commands(Json::array({entry("zero", stop_command(), 1)}));
  ASSERT_TRUE(polls_pass());
  ASSERT_EQ(drain().size(), 1u);
}

// A ttl that is present but unreadable costs only its own entry, while a missing one ends the
// client. "+8" counts as unreadable although "8" is fine.
TEST_F(RemoteTest, AnEntryWhoseTtlCannotBeReadIsSkippedAndTheNextStillRuns) {
  start();
  ASSERT_TRUE(waiting_for_engineer());
  bridge.send_commands(Json::array({entry("plus", stop_command(), "+8"), entry("word", stop_command(), "soon"),
                                    entry("null", stop_command(), nullptr), entry("next", stop_command(2), "8")}));
  ASSERT_TRUE(polls_pass());
  auto queued = drain();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].id, "next");
  // The result isn't sent at once: it travels in the body of a later poll, so it has to be waited
  // for.
  client->complete(queued[0].id, true, "done");
  ASSERT_TRUE(eventually([&] { return !bridge.results().empty(); }));
  EXPECT_EQ(bridge.results().at(0), Json({{"id", "next"}, {"ok", true}, {"message", "done"}}));

  // Not remembered: sent again with a ttl that reads, it runs.
  bridge.send_commands(Json::array({entry("plus", stop_command(), 8)}));
  ASSERT_TRUE(polls_pass());
  queued = drain();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].id, "plus");
}

// The time to live runs from the moment the poll was sent, so a slow reply uses it up: with 6 s on
// the way, a ttl of 5 is over on arrival. Such a command is dropped without a result, and its id
// stays free for another delivery.
TEST_F(RemoteTest, CommandExpiredWhileTheReplyCameIsSkipped) {
  start();
  ASSERT_TRUE(waiting_for_engineer());
  // Set before the command is sent; otherwise a poll in between could deliver it without the
  // delay.
  bridge.on_poll([this] { time.advance(6s); });
  bridge.send_commands(Json::array({entry("late", stop_command(), 5)}));
  ASSERT_TRUE(polls_pass());
  EXPECT_EQ(drain().size(), 0u);
  EXPECT_TRUE(bridge.results().empty());

  bridge.on_poll({});
  bridge.send_commands(Json::array({entry("late", stop_command(), 5)}));
  ASSERT_TRUE(polls_pass());
  EXPECT_EQ(drain().size(), 1u);
}

// Once queued, a command is owed an answer, so expiry here sends a refusal, unlike expiry on the
// way. The check is made when the desk asks for the next command.
TEST_F(RemoteTest, CommandExpiredBeforeTheDeskAsksIsAnswered) {
  start();
  ASSERT_TRUE(waiting_for_engineer());
  bridge.send_commands(Json::array({entry(7, stop_command(), 1)}));
  ASSERT_TRUE(polls_pass());
  time.advance(2s);
  EXPECT_FALSE(client->next_command());
  ASSERT_TRUE(eventually([&] { return !bridge.results().empty(); }));
  // The id comes back as the number it was, not as text, so that the bridge can match it.
  EXPECT_EQ(bridge.results().at(0), Json({{"id", 7}, {"ok", false}, {"message", "command expired"}}));
}

// The same id comes twice in one reply, again while it waits, and again after it was carried out.
// Running it a second time would repeat an action on the stand, so an id is remembered even after
// its result was given.
TEST_F(RemoteTest, RepeatedDeliveriesAreQueuedOnce) {
  start();
  ASSERT_TRUE(waiting_for_engineer());
  bridge.send_commands(Json::array({entry("a", stop_command()), entry("a", stop_command())}));
  ASSERT_TRUE(polls_pass());
  bridge.send_commands(Json::array({entry("a", stop_command())}));  // while still queued
  ASSERT_TRUE(polls_pass());
  auto queued = drain();
  ASSERT_EQ(queued.size(), 1u);
  client->complete(queued[0].id, true, "done");

  // The new id shows that this reply was really worked through and only the repeated one left out.
  bridge.send_commands(Json::array({entry("a", stop_command()), entry("b", stop_command())}));  // after it ran
  ASSERT_TRUE(polls_pass());
  queued = drain();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].id, "b");
  ASSERT_TRUE(eventually([&] { return !bridge.results().empty(); }));
  EXPECT_EQ(bridge.results().at(0), Json({{"id", "a"}, {"ok", true}, {"message", "done"}}));
}

// The first eight are kept in the order sent, and 8 and 9 are left out. Leaving out isn't
// refusing: no id is remembered and no result is owed, so the bridge may send the command again
// once the desk has emptied the queue.
TEST_F(RemoteTest, OneReplyQueuesEightAndAFullQueueSkipsWithoutEnding) {
  start();
  ASSERT_TRUE(waiting_for_engineer());
  Json ten = Json::array();
  for (int id = 0; id < 10; ++id) ten.push_back(entry(id, stop_command()));
  bridge.send_commands(ten);
  ASSERT_TRUE(polls_pass());
  bridge.send_commands(Json::array({entry("ninth", stop_command())}));  // no room
  ASSERT_TRUE(polls_pass());
  EXPECT_TRUE(client->running());

  std::vector<Json> ids;
  for (const auto& queued : drain()) ids.push_back(queued.id);
  EXPECT_THAT(ids, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));
  bridge.send_commands(Json::array({entry("ninth", stop_command())}));  // sent again, now there is room
  ASSERT_TRUE(polls_pass());
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(RemoteTest, ResultMessagesAreCutToThreeHundredCharacters) {
  start();
  ASSERT_TRUE(waiting_for_engineer());
  std::string long_message;
  for (int i = 0; i < 500; ++i) long_message += "ж";
  // This id was never delivered: a result is passed on without a check that its command was
  // queued.
  client->complete("x", false, long_message);
  ASSERT_TRUE(eventually([&] { return !bridge.results().empty(); }));
  const std::string sent = bridge.results().at(0)["message"];
  EXPECT_EQ(sent, strings::first_characters(long_message, 300));
  EXPECT_EQ(sent.size(), 600u);  // two bytes a letter: characters were counted, not bytes
}

// The operator must see access go off at once, even while a request hangs. The status, the code
// and the queue therefore change inside close(), but the farewell to the bridge has to wait for
// the request under way.
TEST_F(RemoteTest, CloseSwitchesOffAtOnceAndTellsTheBridgeAfterTheRequest) {
  start();
  ASSERT_TRUE(waiting_for_engineer());
  bridge.script(POLL, BridgeAnswer::hanging());
  const int polls = bridge.count(POLL);
  ASSERT_TRUE(eventually([&] { return bridge.count(POLL) > polls; }));
  client->close();
  EXPECT_EQ(client->status(), "Доступ вимкнено");
  EXPECT_EQ(client->code(), "");
  // The poll is still held by the bridge, so the client is running and hasn't been able to say
  // goodbye.
  EXPECT_EQ(bridge.count(CLOSE), 0);
  EXPECT_TRUE(client->running());

  bridge.release();
  ASSERT_TRUE(ended());
  EXPECT_EQ(bridge.requests_to(CLOSE).at(0).json(), Json({{"session", FakeBridge::SESSION}}));
  EXPECT_EQ(client->status(), "Доступ вимкнено");
  EXPECT_FALSE(client->next_command());
  // Closing on purpose isn't a failure, so the interrupted poll leaves no error behind.
  EXPECT_TRUE(events("remote_connection_error").empty());
}

// The body's bound is the product's divided by ten, and every size below with it: the same
// trimming over a tenth of the bytes.
constexpr std::size_t SMALL_BODY = MAX_BODY / 10;
// A body of 200000 bytes makes a note 1000 bytes long, so about 200 notes fill a report. The sizes
// below are counted in notes.
constexpr std::size_t NOTE = SMALL_BODY / 200;  // below the 12000 characters redaction keeps of a text

RemoteOptions with_small_body(RemoteOptions options) {
  options.max_body = SMALL_BODY;
  return options;
}

// Trimming goes from the least needed to the most: first the image, then events from the oldest
// on, and never the state.
TEST_F(RemoteTest, OversizedReportDropsTheImageThenTheOldestEvents) {
  Json big_state = {{"status", "running"}};
  for (int i = 0; i < 85; ++i) big_state[fmt::format("note{}", i)] = std::string(NOTE, 'n');
  // The image of 90000 bytes becomes 120000 in base64, and with 85000 of notes that is over
  // 200000. Without the image the rest fits, so this first report must keep its events.
  recorder->publish(big_state, support::Png(SMALL_BODY * 9 / 20, 0x42));
  start(with_small_body(options()));
  ASSERT_TRUE(waiting_for_engineer());
  ASSERT_TRUE(polls_pass());
  const auto first = bridge.requests_to(POLL).back();
  EXPECT_LE(first.body.size(), SMALL_BODY);
  EXPECT_EQ(first.json()["image"], "");
  const std::size_t events_first = first.json()["events"].size();
  EXPECT_GT(events_first, 0u);

  for (int i = 0; i < 40; ++i)
    recorder->event("log", Json{{"message", fmt::format("{:05d}", i) + std::string(NOTE * 9 / 10, 'e')}});
  // With 190 notes the state alone takes over 190000 bytes. Less than 10000 is left, room for only
  // a few events of about 900 characters.
  for (int i = 85; i < 190; ++i) big_state[fmt::format("note{}", i)] = std::string(NOTE, 'n');
  recorder->publish(big_state);
  ASSERT_TRUE(polls_pass());
  const auto later = bridge.requests_to(POLL).back();
  EXPECT_LE(later.body.size(), SMALL_BODY);
  const Json sent_events = later.json()["events"];
  ASSERT_FALSE(sent_events.empty());
  EXPECT_LT(sent_events.size(), 32u);
  std::vector<std::string> sent_logs;
  for (const Json& event : sent_events)
    if (event["kind"] == "log") sent_logs.push_back(event["message"].get<std::string>().substr(0, 5));
  ASSERT_FALSE(sent_logs.empty());
  EXPECT_EQ(sent_logs.back(), "00039");  // the newest stay, the oldest went
  EXPECT_LT(sent_logs.size(), 32u);
  EXPECT_TRUE(client->running());
}

// 210 notes are 210000 bytes, so even the bare state is over the bound. The client finds this out
// before sending, which is why the bridge sees no poll at all.
TEST_F(RemoteTest, ReportTooLargeEvenWithoutImageAndEventsEndsTheClient) {
  Json huge_state = {{"status", "running"}};
  for (int i = 0; i < 210; ++i) huge_state[fmt::format("note{}", i)] = std::string(NOTE, 'n');
  recorder->publish(huge_state);
  start(with_small_body(options()));
  ASSERT_TRUE(ended());
  EXPECT_EQ(client->status(), CLIENT_ENDED);
  EXPECT_EQ(bridge.count(POLL), 0);
}

// The client's own lines in the program's log file as start-up opens it (with --debug): its
// states, a failed attempt, a command applied and one refused; never the token, the pairing
// code, the bridge's address or an authorization header.
class RemoteLogTest : public RemoteTest {
 protected:
  void SetUp() override { logging::start_program_log(dir / "logs", spdlog::level::debug); }
  void TearDown() override {
    // The base goes down while the log is still open, so that lines written meanwhile have
    // somewhere to go.
    RemoteTest::TearDown();
    logging::stop_program_log();
    // The level is shared by the whole process; left at debug, it would carry over into the tests
    // that follow.
    logging::set_level(spdlog::level::info);
  }

  // The result the bridge got for `id`, waiting for it.
  bool bridge_has_result(int id) {
    return eventually([&] {
      for (const auto& result : bridge.results())
        if (result["id"] == id) return true;
      return false;
    });
  }
};

// One run goes through the events in the order a log would hold them: a failed poll, recovery, a
// command done, a command expired, pairing and switching off.
TEST_F(RemoteLogTest, StatesFailuresAndCommandsAreLoggedWithoutSecrets) {
  bridge.script(POLL, BridgeAnswer::with_status(503));
  start();
  ASSERT_TRUE(eventually([&] { return !events("remote_connection_restored").empty(); }));
  bridge.send_commands(Json::array({entry(1, stop_command(1)), entry(2, stop_command(2))}));
  std::optional<QueuedCommand> first;
  // Takes just one command, so the second stays queued and can expire there.
  ASSERT_TRUE(eventually([&] { return (first = client->next_command()).has_value(); }));
  client->complete(first->id, true, "Команду передано інтерфейсу");
  time.advance(10s);  // past the second one's time to live: the client refuses it itself
  ASSERT_TRUE(eventually([&] {
    // Asking is what makes the client notice the expiry, so the call is repeated inside the wait
    // and its result isn't needed.
    client->next_command();
    return bridge_has_result(2);
  }));
  bridge.set_paired(true);
  ASSERT_TRUE(eventually([&] { return client->status() == "Підключено до підтримки"; }));
  client->close();
  ASSERT_TRUE(ended());
  // The log is closed before it is read, so that no line is still held in a buffer.
  logging::stop_program_log();

  const std::string log = ::stand::testing::file_text(dir / "logs" / "stand.log");
  for (
      const std::string expected : {
          "INFO віддалена підтримка: Очікую підключення за кодом",
          "WARNING віддалена підтримка: Сервер тимчасово недоступний (HTTP-503)",
          "INFO віддалена підтримка: Міст: Сервер тимчасово недоступний (HTTP-503).",
          "INFO віддалена підтримка: міст знову відповідає",
          R"(INFO віддалена підтримка: команда 1 {"action":"stop","position":1} виконана: Команду передано інтерфейсу)",
          R"(INFO віддалена підтримка: команда 2 {"action":"stop","position":2} відхилена: command expired)",
          "INFO віддалена підтримка: Підключено до підтримки",
          "INFO віддалена підтримка: доступ вимкнено на стенді",
          "DEBUG віддалена підтримка: опитування",
      })
    EXPECT_THAT(log, HasSubstr(expected));
  // The session and the bridge's origin count as secrets here too, and "Bearer" stands for the
  // whole header, whatever its token.
  for (const std::string& secret : {std::string(FakeBridge::TOKEN), std::string(FakeBridge::CODE),
                                    std::string(FakeBridge::SESSION), bridge.origin(), std::string("Bearer")})
    EXPECT_THAT(log, ::testing::Not(HasSubstr(secret)));
}

}  // namespace
}  // namespace stand::remote::testing
