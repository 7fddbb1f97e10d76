/*
 * Moves finished runs from the results database to their destinations in the background. Each
 * SyncWorker lane has a thread that waits for a request or the interval, then has its Syncer flush
 * batch after batch; a Syncer reads a batch from Storage, hands it to the RowSink, and
 * QueueReceipts marks the runs while the sink is still sending. Failures become a SyncResult
 * instead of ending the thread, and each pass leaves a SyncReport for other threads to read. Two
 * locks are involved: the Syncer's is held for a whole flush, network included, while a lane's
 * wake_lock guards only its flags and is held briefly, so asking for a flush does not wait for
 * one.
 */
#include "stand/upload/sync.h"

#include <fmt/format.h>

#include <algorithm>

#include "stand/upload/lab_link.h"
#include "stand/util/logging.h"

namespace stand {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("sync"); }

// Matches derived types too, and works only on a reference to the exception as thrown, since a
// copy made as std::exception would have lost its type.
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

// The destination's name for messages to the operator, unlike thread_name() below, which names
// threads.
const char* destination_name(Destination destination) {
  return destination == Destination::LAB ? "лабораторна база" : "таблиця";
}

// Marks each run in the results database as soon as the destination has spoken of it, so that a
// failure later in the batch never sends a confirmed run again.
class QueueReceipts : public RunReceipts {
 public:
  QueueReceipts(Storage& storage, Destination destination) : _storage(storage), _destination(destination) {}

  void confirmed(std::span<const Run> runs) override {
    std::vector<std::int64_t> ids;
    for (const Run& run : runs) {
      if (run.id) ids.push_back(*run.id);
    }
    // Marked before counted: if the database refuses the mark, `sent` stays as it was and these
    // runs still count among those left.
    _marking([&] { _storage.mark_synced(ids, _destination); });
    sent += static_cast<int>(runs.size());
  }

  // Logged first, so that the reason is on record even if the database then fails to store it. As
  // with confirmed runs, the counters change only after the mark has been taken.
  void refused(const Run& run, const std::string& reason) override {
    const std::int64_t id = run.id.value_or(0);
    log()->error("{}: запис №{} не прийнято, його відкладено в локальній базі: {}", destination_name(_destination), id,
                 reason);
    _marking([&] { _storage.set_aside(id, _destination, reason); });
    ++set_aside;
    latest = id;
    latest_reason = reason;
  }

  int sent = 0;
  int set_aside = 0;
  std::int64_t latest = 0;
  std::string latest_reason;
  bool marking_failed = false;  // the local database did not take a mark: the failure is its own

 private:
  // Notes that the failure came from the local database and throws it on, out through the sink's
  // send() to _flush(). There the flag tells it apart from a failure of the destination, after
  // which the runs may not have arrived.
  template <typename Mark>
  void _marking(Mark mark) {
    try {
      mark();
    } catch (...) {
      marking_failed = true;
      throw;
    }
  }

  Storage& _storage;
  const Destination _destination;
};

}  // namespace

// A database that is busy or cannot be written gets an instruction for the operator. Other storage
// errors fall through and keep their own text, like failures of the sink.
SyncResult failed_flush(const std::exception& failure, int left) {
  if (const auto* local = dynamic_cast<const StorageError*>(&failure)) {
    if (auto action = local_database_action(*local))
      return SyncResult{.left = left, .error = std::move(*action), .needs_operator = true};
  }
  return SyncResult{.left = left,
                    .error = failure.what(),
                    .denied = is<SheetsAccessError>(failure),
                    .needs_operator = is<SheetsNeedsOperator>(failure) || is<LabNeedsPerson>(failure)};
}

Syncer::Syncer(std::shared_ptr<Storage> storage, std::shared_ptr<RowSink> sink, int batch, Destination destination)
    : _storage(std::move(storage)), _sink(std::move(sink)), _batch(batch), _destination(destination) {}

std::vector<Run> Syncer::pending() const { return _storage->pending_sync(_batch, _destination); }

SyncResult Syncer::flush() {
  // Held through the sending, so a second caller waits until the whole batch is done.
  std::lock_guard lock(_lock);
  SyncResult result = _flush();
  // Read after _flush() and under the same lock, so the notice already covers runs this batch set
  // aside.
  result.set_aside_notice = _set_aside_notice();
  result.warning = _sink->warning();
  return result;
}

