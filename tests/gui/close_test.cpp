// The window closes only once every load is confirmed off and every result saved, or once the
// operator has been asked to check the stand by hand; the 5 s are the injected clock's.

#include <QApplication>
#include <QTimer>
#include <optional>

#include "gui/stand_fixture.h"
#include "helpers/log_capture.h"
#include "stand/util/failures.h"

namespace stand::gui::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Position 2's load never confirms its OFF; position 1's does.
const Shown MANUAL_CHECK{
    "ask", "Потрібна ручна перевірка",
    "Вимкнення не підтверджене на позиціях: 2. Відключіть ці елементи вручну. Елементи відключено, "
    "вийти?"};

class CloseTest : public StandTest {
 protected:
  // One tick after the clock has moved on by `by`.
  void tick_after(std::chrono::milliseconds by) {
    monotonic.advance(by);
    window->tick();
  }
};

TEST_F(CloseTest, WithEverythingOffAndSavedTheWindowClosesAtTheNextTurnOfTheEventLoop) {
  make_stand({true, false});
  open_window();
  show_window();
  ASSERT_TRUE(pump_until([&] { return all_ready(); }));  // nothing is mid-OFF at the request
  window->timer->stop();                                 // no tick may help

  window->close();
  EXPECT_TRUE(window->isVisible());  // not within the request itself
  QCoreApplication::processEvents();
  EXPECT_FALSE(window->isVisible());
  EXPECT_THAT(dialogs->shown, IsEmpty());
}

TEST_F(CloseTest, WorkersConfirmTheirOffAndEndBeforeTheWindowCloses) {
  make_stand({true, true, false});
  open_window();
  show_window();
  ASSERT_TRUE(pump_until([&] { return all_ready(); }));

  window->close();
  ASSERT_TRUE(pump_until([&] { return !window->isVisible(); }));
  EXPECT_THAT(dialogs->shown, IsEmpty());
  EXPECT_FALSE(worker(1).alive());
  EXPECT_FALSE(worker(2).alive());
  EXPECT_FALSE(sims[0]->load_on);
  window->stop_workers();  // start-up's final block does it again
}

TEST_F(CloseTest, ALoadThatNeverConfirmsOffBringsOneQuestionAfterFiveSeconds) {
  make_stand({true, true});
  open_window();
  show_window();
  window->timer->stop();  // the test ticks by itself
  sims[1]->broken = true;
  ASSERT_TRUE(pump_until([&] { return worker(1).ready() && !worker(2).off_confirmed() && !worker(2).ready(); }));

  window->close();
  const auto began = window->closing_at();
  ASSERT_TRUE(began.has_value());
  tick_after(std::chrono::seconds(5));
  EXPECT_THAT(dialogs->shown, IsEmpty());

  window->close();  // a second request while the protocol runs
  EXPECT_THAT(dialogs->shown, IsEmpty());
  EXPECT_EQ(window->closing_at(), began);

  tick_after(std::chrono::milliseconds(10));  // No
  EXPECT_THAT(dialogs->shown, ElementsAre(MANUAL_CHECK));
  EXPECT_FALSE(window->closing_at().has_value());
  tick_after(std::chrono::seconds(10));
  QCoreApplication::processEvents();
  EXPECT_EQ(dialogs->shown.size(), 1u);
  EXPECT_TRUE(window->isVisible());

  window->close();  // anew: the 5 s count from here
  tick_after(std::chrono::seconds(5));
  EXPECT_EQ(dialogs->shown.size(), 1u);
  dialogs->answers = {true};
  tick_after(std::chrono::milliseconds(10));
  EXPECT_THAT(dialogs->shown, ElementsAre(MANUAL_CHECK, MANUAL_CHECK));
  ASSERT_TRUE(pump_until([&] { return !window->isVisible(); }));
}

TEST_F(CloseTest, WhileADischargeRunsTheOperatorIsAskedFirstAndEveryPositionIsStopped) {
  make_stand({true, true});
  open_window();
  show_window();
  ASSERT_TRUE(pump_until([&] { return all_ready(); }));
  ASSERT_EQ(card(1).on_start(true), "");
  ASSERT_TRUE(pump_until([&] { return running(1); }));

  window->close();  // No: nothing changes
  EXPECT_THAT(dialogs->shown, ElementsAre(Shown{"ask", "Розряд ще йде", "Вимкнути навантаження і вийти?"}));
  EXPECT_FALSE(window->closing_at().has_value());
  EXPECT_TRUE(running(1));

  dialogs->answers = {true};
  window->close();
  ASSERT_TRUE(pump_until([&] { return !window->isVisible(); }));
  EXPECT_EQ(session(1)->state(), State::STOPPED);
  EXPECT_FALSE(session(1)->pending_save());
  EXPECT_EQ(storage->get_run(*session(1)->run()->id)->outcome, Outcome::STOPPED);
  EXPECT_EQ(dialogs->shown.size(), 2u);
}

TEST_F(CloseTest, WorkersStuckInAStartAreAllAskedFirstAndWaitedForAgainstOneDeadline) {
  make_stand({true, true, true});
  close_wait = ChannelWorker::CLOSE_WAIT / 4;
  open_window();
  ASSERT_TRUE(pump_until([&] { return all_ready(); }));
  gate.set_open(false);  // every start now hangs in its first pause
  for (int number = 1; number <= 3; ++number) ASSERT_EQ(card(number).on_start(true), "");
  ASSERT_TRUE(pump_until([&] { return gate.waiting() == 3; }));

  const auto before = std::chrono::steady_clock::now();
  window->stop_workers();
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, close_wait - 100ms);
  EXPECT_LT(waited, 2 * close_wait);  // not one wait after another
  EXPECT_FALSE(window->timer->isActive());

  gate.set_open(true);  // the starts go on, see the stop and the threads end by themselves
  for (int number = 1; number <= 3; ++number) EXPECT_TRUE(pump_until([&] { return !worker(number).alive(); }));
}

