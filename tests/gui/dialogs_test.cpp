// The program's questions on the real message box: each "yes" stops or starts discharges or
// leaves the program, so a stray Enter must answer No.

#include "stand/gui/dialogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "stand/gui/standard_texts.h"

namespace stand::gui::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr auto DEADLINE = 15s;

struct Answering {
  const char* name;
  void (*answer)(QMessageBox&);  // what the operator does on the open box
  bool yes;                      // what `ask` must return

  friend void PrintTo(const Answering& row, std::ostream* out) { *out << row.name; }
};

// Plays the operator on the next modal message box from inside its event loop, and closes a box
// that outlives the deadline so that a broken answer fails instead of hanging.
class OperatorHand {
 public:
  explicit OperatorHand(std::function<void(QMessageBox&)> on_box) : _on_box(std::move(on_box)) {
    QObject::connect(&_timer, &QTimer::timeout, [this] { _look(); });
    _timer.start(10);
  }
  ~OperatorHand() { _timer.stop(); }

  bool seen = false;
  bool closed_by_force = false;

 private:
  void _look() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box && std::chrono::steady_clock::now() > _until) {
      closed_by_force = true;
      box->done(QMessageBox::Cancel);
    }
    if (!box || seen) return;
    seen = true;
    _on_box(*box);
  }

  std::function<void(QMessageBox&)> _on_box;
  const std::chrono::steady_clock::time_point _until = std::chrono::steady_clock::now() + DEADLINE;
  QTimer _timer;
};

class QuestionBox : public ::testing::TestWithParam<Answering> {};

TEST_P(QuestionBox, HasNoAsItsDefaultAndAnswersWhatWasChosen) {
  const Answering& row = GetParam();
  const auto dialogs = message_boxes();
  bool default_is_no = false;
  OperatorHand hand([&](QMessageBox& box) {
    default_is_no = box.defaultButton() != nullptr && box.defaultButton() == box.button(QMessageBox::No);
    row.answer(box);
  });

  const bool answer = dialogs->ask(nullptr, "Розряд ще йде", "Вимкнути навантаження і вийти?");

  ASSERT_TRUE(hand.seen) << "no message box was shown";
  EXPECT_TRUE(default_is_no);
  EXPECT_FALSE(hand.closed_by_force) << "the box stayed open after the answer";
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

// The buttons' texts as the operator reads them, without their keyboard marks ("&Так").
std::vector<std::string> button_texts(const QMessageBox& box) {
  std::vector<std::string> texts;
  for (const QAbstractButton* button : box.buttons()) texts.push_back(button->text().remove('&').toStdString());
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Qt's standard buttons come from its own translation, which start-up loads whatever the system's
// language: a box that said "Yes" / "No" in a Ukrainian program was the symptom.
TEST(StandardTexts, TheBoxesButtonsReadInUkrainian) {
  ASSERT_TRUE(use_ukrainian_standard_texts()) << "install qt6-translations-l10n";
  const auto dialogs = message_boxes();
  std::vector<std::string> question, warning;
  {
    OperatorHand hand([&](QMessageBox& box) {
      question = button_texts(box);
      box.button(QMessageBox::No)->click();
    });
    dialogs->ask(nullptr, "Стоп усім", "Зупинити всі тести на стенді?");
  }
  {
    OperatorHand hand([&](QMessageBox& box) {
      warning = button_texts(box);
      box.button(QMessageBox::Ok)->click();
    });
    dialogs->warn(nullptr, "Немає оператора", "Спершу вкажіть, хто працює");
  }
  EXPECT_THAT(question, ElementsAre("Ні", "Так"));
  EXPECT_THAT(warning, ElementsAre("Гаразд"));
  EXPECT_EQ(
      QMessageBox(QMessageBox::Question, "", "", QMessageBox::Cancel).button(QMessageBox::Cancel)->text().remove('&'),
      QStringLiteral("Скасувати"));
}

}  // namespace
}  // namespace stand::gui::testing