SyncResult Syncer::_flush() {
  const std::vector<Run> waiting = pending();
  const int count = static_cast<int>(waiting.size());
  if (waiting.empty()) {
    _left = 0;
    // With nothing to send, the destination is still checked, so that a lost connection or refused
    // access shows before the next run finishes.
    try {
      return SyncResult{.heard = _sink->check()};
    } catch (const std::exception& failure) {
      SyncResult result = failed_flush(failure);
      log()->warn("{} не відкривається: {}", destination_name(_destination), result.error);
      return result;
    }
  }
  // Declared outside the try block because its counts are needed after a failure: they tell how
  // far the batch got.
  QueueReceipts receipts(*_storage, _destination);
  std::optional<SyncResult> failed;
  try {
    _sink->send(waiting, receipts);
  } catch (const std::exception& failure) {
    // Of 50 runs with 20 confirmed and 1 set aside before the failure, 29 are left. This counts
    // the batch only, not the queue behind it.
    failed = failed_flush(failure, count - receipts.sent - receipts.set_aside);
    if (receipts.marking_failed) {
      // The runs are at the destination already; the next flush finds them by their identity.
      failed->error = "локальне підтвердження не збережено: " + failed->error;
    } else {
      log()->warn("черга лишається на місці: {}", failed->error);
    }
  }
  // Done after a failure too, since runs set aside before it are already out of the queue and will
  // not be reported again.
  if (receipts.set_aside > 0) {
    _set_aside.count += receipts.set_aside;
    _set_aside.latest = receipts.latest;
    _set_aside.reason = receipts.latest_reason;
  }
  if (failed) {
    // Forgetting the count makes the next successful batch count the queue afresh, instead of
    // subtracting from a number this partial batch has made stale.
    _left.reset();
    failed->sent = receipts.sent;
    failed->set_aside = receipts.set_aside;
    return *failed;
  }
  const int handled = receipts.sent + receipts.set_aside;
  return SyncResult{.sent = receipts.sent,
                    .left = _left_after(handled, count == _batch),
                    .heard = receipts.sent > 0,
                    .set_aside = receipts.set_aside};
}

// A batch short of full was the end of the queue, and what came since is counted anew, which
// reads little. A full batch takes its runs off the count of the previous flush; runs that
// finished meanwhile are counted once the count runs short of a batch.
int Syncer::_left_after(int handled, bool whole_batch) {
  // With batches of 50 and 180 left, full batches give 130 and then 80 by subtraction; the next
  // would give 30, which is less than a batch, so the queue is counted again. The first full batch
  // has no earlier count and is counted as well.
  if (whole_batch && _left && *_left - handled >= _batch) {
    *_left -= handled;
    return *_left;
  }
  _left = static_cast<int>(_storage->queue_length(_destination));
  return *_left;
}

std::string Syncer::_set_aside_notice() const {
  if (_set_aside.count == 0) return {};
  if (_set_aside.count == 1)
    return fmt::format("запис №{} не прийнято: {}; решта надсилається", _set_aside.latest, _set_aside.reason);
  return fmt::format("не прийнято записів: {}, останній №{}: {}; решта надсилається", _set_aside.count,
                     _set_aside.latest, _set_aside.reason);
}

// ---- the worker ----------------------------------------------------------------------------

struct SyncWorker::Lane {
  // A lane is shared by the worker and its thread, so it has its own copy of the clock and must
  // not refer back to the SyncWorker, which may be gone first.
  Lane(std::shared_ptr<Syncer> syncer_, std::chrono::milliseconds interval_, SteadyClock clock_)
      : syncer(std::move(syncer_)), interval(interval_), clock(std::move(clock_)) {}

  const std::shared_ptr<Syncer> syncer;
  const std::chrono::milliseconds interval;
  const SteadyClock clock;

  std::atomic<bool> busy = true;  // the first flush is due at once
  Published<SyncReport> report;

  std::mutex wake_lock;  // guards woken and stopping
  std::condition_variable wake;
  bool woken = false;
  bool stopping = false;

  void request();
  void stop();

  // ---- the thread ----
  void run();
  bool wait_for_turn();
  // Batch after batch while the backlog remains, so that it goes out in one pass; a failure waits
  // for the next turn. The result counts every run the pass sent.
  void flush();
  SyncResult flush_once();
  bool closing();
};

namespace {

const char* thread_name(Destination destination) { return destination == Destination::LAB ? "lab" : "sheets"; }

}  // namespace

SyncWorker::SyncWorker(std::vector<std::shared_ptr<Syncer>> syncers, std::chrono::milliseconds interval,
                       SteadyClock clock)
    : _clock(clock) {
  // The destination is read before the syncer is moved into its lane. When two syncers have the
  // same destination, the first is kept and the later one ignored.
  for (auto& syncer : syncers) {
    const Destination destination = syncer->destination();
    if (_lane(destination) != nullptr) continue;
    auto lane = std::make_shared<Lane>(std::move(syncer), interval, clock);
    // The thread's function holds its own shared pointer, so the lane outlives a worker that
    // stopped waiting for it. The capture has to come before the pointer is moved into _lanes.
    _threads.emplace_back(thread_name(destination), [lane] { lane->run(); });
    _lanes.push_back(std::move(lane));
  }
  request();
}

SyncWorker::SyncWorker(std::shared_ptr<Syncer> syncer, std::chrono::milliseconds interval, SteadyClock clock)
    : SyncWorker(std::vector{std::move(syncer)}, interval, std::move(clock)) {}

SyncWorker::~SyncWorker() { close(); }

void SyncWorker::request() {
  // _lanes is filled in the constructor and not changed afterwards, which is why other threads may
  // go through it without a lock.
  for (const auto& lane : _lanes) lane->request();
}

