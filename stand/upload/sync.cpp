#include "stand/upload/sync.h"

#include <fmt/format.h>

#include "stand/util/logging.h"

namespace stand {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("sync"); }

template <typename Kind>
bool is(const std::exception& failure) {
  return dynamic_cast<const Kind*>(&failure) != nullptr;
}

// Another program holding the database, or a file that cannot take a write: no retry mends them.
std::optional<std::string> local_database_action(const StorageError& failure) {
  if (failure.busy())
    return fmt::format("базу результатів тримає інша програма ({}); закрийте її, і вивантаження піде далі",
                       failure.what());
  if (failure.unwritable())
    return fmt::format("база результатів не записується ({}); перевірте місце на диску і права на файл бази",
                       failure.what());
  return std::nullopt;
}

}  // namespace

SyncResult failed_flush(const std::exception& failure, int left) {
  if (const auto* local = dynamic_cast<const StorageError*>(&failure)) {
    if (auto action = local_database_action(*local))
      return SyncResult{.left = left, .error = std::move(*action), .needs_operator = true};
  }
  return SyncResult{.left = left,
                    .error = failure.what(),
                    .denied = is<SheetsAccessError>(failure),
                    .needs_operator = is<SheetsNeedsOperator>(failure)};
}

Syncer::Syncer(std::shared_ptr<Storage> storage, std::shared_ptr<RowSink> sink, int batch, Destination destination)
    : _storage(std::move(storage)), _sink(std::move(sink)), _batch(batch), _destination(destination) {}

std::vector<Run> Syncer::pending() const { return _storage->pending_sync(_batch, _destination); }

SyncResult Syncer::flush() {
  std::lock_guard lock(_lock);
  return _flush();
}

SyncResult Syncer::_flush() {
  const std::vector<Run> waiting = pending();
  const int count = static_cast<int>(waiting.size());
  if (waiting.empty()) {
    try {
      return SyncResult{.heard = _sink->check()};
    } catch (const std::exception& failure) {
      SyncResult result = failed_flush(failure);
      log()->warn("{} не відкривається: {}", _destination == Destination::LAB ? "лабораторна база" : "таблиця",
                  result.error);
      return result;
    }
  }
  try {
    _sink->write_runs(waiting);
  } catch (const std::exception& failure) {
    SyncResult result = failed_flush(failure, count);
    log()->warn("черга лишається на місці: {}", result.error);
    return result;
  }
  std::vector<std::int64_t> ids;
  for (const Run& run : waiting) {
    if (run.id) ids.push_back(*run.id);
  }
  try {
    _storage->mark_synced(ids, _destination);
  } catch (const std::exception& failure) {
    // The runs are at the destination already; the next flush finds them by their identity.
    SyncResult result = failed_flush(failure, count);
    result.error = "локальне підтвердження не збережено: " + result.error;
    return result;
  }
  const int left = static_cast<int>(_storage->pending_sync(COUNT_LIMIT, _destination).size());
  return SyncResult{.sent = count, .left = left, .heard = true};
}

struct SyncWorker::Shared {
  Shared(std::vector<std::shared_ptr<Syncer>> syncers_, std::chrono::milliseconds interval_, SteadyClock clock_)
      : syncers(std::move(syncers_)), interval(interval_), clock(std::move(clock_)), reports(syncers.size()) {}

  const std::vector<std::shared_ptr<Syncer>> syncers;
  const std::chrono::milliseconds interval;
  const SteadyClock clock;

  std::atomic<bool> busy = true;               // the first flush is due at once
  std::vector<Published<SyncReport>> reports;  // one per syncer, in their order

  std::mutex wake_lock;  // guards woken and stopping
  std::condition_variable wake;
  bool woken = false;
  bool stopping = false;

  // ---- the thread ----
  void run();
  bool wait_for_turn();
  // Every syncer in turn, each batch after batch while its backlog remains, so that it goes out
  // in one pass; a failure waits for the next turn. Each result counts every run the pass sent.
  void flush();
  void flush(std::size_t index);
  SyncResult flush_once(Syncer& syncer);
  bool closing();
};

SyncWorker::SyncWorker(std::vector<std::shared_ptr<Syncer>> syncers, std::chrono::milliseconds interval,
                       SteadyClock clock)
    : _shared(std::make_shared<Shared>(std::move(syncers), interval, std::move(clock))),
      _thread("sheets", [shared = _shared] { shared->run(); }) {
  request();
}

SyncWorker::SyncWorker(std::shared_ptr<Syncer> syncer, std::chrono::milliseconds interval, SteadyClock clock)
    : SyncWorker(std::vector{std::move(syncer)}, interval, std::move(clock)) {}

SyncWorker::~SyncWorker() { close(); }

void SyncWorker::request() {
  std::lock_guard lock(_shared->wake_lock);
  _shared->woken = true;
  _shared->wake.notify_all();
}

void SyncWorker::close() {
  {
    std::lock_guard lock(_shared->wake_lock);
    _shared->stopping = true;
    _shared->wake.notify_all();
  }
  _thread.join_for(CLOSE_WAIT);
}

bool SyncWorker::busy() const { return _shared->busy; }
SyncResult SyncWorker::result() const { return report().result; }
SyncReport SyncWorker::report() const {
  return _shared->reports.empty() ? SyncReport{} : _shared->reports.front().get();
}

std::optional<SyncReport> SyncWorker::report(Destination destination) const {
  for (std::size_t i = 0; i < _shared->syncers.size(); ++i) {
    if (_shared->syncers[i]->destination() == destination) return _shared->reports[i].get();
  }
  return std::nullopt;
}
SteadyTime SyncWorker::now() const { return _shared->clock(); }

// ---- the thread ----------------------------------------------------------------------------

void SyncWorker::Shared::run() {
  while (wait_for_turn()) flush();
}

// Waits for a request or the interval; false once the worker is closing.
bool SyncWorker::Shared::wait_for_turn() {
  std::unique_lock lock(wake_lock);
  wake.wait_for(lock, interval, [this] { return woken || stopping; });
  woken = false;
  return !stopping;
}

void SyncWorker::Shared::flush() {
  busy = true;
  for (std::size_t i = 0; i < syncers.size() && !closing(); ++i) flush(i);
  busy = false;
}

void SyncWorker::Shared::flush(std::size_t index) {
  int sent = 0;
  bool heard = false;
  SyncResult outcome;
  do {
    outcome = flush_once(*syncers[index]);
    sent += outcome.sent;
    heard = heard || outcome.heard;
  } while (outcome.ok() && outcome.sent > 0 && outcome.left > 0 && !closing());
  outcome.sent = sent;
  outcome.heard = heard;
  const SteadyTime now = clock();
  Published<SyncReport>& report = reports[index];
  std::optional<SteadyTime> heard_at = report.get().heard_at;
  if (heard) heard_at = now;
  report.set(SyncReport{.result = std::move(outcome), .at = now, .heard_at = heard_at});
}

SyncResult SyncWorker::Shared::flush_once(Syncer& syncer) {
  try {
    return syncer.flush();
  } catch (...) {
    logging::log_exception(*log(), spdlog::level::err, "помилка синхронізації", std::current_exception());
    try {
      throw;
    } catch (const std::exception& failure) {
      return failed_flush(failure);
    } catch (...) {
      return SyncResult{.error = "невідома помилка"};
    }
  }
}

bool SyncWorker::Shared::closing() {
  std::lock_guard lock(wake_lock);
  return stopping;
}

}  // namespace stand
