#include "stand/discharge/workers.h"

#include <fmt/format.h>

#include <algorithm>

#include "stand/util/logging.h"

namespace stand {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("workers"); }

// The load could not be reached at all, as opposed to a load that answered wrongly or a failure of
// this program's own (a database that refused a write).
bool link_failure(const std::exception& error) { return dynamic_cast<const TransportError*>(&error) != nullptr; }

struct StartCommand {
  std::shared_ptr<DischargeSession> session;
};
struct StopCommand {
  std::string reason;
};
using Command = std::variant<StartCommand, StopCommand>;

}  // namespace

struct ChannelWorker::Shared {
  Shared(std::shared_ptr<Slot> slot_, std::shared_ptr<Storage> storage_, Interval interval_, SteadyClock clock_,
         Sleeper pause_)
      : slot(std::move(slot_)),
        storage(std::move(storage_)),
        interval(interval_),
        clock(std::move(clock_)),
        pause(pause_ ? std::move(pause_) : [this](Interval wait) { wait_for_wake(wait); }),
        heartbeat(clock()) {}

  const std::shared_ptr<Slot> slot;
  const std::shared_ptr<Storage> storage;
  const Interval interval;
  const SteadyClock clock;
  const Sleeper pause;

  std::atomic<bool> ready = false;
  std::atomic<bool> busy = false;
  std::atomic<bool> off_confirmed = false;
  std::atomic<bool> link_lost = false;
  std::atomic<SteadyTime> heartbeat;
  Published<std::string> message{"перевірка приладу"};
  Published<std::optional<Telemetry>> last;

  // The session this worker has started: the slot publishes a new one as soon as a start is asked,
  // but until the worker takes that start the session is not its to poll. Owning thread only.
  std::shared_ptr<DischargeSession> session;

  std::mutex queue_lock;  // guards commands and stopping
  std::condition_variable wake;
  std::deque<Command> commands;
  bool stopping = false;

  // ---- the thread ----
  void run();
  void pass(bool& recovered, SteadyTime& next_poll);
  void fail(const std::exception& error);
  void handle(const Command& command);
  void poll();
  void off();
  void final_off();
  void recover(bool& recovered);
  void reopen_device();
  void wait_for_wake(Interval wait);
  void rest(Interval wait);
  bool has_work();
  std::optional<Command> next_command();
  bool stop_requested();

  void enqueue(Command command) {
    std::lock_guard lock(queue_lock);
    commands.push_back(std::move(command));
    wake.notify_all();
  }
};

ChannelWorker::ChannelWorker(std::shared_ptr<Slot> slot, std::shared_ptr<Storage> storage, Interval interval,
                             SteadyClock clock, Sleeper pause)
    : _shared(
          std::make_shared<Shared>(std::move(slot), std::move(storage), interval, std::move(clock), std::move(pause))),
      _thread(fmt::format("load-{}", _shared->slot->position->number), [shared = _shared] { shared->run(); }) {}

ChannelWorker::~ChannelWorker() { close(); }

void ChannelWorker::start(std::shared_ptr<DischargeSession> session) {
  if (_shared->busy || !_shared->ready || !_shared->off_confirmed) {
    throw std::runtime_error("прилад ще не готовий до запуску");
  }
  if (auto previous = _shared->slot->session.get(); previous && previous->pending_save()) {
    throw std::runtime_error("попередній результат ще не збережено");
  }
  _shared->busy = true;
  _shared->slot->session.set(session);
  _shared->enqueue(StartCommand{std::move(session)});
}

void ChannelWorker::stop(std::string_view reason) { _shared->enqueue(StopCommand{std::string(reason)}); }

void ChannelWorker::close(std::chrono::milliseconds wait) {
  begin_close();
  wait_closed(std::chrono::steady_clock::now() + wait);
}

void ChannelWorker::begin_close() {
  std::lock_guard lock(_shared->queue_lock);
  _shared->stopping = true;
  _shared->wake.notify_all();
}

bool ChannelWorker::wait_closed(std::chrono::steady_clock::time_point deadline) { return _thread.join_until(deadline); }

bool ChannelWorker::ready() const { return _shared->ready; }
bool ChannelWorker::busy() const { return _shared->busy; }
bool ChannelWorker::off_confirmed() const { return _shared->off_confirmed; }
bool ChannelWorker::link_lost() const { return _shared->link_lost; }
SteadyTime ChannelWorker::heartbeat() const { return _shared->heartbeat; }
std::string ChannelWorker::message() const { return _shared->message.get(); }
std::optional<Telemetry> ChannelWorker::last() const { return _shared->last.get(); }

// ---- the thread ----------------------------------------------------------------------------

void ChannelWorker::Shared::run() {
  bool recovered = false;
  SteadyTime next_poll;  // due at once
  while (!stop_requested()) {
    heartbeat = clock();
    try {
      pass(recovered, next_poll);
    } catch (const std::exception& e) {
      fail(e);
    }
  }
  final_off();
}

