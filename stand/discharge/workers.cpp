#include "stand/discharge/workers.h"

#include <fmt/format.h>

#include <algorithm>

#include "stand/util/logging.h"

namespace stand {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("workers"); }

struct StartCommand {
  std::shared_ptr<DischargeSession> session;
};
struct StopCommand {
  std::string reason;
};
using Command = std::variant<StartCommand, StopCommand>;

}  // namespace

struct ChannelWorker::Shared {
  Shared(std::shared_ptr<Slot> slot_, std::shared_ptr<Storage> storage_, double interval_)
      : slot(std::move(slot_)), storage(std::move(storage_)), interval(interval_), heartbeat(monotonic()) {}

  const std::shared_ptr<Slot> slot;
  const std::shared_ptr<Storage> storage;
  const double interval;
  const SecondsClock monotonic = monotonic_seconds();

  std::atomic<bool> ready = false;
  std::atomic<bool> busy = false;
  std::atomic<bool> off_confirmed = false;
  std::atomic<double> heartbeat;

  mutable std::mutex published_lock;  // guards message and last
  std::string message = "перевірка приладу";
  std::optional<Telemetry> last;

  std::mutex queue_lock;  // guards commands and stopping
  std::condition_variable wake;
  std::deque<Command> commands;
  bool stopping = false;

  // ---- the thread ----
  void run();
  void pass(bool& recovered, double& next_poll);
  void handle(const Command& command);
  void poll();
  void off();
  void recover(bool& recovered);
  void reopen_device();
  std::optional<Command> wait_for_command(double seconds);
  bool wait_for_stop(double seconds);
  bool stop_requested();

  void set_message(std::string text) {
    std::lock_guard lock(published_lock);
    message = std::move(text);
  }
  void set_last(std::optional<Telemetry> telemetry) {
    std::lock_guard lock(published_lock);
    last = std::move(telemetry);
  }
  void enqueue(Command command) {
    std::lock_guard lock(queue_lock);
    commands.push_back(std::move(command));
    wake.notify_all();
  }
};

ChannelWorker::ChannelWorker(std::shared_ptr<Slot> slot, std::shared_ptr<Storage> storage, double interval)
    : _shared(std::make_shared<Shared>(std::move(slot), std::move(storage), interval)),
      _thread(fmt::format("load-{}", _shared->slot->position->number), [shared = _shared] { shared->run(); }) {}

ChannelWorker::~ChannelWorker() { close(); }

void ChannelWorker::start(std::shared_ptr<DischargeSession> session) {
  if (_shared->busy || !_shared->ready || !_shared->off_confirmed) {
    throw std::runtime_error("прилад ще не готовий до запуску");
  }
  if (auto previous = _shared->slot->session.load(); previous && previous->pending_save()) {
    throw std::runtime_error("попередній результат ще не збережено");
  }
  _shared->busy = true;
  _shared->slot->session.store(session);
  _shared->enqueue(StartCommand{std::move(session)});
}

void ChannelWorker::stop(std::string reason) { _shared->enqueue(StopCommand{std::move(reason)}); }

void ChannelWorker::close() {
  begin_close();
  wait_closed(std::chrono::steady_clock::now() + CLOSE_WAIT);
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
double ChannelWorker::heartbeat() const { return _shared->heartbeat; }

std::string ChannelWorker::message() const {
  std::lock_guard lock(_shared->published_lock);
  return _shared->message;
}

std::optional<Telemetry> ChannelWorker::last() const {
  std::lock_guard lock(_shared->published_lock);
  return _shared->last;
}

// ---- the thread ----------------------------------------------------------------------------

void ChannelWorker::Shared::run() {
  bool recovered = false;
  double next_poll = 0.0;  // due at once
  while (!stop_requested()) {
    heartbeat = monotonic();
    try {
      pass(recovered, next_poll);
    } catch (const std::exception& e) {
      ready = false;
      off_confirmed = false;
      const std::string text = fmt::format("немає підтвердження OFF: {}", e.what());
      set_message(text);
      log()->warn("позиція {}: {}", slot->position->number, text);
      reopen_device();
      wait_for_stop(interval);
    }
  }
  try {
    off();
  } catch (const std::exception&) {
    logging::log_exception(*log(), spdlog::level::err, "не підтверджено OFF при завершенні працівника",
                           std::current_exception());
  }
}

void ChannelWorker::Shared::pass(bool& recovered, double& next_poll) {
  if (!ready) {
    off();
    recover(recovered);
    ready = true;
  }
  const double wait = std::clamp(next_poll - monotonic(), 0.0, COMMAND_WAIT_MAX);
  if (const auto command = wait_for_command(wait)) {
    handle(*command);
    next_poll = 0.0;
  }
  if (monotonic() < next_poll) return;
  poll();
  next_poll = monotonic() + interval;
}

void ChannelWorker::Shared::recover(bool& recovered) {
  if (recovered) return;  // once in the worker's life, not again after a reconnection
  const int closed = storage->recover_interrupted(slot->device->serial());
  set_message(closed > 0 ? "перерваний тест збережено як помилку" : "");
  recovered = true;
}

void ChannelWorker::Shared::handle(const Command& command) {
  if (const auto* start = std::get_if<StartCommand>(&command)) {
    try {
      start->session->start();
    } catch (const std::exception& e) {
      set_message(e.what());
    }
    busy = false;
    off_confirmed = start->session->off_confirmed();
    return;
  }
  const auto& stop = std::get<StopCommand>(command);
  if (auto session = slot->session.load()) {
    session->stop(stop.reason);
    off_confirmed = session->off_confirmed();
  } else {
    off();
  }
}

void ChannelWorker::Shared::poll() {
  const auto session = slot->session.load();
  if (session) {
    session->tick();
    off_confirmed = session->off_confirmed();
    set_last(session->last());
    set_message(session->message());
    if (session->link_error()) {
      slot->device->close();
      slot->device->open();
    }
  }
  if (!session || (finished(session->state()) && session->off_confirmed())) {
    const Telemetry telemetry = slot->device->measure();
    set_last(telemetry);
    off_confirmed = telemetry.switched_off();
    if (!telemetry.switched_off()) {
      off();
      set_message("вимкнено навантаження, увімкнене поза програмою");
    }
  }
}

void ChannelWorker::Shared::off() {
  off_confirmed = false;
  const Telemetry telemetry = slot->device->load(false);
  set_last(telemetry);
  off_confirmed = true;
}

void ChannelWorker::Shared::reopen_device() {
  try {
    slot->device->close();
  } catch (const std::exception&) {
  }
  try {
    slot->device->open();
  } catch (const std::exception&) {
  }
}

std::optional<Command> ChannelWorker::Shared::wait_for_command(double seconds) {
  std::unique_lock lock(queue_lock);
  wake.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping || !commands.empty(); });
  if (stopping || commands.empty()) return std::nullopt;
  Command command = std::move(commands.front());
  commands.pop_front();
  return command;
}

bool ChannelWorker::Shared::wait_for_stop(double seconds) {
  std::unique_lock lock(queue_lock);
  return wake.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping; });
}

bool ChannelWorker::Shared::stop_requested() {
  std::lock_guard lock(queue_lock);
  return stopping;
}

}  // namespace stand
