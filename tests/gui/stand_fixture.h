#pragma once

// A stand for the window's tests: the runtime's test stand (support/runtime_stand.h) with the
// window over it, dialogs answered by the test, and the stand's clock moving on as the test
// waits (`pump_until`) or by hand.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPdfWriter>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <deque>
#include <functional>
#include <ostream>
#include <stdexcept>

#include "helpers/file_text.h"
#include "helpers/runtime_stand.h"
#include "stand/gui/main_window.h"
#include "stand/gui/position_card.h"
#include "stand/link/simulator.h"

namespace stand::gui::testing {

using namespace std::chrono_literals;

constexpr auto DEADLINE = ::stand::testing::RuntimeStand::DEADLINE;

struct Shown {
  std::string kind;  // "warn", "ask", "save", "folder" or "print"
  std::string title;
  std::string text;

  bool operator==(const Shown&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Shown& shown) {
    return out << shown.kind << " [" << shown.title << "] " << shown.text;
  }
};

// Records every box and answers questions from a list (No when the list is empty).
class ScriptedDialogs : public Dialogs {
 public:
  void warn(QWidget*, const std::string& title, const std::string& text) override {
    shown.push_back({"warn", title, text});
    if (fail) throw std::runtime_error("діалог зламався");
  }
  bool ask(QWidget*, const std::string& title, const std::string& text) override {
    shown.push_back({"ask", title, text});
    if (while_asking) while_asking();
    if (fail) throw std::runtime_error("діалог зламався");
    if (answers.empty()) return false;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }

  // Records the request as "save" and answers with the next of `files` (a cancel when none is left).
  std::optional<std::filesystem::path> save_file(QWidget*, const std::string& title,
                                                 const std::filesystem::path& suggested, const std::string&) override {
    shown.push_back({"save", title, suggested.filename().string()});
    if (fail) throw std::runtime_error("діалог зламався");
    if (files.empty()) return std::nullopt;
    auto file = files.front();
    files.pop_front();
    return file;
  }

  // Records the request as "folder" and answers with the next of `folders` (a cancel when none is left).
  std::optional<std::filesystem::path> choose_folder(QWidget*, const std::string& title,
                                                     const std::filesystem::path&) override {
    shown.push_back({"folder", title, ""});
    if (folders.empty()) return std::nullopt;
    auto folder = folders.front();
    folders.pop_front();
    return folder;
  }

  // Records the request as "open" with the folder, where the desktop would show it.
  void open_folder(const std::filesystem::path& folder) override { shown.push_back({"open", "", folder.string()}); }

  // Records the request as "print" and prints into the next of `printers`, a PDF file standing in
  // for a printer (a cancel when none is left).
  bool print(QWidget*, const std::string& title, const std::function<void(QPagedPaintDevice&)>& paint) override {
    shown.push_back({"print", title, ""});
    if (printers.empty()) return false;
    QPdfWriter printer(QString::fromStdString(printers.front().string()));
    printers.pop_front();
    paint(printer);
    return true;
  }

  std::vector<Shown> shown;
  std::deque<std::filesystem::path> printers;
  std::deque<bool> answers;
  std::deque<std::filesystem::path> files;
  std::deque<std::filesystem::path> folders;
  bool fail = false;                   // every box raises, as a broken handler would
  std::function<void()> while_asking;  // runs while a question is open
};

// Pumps the event loop until `condition` holds or the deadline passes.
template <typename Condition>
bool pump_until(Condition condition, std::chrono::milliseconds deadline = DEADLINE) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QTest::qWait(10);
  }
  return true;
}

using ::stand::testing::file_text;

// Types `text` key by key as a keyboard does; QTest's own typing knows only Latin-1 keys, so a
// letter beyond them goes as a key event that carries its text, as a Ukrainian layout's would.
inline void type_keys(QWidget* widget, const QString& text) {
  for (const QChar character : text) {
    if (character.unicode() < 0x80) {
      QTest::keyClick(widget, character.toLatin1());
    } else {
      QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(character), Qt::NoModifier);
    }
  }
}

// Public, so that the rows of a table can arrange their situation through it.
class StandTest : public ::testing::Test, public ::stand::testing::RuntimeStand {
 public:
  // The runtime over the stand and the window over the runtime.
  MainWindow& open_window(std::shared_ptr<Syncer> syncer = nullptr) {
    open_runtime(std::move(syncer));
    auto scripted = std::make_unique<ScriptedDialogs>();
    dialogs = scripted.get();
    window = std::make_unique<MainWindow>(runtime, WindowOptions{.dialogs = std::move(scripted)});
    return *window;
  }

  // Pumps the event loop until `condition` holds or the deadline passes, the clock moving on by
  // a poll at every turn.
  template <typename Condition>
  bool pump_until(Condition condition, std::chrono::milliseconds deadline = DEADLINE) {
    return ::stand::gui::testing::pump_until(
        [&] {
          monotonic.advance(POLL_TIME);
          return condition();
        },
        deadline);
  }

  void show_window() {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }

  // A folder where the configuration file stands: every later save fails, for root too.
  void block_configuration() {
    std::filesystem::remove(config->path());
    std::filesystem::create_directory(config->path());
  }

  PositionCard& card(int number) { return *window->cards().at(static_cast<std::size_t>(number) - 1); }

  ScriptedDialogs* dialogs = nullptr;  // owned by the window
  std::unique_ptr<MainWindow> window;

  void TearDown() override {
    gate.set_open(true);
    window.reset();
    close_stand();
  }
};

}  // namespace stand::gui::testing
