// The program's questions on the real message box: each "yes" stops or starts discharges or
// leaves the program, so a stray Enter must answer No.

#include "stand/gui/dialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>

namespace stand::gui::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto DEADLINE = 15s;

struct Answering {
  const char* name;
  void (*answer)(QMessageBox&);  // what the operator does on the open box
  bool yes;                      // what `ask` must return

  friend void PrintTo(const Answering& row, std::ostream* out) { *out << row.name; }
};

class QuestionBox : public ::testing::TestWithParam<Answering> {};

// The seam opens the box modally; a timer plays the operator from inside its event loop, and
// closes a box that outlives the deadline so that a broken answer fails instead of hanging.
TEST_P(QuestionBox, HasNoAsItsDefaultAndAnswersWhatWasChosen) {
  const Answering& row = GetParam();
  const auto dialogs = message_boxes();
  const auto until = std::chrono::steady_clock::now() + DEADLINE;
  bool seen = false;
  bool default_is_no = false;
  bool closed_by_force = false;

  QTimer operator_hand;
  QObject::connect(&operator_hand, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    const bool late = std::chrono::steady_clock::now() > until;
    if (box && late) {
      closed_by_force = true;
      box->done(QMessageBox::Cancel);
    }
    if (!box || seen) return;
    seen = true;
    default_is_no = box->defaultButton() != nullptr && box->defaultButton() == box->button(QMessageBox::No);
    row.answer(*box);
  });
  operator_hand.start(10);

  const bool answer = dialogs->ask(nullptr, "Розряд ще йде", "Вимкнути навантаження і вийти?");
  operator_hand.stop();

  ASSERT_TRUE(seen) << "no message box was shown";
  EXPECT_TRUE(default_is_no);
  EXPECT_FALSE(closed_by_force) << "the box stayed open after the answer";
  EXPECT_EQ(answer, row.yes);
}

const Answering ANSWERINGS[] = {
    // The key goes where the keyboard sends it: to the button that holds the focus.
    {.name = "EnterAnswersNo",
     .answer =
         [](QMessageBox& box) {
           QWidget* focused = box.focusWidget();
           QTest::keyClick(focused ? focused : &box, Qt::Key_Return);
         },
     .yes = false},
    {.name = "YesAnswersYes", .answer = [](QMessageBox& box) { box.button(QMessageBox::Yes)->click(); }, .yes = true},
};

INSTANTIATE_TEST_SUITE_P(Answers, QuestionBox, ::testing::ValuesIn(ANSWERINGS),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace stand::gui::testing
