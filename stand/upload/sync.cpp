#include "stand/upload/sync.h"

#include "stand/util/logging.h"

namespace stand {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("sync"); }

bool is_access_refusal(const std::exception& failure) {
  return dynamic_cast<const SheetsAccessError*>(&failure) != nullptr;
}

std::string text_of(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "невідома помилка";
  }
}

}  // namespace

Syncer::Syncer(std::shared_ptr<Storage> storage, std::shared_ptr<RowSink> sink, int batch)
    : _storage(std::move(storage)), _sink(std::move(sink)), _batch(batch) {}

std::vector<Run> Syncer::pending() const { return _storage->pending_sync(_batch); }

SyncResult Syncer::flush() {
  std::lock_guard lock(_lock);
  return _flush();
}

SyncResult Syncer::_flush() {
  const std::vector<Run> waiting = pending();
  const int count = static_cast<int>(waiting.size());
  if (waiting.empty()) {
    try {
      _sink->check();
    } catch (const std::exception& failure) {
      log()->warn("таблиця не відкривається: {}", failure.what());
      return SyncResult{.error = failure.what(), .denied = is_access_refusal(failure)};
    }
    return SyncResult{};
  }
  try {
    _sink->write_runs(waiting);
  } catch (const std::exception& failure) {
    log()->warn("черга лишається на місці: {}", failure.what());
    return SyncResult{.left = count, .error = failure.what(), .denied = is_access_refusal(failure)};
  }
  std::vector<std::int64_t> ids;
  for (const Run& run : waiting) {
    if (run.id) ids.push_back(*run.id);
  }
  try {
    _storage->mark_synced(ids);
  } catch (const std::exception& failure) {
    // The rows are in the worksheet already; the next flush finds them by their identity.
    return SyncResult{.left = count, .error = std::string("локальне підтвердження не збережено: ") + failure.what()};
  }
  const int left = static_cast<int>(_storage->pending_sync(COUNT_LIMIT).size());
  return SyncResult{.sent = count, .left = left};
}

struct SyncWorker::Shared {
  Shared(std::shared_ptr<Syncer> syncer_, std::chrono::milliseconds interval_)
      : syncer(std::move(syncer_)), interval(interval_) {}

  const std::shared_ptr<Syncer> syncer;
  const std::chrono::milliseconds interval;

  std::atomic<bool> busy = true;  // the first flush is due at once
  Published<SyncResult> result;

  std::mutex wake_lock;  // guards woken and stopping
  std::condition_variable wake;
  bool woken = false;
  bool stopping = false;

  // ---- the thread ----
  void run();
  bool wait_for_turn();
  // Batch after batch while a backlog remains, so that it goes out in one pass; a failure waits
  // for the next turn. The result counts every run the pass sent.
  void flush();
  SyncResult flush_once();
  bool closing();
};

SyncWorker::SyncWorker(std::shared_ptr<Syncer> syncer, std::chrono::milliseconds interval)
    : _shared(std::make_shared<Shared>(std::move(syncer), interval)),
      _thread("sheets", [shared = _shared] { shared->run(); }) {
  request();
}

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
SyncResult SyncWorker::result() const { return _shared->result.get(); }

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
  int sent = 0;
  SyncResult outcome;
  do {
    outcome = flush_once();
    sent += outcome.sent;
  } while (outcome.ok() && outcome.sent > 0 && outcome.left > 0 && !closing());
  outcome.sent = sent;
  result.set(outcome);
  busy = false;
}

SyncResult SyncWorker::Shared::flush_once() {
  try {
    return syncer->flush();
  } catch (...) {
    logging::log_exception(*log(), spdlog::level::err, "помилка синхронізації", std::current_exception());
    return SyncResult{.error = text_of(std::current_exception())};
  }
}

bool SyncWorker::Shared::closing() {
  std::lock_guard lock(wake_lock);
  return stopping;
}

}  // namespace stand