// ---- closes that nobody may be there to answer ----

// A question the operator left open when the system asks for the close is answered "Ні" at once:
// its nested event loop would otherwise hold the program until somebody clicks.
TEST_F(CloseTest, AQuestionLeftOpenIsAnsweredNoWhenTheSystemCloses) {
  make_stand({true});
  open_window();
  show_window();
  ASSERT_TRUE(pump_until([&] { return all_ready(); }));
  std::optional<bool> answer;
  bool forced = false;
  QTimer open_question;
  QTimer system_close;
  QTimer give_up;  // a failing test must not hang in the box
  for (QTimer* timer : {&open_question, &system_close, &give_up}) timer->setSingleShot(true);
  QObject::connect(&open_question, &QTimer::timeout,
                   [&] { answer = message_boxes()->ask(window.get(), "Стоп усім", "Зупинити всі позиції?"); });
  QObject::connect(&system_close, &QTimer::timeout, [&] { window->close_on_request_of_system(); });
  QObject::connect(&give_up, &QTimer::timeout, [&] {
    if (QWidget* box = QApplication::activeModalWidget()) {
      forced = true;
      box->close();
    }
  });
  open_question.start(0);
  system_close.start(200);  // fires inside the box's own event loop
  give_up.start(10000);

  ASSERT_TRUE(pump_until([&] { return answer.has_value() && !window->isVisible(); }));
  EXPECT_FALSE(forced);
  EXPECT_EQ(answer, false);
}

struct QuietCloseCase {
  const char* name;
  bool by_system;  // else the operator's close of the window
  bool running;    // a discharge runs at the request
  bool load_never_off;
  bool configuration_blocked;

  friend void PrintTo(const QuietCloseCase& row, std::ostream* out) { *out << row.name; }
};

class QuietCloseTable : public CloseTest, public ::testing::WithParamInterface<QuietCloseCase> {};

// No box, whatever goes wrong on the way: a service manager waits for the program's end, and
// at the operator's close the window is already going.
TEST_P(QuietCloseTable, TheWindowClosesByItselfWithoutABox) {
  const QuietCloseCase& row = GetParam();
  make_stand({true});
  open_window();
  show_window();
  ASSERT_TRUE(pump_until([&] { return all_ready(); }));
  if (row.running) {
    ASSERT_EQ(card(1).on_start(true), "");
    ASSERT_TRUE(pump_until([&] { return running(1); }));
  }
  if (row.load_never_off) {
    sims[0]->broken = true;
    ASSERT_TRUE(pump_until([&] { return !worker(1).off_confirmed(); }));
  }
  if (row.configuration_blocked) block_configuration();
  ::stand::testing::LogCapture log(spdlog::level::info);

  if (row.by_system) {
    window->close_on_request_of_system();
  } else {
    window->close();
  }
  // The injected clock moves a second per turn: the protocol's 5 s pass within a few turns.
  ASSERT_TRUE(pump_until([&] {
    monotonic.advance(std::chrono::seconds(1));
    return !window->isVisible();
  }));
  EXPECT_THAT(dialogs->shown, IsEmpty());
  if (row.configuration_blocked) {
    EXPECT_THAT(log.messages(), Contains(HasSubstr("ERROR Не вдалося зберегти налаштування")));
  }
  if (row.load_never_off) {
    EXPECT_THAT(log.messages(), Contains(HasSubstr("ERROR програму закрито на вимогу системи")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Closes, QuietCloseTable,
    ::testing::Values(QuietCloseCase{"SystemWhileALoadNeverConfirmsOff", true, false, true, false},
                      QuietCloseCase{"SystemWhileRunningAndTheConfigurationCannotBeSaved", true, true, false, true},
                      QuietCloseCase{"OperatorWhenTheConfigurationCannotBeSaved", false, false, false, true}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- failures inside handlers are reported, and the window goes on ----

class HandlerFailureTest : public StandTest {
 protected:
  void SetUp() override {
    set_failure_hook([this](std::string_view where, std::exception_ptr) { reported.emplace_back(where); });
  }
  void TearDown() override {
    StandTest::TearDown();
    set_failure_hook(nullptr);
  }
  std::vector<std::string> reported;
};

TEST_F(HandlerFailureTest, AFailingClickIsCaughtAndReported) {
  make_stand({false});
  open_window();
  dialogs->fail = true;
  window->operator_->clear();
  window->start_all_button->click();  // warns of the missing operator, and the box fails
  EXPECT_THAT(reported, ElementsAre("Старт усім"));
}

TEST_F(HandlerFailureTest, AFailingTickIsCaughtReportedAndTheTimerGoesOn) {
  make_stand({true});
  sims[0]->broken = true;
  open_window();
  window->close();
  dialogs->fail = true;
  monotonic.advance(std::chrono::seconds(6));  // the next tick asks, and the box fails
  ASSERT_TRUE(pump_until([&] { return !reported.empty(); }));
  EXPECT_EQ(reported.front(), "MainWindow::tick");
  EXPECT_TRUE(window->timer->isActive());
  const auto refreshes = dialogs->shown.size();
  window->close();  // the protocol can be started anew
  monotonic.advance(std::chrono::seconds(6));
  ASSERT_TRUE(pump_until([&] { return dialogs->shown.size() > refreshes; }));
}

}  // namespace
}  // namespace stand::gui::testing
