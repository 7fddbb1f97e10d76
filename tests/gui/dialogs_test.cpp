// The program's questions on the real message box: each "yes" stops or starts discharges or
// leaves the program, so a stray Enter must answer No.

#include "stand/gui/dialogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "helpers/temp_dir.h"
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

constexpr int TYPE_COLUMN = 2;  // of Qt's file list: name, size, kind, date

// Every text of a file dialog that the operator reads: its buttons, labels and tips, the list's
// headings and the kind of each entry.
std::vector<QString> texts_read(QFileDialog& dialog) {
  std::vector<QString> texts;
  for (const QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) {
    texts.push_back(button->text().remove('&'));
    texts.push_back(button->toolTip());
  }
  for (const QLabel* label : dialog.findChildren<QLabel*>()) texts.push_back(label->text().remove('&'));
  for (const QTreeView* list : dialog.findChildren<QTreeView*>()) {
    const QAbstractItemModel& model = *list->model();
    for (int column = 0; column < model.columnCount(list->rootIndex()); ++column) {
      texts.push_back(model.headerData(column, Qt::Horizontal).toString());
      if (column != TYPE_COLUMN) continue;  // names, sizes and times are the files' and the system's own
      for (int row = 0; row < model.rowCount(list->rootIndex()); ++row)
        texts.push_back(model.index(row, column, list->rootIndex()).data().toString());
    }
  }
  return texts;
}

// Qt's own file dialog, as the program shows it for "Зберегти графік…" over a folder that holds a
// folder and a file: "Folder" in English among Ukrainian words was the symptom.
TEST(StandardTexts, TheFileDialogReadsInUkrainian) {
  ASSERT_TRUE(use_ukrainian_standard_texts()) << "install qt6-translations-l10n";
  const ::stand::testing::TempDir folder;
  std::filesystem::create_directory(folder / "звіти");
  std::ofstream(folder / "графік.png") << "png";
  std::vector<QString> texts;
  bool listed = false;
  QTimer hand;
  const auto until = std::chrono::steady_clock::now() + DEADLINE;
  QObject::connect(&hand, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    dialog->setViewMode(QFileDialog::Detail);
    const QTreeView* list = dialog->findChild<QTreeView*>();
    listed = list && list->model()->rowCount(list->rootIndex()) == 2;
    if (!listed && std::chrono::steady_clock::now() < until) return;  // the folder is read beside the dialog
    texts = texts_read(*dialog);
    dialog->reject();
  });
  hand.start(10);
  EXPECT_EQ(message_boxes()->save_file(nullptr, "Зберегти графік", folder / "grafik.png", "PNG (*.png)"), std::nullopt);
  ASSERT_TRUE(listed);
  std::vector<std::string> english;
  for (const QString& text : texts) {
    if (text.contains(QRegularExpression(QStringLiteral("[A-Za-z]{2,}")))) english.push_back(text.toStdString());
  }
  EXPECT_THAT(english, ElementsAre("Файл PNG"));  // the kind of file, by the name everybody reads
  EXPECT_THAT(std::vector<std::string>(1, "Тека"), ::testing::IsSubsetOf([&] {
                std::vector<std::string> all;
                for (const QString& text : texts) all.push_back(text.toStdString());
                return all;
              }()));
}

}  // namespace
}  // namespace stand::gui::testing
