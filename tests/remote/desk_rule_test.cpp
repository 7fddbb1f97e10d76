// The desk's rule over a real runtime, without a window: live and simulated loads, every action,
// and each situation of the position the command names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers/runtime_stand.h"
#include "helpers/write_lock.h"
#include "stand/remote/remote.h"

namespace stand::remote {
namespace {

using ::stand::testing::RuntimeStand;

class DeskRuleTest : public ::testing::Test, public RuntimeStand {
 public:
  void TearDown() override { close_stand(); }

  void start_and_run(int number) {
    ASSERT_TRUE(polls_until([&] { return all_ready(); }));
    ASSERT_EQ(runtime->start(number, runtime->plan(number, "Олена", "1")), std::nullopt);
    ASSERT_TRUE(polls_until([&] { return running(number); }));
  }

  std::unique_ptr<::stand::testing::WriteLock> db_lock;
};

// What the operator at the stand could do to the position a command names.
struct DeskCase {
  const char* name;
  std::vector<bool> loads = {true};  // a position without a load makes any stand count as live
  void (*arrange)(DeskRuleTest&) = nullptr;
  int position = 1;
  std::optional<std::string_view> start;  // the refusal, or none when the operator could
  std::optional<std::string_view> stop;
  std::optional<std::string_view> setting;

  friend void PrintTo(const DeskCase& row, std::ostream* out) { *out << row.name; }
};

struct Mode {
  const char* name;
  bool live;
};

class DeskRuleTable : public DeskRuleTest, public ::testing::WithParamInterface<std::tuple<DeskCase, Mode>> {};

// On live loads every action but "stop" goes to the operator first, whatever the position does;
// otherwise a command passes exactly when the operator could do the same now, and says why not.
TEST_P(DeskRuleTable, ACommandDoesOnlyWhatTheOperatorCouldAndOnLiveLoadsOnlyStopPassesUnasked) {
  const auto& [row, mode] = GetParam();
  make_stand(row.loads, mode.live);
  open_runtime();
  ASSERT_TRUE(polls_until([&] { return all_ready(); }));
  if (row.arrange) row.arrange(*this);
  if (HasFatalFailure()) return;
  const bool live = mode.live || std::find(row.loads.begin(), row.loads.end(), false) != row.loads.end();

  const std::pair<Action, std::optional<std::string_view>> actions[] = {
      {Action::START, row.start},          {Action::STOP, row.stop},
      {Action::SET_CURRENT, row.setting},  {Action::SET_CUTOFF, row.setting},
      {Action::SET_EXPECTED, row.setting},
  };
  for (const auto& [action, refusal] : actions) {
    SCOPED_TRACE(text(action));
    const RemoteCommand command{.action = action,
                                .position = row.position,
                                .value = limits_of(action) ? std::optional(limits_of(action)->initial) : std::nullopt};
    const DeskDecision asked = desk_rule(*runtime, command, false);
    if (live && action != Action::STOP) {
      EXPECT_EQ(asked.verdict, Verdict::ASK);
      EXPECT_EQ(asked.reason, OPERATOR_CONFIRMS);
    }
    // Allowed by the operator, or on simulated loads, or a stop: the operator's own rule.
    const DeskDecision allowed = desk_rule(*runtime, command, true);
    const DeskDecision unasked = live && action != Action::STOP ? allowed : asked;
    for (const DeskDecision& decision : {allowed, unasked}) {
      EXPECT_EQ(decision.verdict, refusal ? Verdict::REFUSE : Verdict::PASS);
      EXPECT_EQ(decision.reason, refusal.value_or(""));
    }
  }
}

const DeskCase DESK_CASES[] = {
    {.name = "Idle", .start = std::nullopt, .stop = NOT_POSSIBLE_NOW, .setting = std::nullopt},
    {.name = "Running",
     .arrange = [](DeskRuleTest& t) { t.start_and_run(1); },
     .start = NOT_POSSIBLE_NOW,
     .stop = std::nullopt,
     .setting = SETTINGS_LOCKED},
    {.name = "ResultWaitingToBeSaved",
     .arrange =
         [](DeskRuleTest& t) {
           t.start_and_run(1);
           t.db_lock = std::make_unique<::stand::testing::WriteLock>(t.folder / "stand.db");
           t.runtime->stop(1);
           ASSERT_TRUE(t.polls_until([&] { return t.runtime->view(1)->situation == Situation::SAVE_PENDING; }));
         },
     .start = NOT_POSSIBLE_NOW,
     .stop = NOT_POSSIBLE_NOW,
     .setting = std::nullopt},
    {.name = "NoLoad",
     .loads = {true, false},
     .position = 2,
     .start = NOT_POSSIBLE_NOW,
     .stop = NOT_POSSIBLE_NOW,
     .setting = std::nullopt},
    {.name = "NoSuchPosition",
     .position = 3,
     .start = STAND_UNAVAILABLE,
     .stop = STAND_UNAVAILABLE,
     .setting = STAND_UNAVAILABLE},
    {.name = "Closing",
     .arrange = [](DeskRuleTest& t) { t.runtime->set_close_question(true); },
     .start = STAND_UNAVAILABLE,
     .stop = STAND_UNAVAILABLE,
     .setting = STAND_UNAVAILABLE},
};

INSTANTIATE_TEST_SUITE_P(Situations, DeskRuleTable,
                         ::testing::Combine(::testing::ValuesIn(DESK_CASES),
                                            ::testing::Values(Mode{"Live", true}, Mode{"Simulated", false})),
                         [](const auto& row) {
                           return std::string(std::get<0>(row.param).name) + std::get<1>(row.param).name;
                         });

}  // namespace
}  // namespace stand::remote
