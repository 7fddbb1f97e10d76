#pragma once

// A stand for the window's tests: simulated loads under real devices, real channel workers, a
// real results database and configuration file in a temporary folder, dialogs answered by the
// test and a monotonic clock that the test moves.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <stdexcept>

#include "stand/gui/main_window.h"
#include "stand/gui/position_card.h"
#include "stand/link/simulator.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace stand::gui::testing {

using namespace std::chrono_literals;

constexpr auto DEADLINE = 15s;

struct Shown {
  std::string kind;  // "warn", "ask" or "save"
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

  std::vector<Shown> shown;
  std::deque<bool> answers;
  std::deque<std::filesystem::path> files;
  bool fail = false;                   // every box raises, as a broken handler would
  std::function<void()> while_asking;  // runs while a question is open
};

// A simulated load that does not show itself as one: the stand counts as live.
class LiveTransport : public Transport {
 public:
  explicit LiveTransport(std::shared_ptr<FakeTransport> load) : _load(std::move(load)) {}
  const DeviceInfo& info() const override { return _load->info(); }
  void open() override { _load->open(); }
  void close() override { _load->close(); }
  std::size_t write(ByteView payload) override { return _load->write(payload); }
  std::optional<Bytes> read(std::chrono::milliseconds timeout) override { return _load->read(timeout); }
  double time_scale() const override { return _load->time_scale(); }

 private:
  std::shared_ptr<FakeTransport> _load;
};

// Holds every pause of the devices while closed, so that a start stays under way in its worker;
// open, pauses pass at once and starts take no time.
class Gate {
 public:
  void pause() {
    std::unique_lock lock(_lock);
    ++_waiting;
    _changed.notify_all();
    _changed.wait(lock, [this] { return _open; });
    --_waiting;
  }
  void set_open(bool open) {
    std::lock_guard lock(_lock);
    _open = open;
    _changed.notify_all();
  }
  bool holding() { return waiting() > 0; }
  int waiting() {
    std::lock_guard lock(_lock);
    return _waiting;
  }

 private:
  std::mutex _lock;  // guards _open and _waiting
  std::condition_variable _changed;
  bool _open = true;
  int _waiting = 0;
};

class FakeMonotonic {
 public:
  SteadyClock clock() {
    return [this] { return now; };
  }
  void advance(std::chrono::milliseconds by) { now += by; }

  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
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

// Public, so that the rows of a table can arrange their situation through it.
class StandTest : public ::testing::Test {
 public:
  static constexpr double POLL = 0.1;  // s, the fastest the configuration allows

  // Positions numbered from 1; `loads[i]` tells whether position i+1 has a load. With `live`, the
  // simulated loads pass for real ones.
  void make_stand(const std::vector<bool>& loads, bool live = false) {
    config->poll_seconds = POLL;
    config->operator_ = "Олена";
    for (std::size_t i = 0; i < loads.size(); ++i) {
      const int number = static_cast<int>(i) + 1;
      auto position = config->bind(number, loads[i] ? "SIM-" + std::to_string(number) : "");
      std::shared_ptr<Device> device;
      std::shared_ptr<FakeTransport> sim;
      if (loads[i]) {
        DeviceInfo info = FakeTransport::default_info();
        info.serial_number = position->serial;
        sim = std::make_shared<FakeTransport>(info);
        std::shared_ptr<Transport> transport = sim;
        if (live) transport = std::make_shared<LiveTransport>(sim);
        device = std::make_shared<Device>(transport, "", monotonic_clock(), [this](auto) { gate.pause(); });
        device->open();
      }
      sims.push_back(sim);
      slots.push_back(std::make_shared<Slot>(position, device));
    }
    config->save(folder / CONFIG_NAME);
  }

  MainWindow& open_window(bool background = true, std::shared_ptr<Syncer> syncer = nullptr) {
    auto scripted = std::make_unique<ScriptedDialogs>();
    dialogs = scripted.get();
    window = std::make_unique<MainWindow>(
        config, storage, slots, std::move(syncer),
        WindowOptions{.background = background, .dialogs = std::move(scripted), .clock = monotonic.clock()});
    return *window;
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
  std::shared_ptr<DischargeSession> session(int number) { return slots.at(number - 1)->session.get(); }
  ChannelWorker& worker(int number) { return *slots.at(number - 1)->worker; }

  bool all_ready() {
    for (const auto& slot : slots) {
      if (slot->worker && !slot->worker->ready()) return false;
    }
    return true;
  }
  // Running, and the worker has taken the session's own message since.
  bool running(int number) {
    const auto current = session(number);
    return current && current->state() == State::RUNNING && !worker(number).busy() &&
           worker(number).message() == current->message();
  }
  // Finished, OFF confirmed by the worker and the result handled.
  bool settled(int number) {
    const auto current = session(number);
    return current && finished(current->state()) && !current->pending_save() && worker(number).off_confirmed() &&
           worker(number).message() == current->message();
  }

  ::stand::testing::TempDir folder;
  std::shared_ptr<Config> config = std::make_shared<Config>();
  std::shared_ptr<Storage> storage = std::make_shared<Storage>(folder / "stand.db");
  std::vector<std::shared_ptr<FakeTransport>> sims;  // null where a position has no load
  std::vector<std::shared_ptr<Slot>> slots;
  Gate gate;
  FakeMonotonic monotonic;
  ScriptedDialogs* dialogs = nullptr;  // owned by the window
  std::unique_ptr<MainWindow> window;

  void TearDown() override {
    gate.set_open(true);
    window.reset();
  }
};

}  // namespace stand::gui::testing