void ChannelWorker::Shared::pass(bool& recovered, SteadyTime& next_poll) {
  if (!ready) {
    off();
    recover(recovered);
    ready = true;
  }
  const Interval wait = std::clamp<Interval>(next_poll - clock(), Interval::zero(), COMMAND_WAIT_MAX);
  if (wait > Interval::zero() && !has_work()) pause(wait);
  if (const auto command = next_command()) {
    handle(*command);
    next_poll = SteadyTime();
  }
  if (clock() < next_poll) return;
  poll();
  next_poll = clock() + interval;
}

// The position is not ready until the load's OFF is confirmed again; the link is reopened and the
// next try comes one interval later.
void ChannelWorker::Shared::fail(const std::exception& error) {
  // The reason first: whoever sees the position not ready reads why.
  const std::string text = fmt::format("немає підтвердження OFF: {}", error.what());
  message.set(text);
  ready = false;
  off_confirmed = false;
  link_lost = link_failure(error);
  log()->warn("позиція {}: {}", slot->position->number, text);
  reopen_device();
  rest(interval);
}

void ChannelWorker::Shared::recover(bool& recovered) {
  if (recovered) return;  // once in the worker's life, not again after a reconnection
  const int closed = storage->recover_interrupted(slot->device->serial());
  message.set(closed > 0 ? "перерваний тест збережено як помилку" : "");
  recovered = true;
}

void ChannelWorker::Shared::handle(const Command& command) {
  if (const auto* start = std::get_if<StartCommand>(&command)) {
    session = start->session;
    try {
      start->session->start();
    } catch (const std::exception& e) {
      message.set(e.what());
    }
    // The OFF state first: a window reading between the two must never see an idle position
    // whose load is still on.
    off_confirmed = start->session->off_confirmed();
    busy = false;
    return;
  }
  const auto& stop = std::get<StopCommand>(command);
  if (session) {
    session->stop(stop.reason);
    off_confirmed = session->off_confirmed();
  } else {
    off();
  }
}

void ChannelWorker::Shared::poll() {
  if (session) {
    session->tick();
    off_confirmed = session->off_confirmed();
    last.set(session->last());
    message.set(session->message());
    if (session->link_error()) {
      link_lost = true;
      slot->device->reopen();
    }
  }
  if (!session || (finished(session->state()) && session->off_confirmed())) {
    const Telemetry telemetry = slot->device->measure();
    last.set(telemetry);
    link_lost = false;
    off_confirmed = telemetry.switched_off();
    if (!telemetry.switched_off()) {
      off();
      message.set("вимкнено навантаження, увімкнене поза програмою");
    }
  }
}

void ChannelWorker::Shared::off() {
  off_confirmed = false;
  const Telemetry telemetry = slot->device->load(false);
  last.set(telemetry);
  link_lost = false;
  off_confirmed = true;
}

// The last OFF on the way out. A device its owner has already closed is not touched: the owner
// gave up waiting for this thread, and after the owner's close nothing may reach the load.
void ChannelWorker::Shared::final_off() {
  if (slot->device->closed()) {
    log()->warn("позиція {}: прилад уже закрито, останнє OFF працівника пропущено", slot->position->number);
    return;
  }
  try {
    off();
  } catch (const std::exception&) {
    logging::log_exception(*log(), spdlog::level::err, "не підтверджено OFF при завершенні працівника",
                           std::current_exception());
  }
}

void ChannelWorker::Shared::reopen_device() {
  try {
    slot->device->reopen();
  } catch (const std::exception&) {
    // the next pass finds the link still down and tries again
  }
}

// Any command or the close cuts the wait short; an early wake-up only makes a wait shorter, and
// every caller measures its time on the clock.
void ChannelWorker::Shared::wait_for_wake(Interval wait) {
  std::unique_lock lock(queue_lock);
  wake.wait_for(lock, wait);
}

// Waits `wait` or until the close, in slices that keep the heartbeat fresh: a worker waiting for
// its load to come back is not a stuck one.
void ChannelWorker::Shared::rest(Interval wait) {
  const SteadyTime until = clock() + wait;
  for (SteadyTime now = clock(); now < until && !stop_requested(); now = clock()) {
    heartbeat = now;
    pause(std::min<Interval>(until - now, COMMAND_WAIT_MAX));
  }
}

// A command waits, or the close was asked.
bool ChannelWorker::Shared::has_work() {
  std::lock_guard lock(queue_lock);
  return stopping || !commands.empty();
}

std::optional<Command> ChannelWorker::Shared::next_command() {
  std::lock_guard lock(queue_lock);
  if (stopping || commands.empty()) return std::nullopt;
  Command command = std::move(commands.front());
  commands.pop_front();
  return command;
}

bool ChannelWorker::Shared::stop_requested() {
  std::lock_guard lock(queue_lock);
  return stopping;
}

}  // namespace stand