void SyncWorker::close() {
  // All lanes are told to stop before any is waited for, and they share one deadline: two slow
  // lanes cost 200 ms together, not 200 ms each.
  for (const auto& lane : _lanes) lane->stop();
  const auto deadline = std::chrono::steady_clock::now() + CLOSE_WAIT;
  for (NamedThread& thread : _threads) thread.join_until(deadline);
}

bool SyncWorker::busy() const {
  return std::ranges::any_of(_lanes, [](const auto& lane) { return lane->busy.load(); });
}

bool SyncWorker::busy(Destination destination) const {
  const Lane* lane = _lane(destination);
  return lane != nullptr && lane->busy;
}

SyncResult SyncWorker::result() const { return report().result; }

// A worker without syncers gives a default report, while the overload with a destination tells "no
// such lane" apart from "no flush yet".
SyncReport SyncWorker::report() const { return _lanes.empty() ? SyncReport{} : _lanes.front()->report.get(); }

std::optional<SyncReport> SyncWorker::report(Destination destination) const {
  const Lane* lane = _lane(destination);
  if (lane == nullptr) return std::nullopt;
  return lane->report.get();
}

SteadyTime SyncWorker::now() const { return _clock(); }

bool SyncWorker::alive() const {
  return std::ranges::any_of(_threads, [](const NamedThread& thread) { return thread.alive(); });
}

// Null when no lane serves the destination. The constructor also relies on this to notice
// duplicates while it fills _lanes.
const SyncWorker::Lane* SyncWorker::_lane(Destination destination) const {
  for (const auto& lane : _lanes) {
    if (lane->syncer->destination() == destination) return lane.get();
  }
  return nullptr;
}

void SyncWorker::Lane::request() {
  std::lock_guard lock(wake_lock);
  // The flag outlasts the notification: a request made during a flush, or before the thread first
  // waits, is found at the next wait. Several requests before that become one flush.
  woken = true;
  wake.notify_all();
}

void SyncWorker::Lane::stop() {
  std::lock_guard lock(wake_lock);
  stopping = true;
  wake.notify_all();
}

// ---- the thread ----------------------------------------------------------------------------

void SyncWorker::Lane::run() {
  while (wait_for_turn()) flush();
}

// Waits for a request or the interval; false once the worker is closing.
bool SyncWorker::Lane::wait_for_turn() {
  std::unique_lock lock(wake_lock);
  // The condition is tested before sleeping and after each wake-up, so an earlier request returns
  // at once and a spurious wake-up does not. The result is ignored because a timeout and a request
  // both lead to a flush.
  wake.wait_for(lock, interval, [this] { return woken || stopping; });
  // Cleared before the flush starts, not after it, so that a request arriving meanwhile brings
  // another pass.
  woken = false;
  return !stopping;
}

void SyncWorker::Lane::flush() {
  busy = true;
  int sent = 0;
  bool heard = false;
  SyncResult outcome;
  // With 120 runs and batches of 50, this sends 50, 50 and 20. It goes on only while a batch
  // succeeds and moves at least one run; without that second condition, a batch that moved nothing
  // would be repeated without a pause. closing() is asked between batches, so a long backlog does
  // not hold up the end of the thread.
  do {
    outcome = flush_once();
    sent += outcome.sent;
    heard = heard || outcome.heard;
  } while (outcome.ok() && outcome.sent + outcome.set_aside > 0 && outcome.left > 0 && !closing());
  // Sent and heard cover the whole pass, while the error and the number left are those of its last
  // batch.
  outcome.sent = sent;
  outcome.heard = heard;
  const SteadyTime now = clock();
  // Without an answer in this pass, the time of the earlier one is carried over. Reading and then
  // setting the report needs no lock, since only this thread sets it.
  std::optional<SteadyTime> heard_at = report.get().heard_at;
  if (heard) heard_at = now;
  report.set(SyncReport{.result = std::move(outcome), .at = now, .heard_at = heard_at});
  // Cleared after the report is set, so that whoever sees the lane idle can already read this
  // pass's result.
  busy = false;
}

// Syncer::flush() turns failures of sending into results, so what arrives here is chiefly a
// database that could not list or count the queue. Nothing may escape, because an exception
// leaving a thread's function would end the program.
SyncResult SyncWorker::Lane::flush_once() {
  try {
    return syncer->flush();
  } catch (...) {
    logging::log_exception(*log(), spdlog::level::err, "помилка синхронізації", std::current_exception());
    // Thrown again only to learn its type: a catch-all handler has no object to pass to
    // failed_flush(). Something that is no std::exception still gets a text, since an empty error
    // would count as success.
    try {
      throw;
    } catch (const std::exception& failure) {
      return failed_flush(failure);
    } catch (...) {
      return SyncResult{.error = "невідома помилка"};
    }
  }
}

bool SyncWorker::Lane::closing() {
  // `stopping` is a plain bool written by the closing thread, so it has to be read under the lock.
  std::lock_guard lock(wake_lock);
  return stopping;
}

}  // namespace stand
