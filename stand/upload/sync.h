#pragma once

// An upload queue is no structure of its own: it is the finished "done" runs of the results
// database without the mark of one destination (the worksheet or the lab database). A syncer
// moves them to that destination's row sink one batch at a time and marks each run as soon as the
// sink has confirmed it; a run the destination cannot take for its own content is set aside (kept,
// with the reason, out of that queue) and the rest go on. The sync worker gives every syncer a
// thread of its own ("sheets", "lab"), which flushes at once, on request, again at once while a
// backlog remains, and every 30 s, so that no other thread waits for the network and a slow or
// failing destination never holds up the other.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stand/results/storage.h"
#include "stand/upload/sheets.h"
#include "stand/util/clock.h"
#include "stand/util/published.h"
#include "stand/util/threads.h"

namespace stand {

// The outcome of one flush.
struct SyncResult {
  int sent = 0;         // runs written and marked synced by this flush
  int left = 0;         // runs still waiting
  std::string error;    // what ended the flush; empty on success
  bool denied = false;  // the error is an access refusal (SheetsAccessError), which names whom to share with
  // Trying again will not help until a person acts (a row in the way, access or the worksheet's
  // claim refused, a key file or a local database that cannot be used): `error` says what to do.
  bool needs_operator = false;
  bool heard = false;  // the destination answered: the runs were confirmed, or it was opened afresh
  int set_aside = 0;   // runs this flush set aside
  // The runs the destination refused since the program started, for the operator, empty without
  // any: "запис №7 не прийнято: {reason}; решта надсилається".
  std::string set_aside_notice;
  std::string warning;  // the destination's own (RowSink::warning), empty without one

  bool ok() const { return error.empty(); }
};

// The latest flush's result and when it ended. An open destination with nothing to send is not
// asked anything, so the last answer may be older than the last flush.
struct SyncReport {
  SyncResult result;
  std::optional<SteadyTime> at;        // absent until the first flush ends
  std::optional<SteadyTime> heard_at;  // when the destination last answered
};

// The result of a flush that `failure` ended with `left` runs still waiting: the text of the
// failure, a local database's in words that say what to do, and whether a person is needed.
SyncResult failed_flush(const std::exception& failure, int left = 0);

class Syncer {
 public:
  static constexpr int BATCH = 50;
  static constexpr std::int64_t COUNT_LIMIT = 100000;  // runs read at most to count what is left

  Syncer(std::shared_ptr<Storage> storage, std::shared_ptr<RowSink> sink, int batch = BATCH,
         Destination destination = Destination::SHEET);

  Destination destination() const { return _destination; }

  // The first `batch` runs of the queue, oldest first.
  std::vector<Run> pending() const;
  // Sends one batch at most. A failure of the sink or of marking becomes the result's error;
  // only a failure of the database to list or count the queue escapes.
  SyncResult flush();

 private:
  struct SetAside {
    int count = 0;
    std::int64_t latest = 0;  // the id of the latest run set aside
    std::string reason;
  };

  SyncResult _flush();
  int _left_after(int handled, bool whole_batch);
  std::string _set_aside_notice() const;

  const std::shared_ptr<Storage> _storage;
  const std::shared_ptr<RowSink> _sink;
  const int _batch;
  const Destination _destination;
  std::mutex _lock;  // one flush at a time; guards the sink and what follows
  // What is left after the latest flush, while a backlog drains batch after batch: counting the
  // queue anew after every batch would read it whole each time.
  std::optional<int> _left;
  SetAside _set_aside;
};

class SyncWorker {
 public:
  static constexpr std::chrono::milliseconds INTERVAL{30000};
  static constexpr std::chrono::milliseconds CLOSE_WAIT{200};

  // Starts a thread for each syncer, at most one per destination ("sheets" for the worksheet,
  // "lab" for the lab database), and asks each for its first flush at once. Each result is stamped
  // with `clock`'s time.
  explicit SyncWorker(std::vector<std::shared_ptr<Syncer>> syncers, std::chrono::milliseconds interval = INTERVAL,
                      SteadyClock clock = monotonic_clock());
  explicit SyncWorker(std::shared_ptr<Syncer> syncer, std::chrono::milliseconds interval = INTERVAL,
                      SteadyClock clock = monotonic_clock());
  // Closes, as `close` does.
  ~SyncWorker();
  SyncWorker(const SyncWorker&) = delete;
  SyncWorker& operator=(const SyncWorker&) = delete;

  // Any thread: a flush as soon as the thread is free. Never blocks on a flush.
  void request();
  // Asks the threads to end and waits at most CLOSE_WAIT for all of them; a flush under way is
  // not interrupted and is left to end by itself.
  void close();

  // Readable from any thread without waiting on a flush. `busy` holds from construction until
  // every destination's first flush ends, and while any destination flushes.
  bool busy() const;
  // Whether the destination's own thread flushes now; false without a syncer for it.
  bool busy(Destination destination) const;
  // The first syncer's (the worksheet's when there is one): the latest pass's result, all
  // defaults before the first.
  SyncResult result() const;
  SyncReport report() const;
  // The latest report of the destination's syncer; absent when the worker has none for it.
  std::optional<SyncReport> report(Destination destination) const;
  // The clock that stamps the results.
  SteadyTime now() const;
  // Whether any destination's thread still runs.
  bool alive() const;

 private:
  struct Lane;  // one destination: what its thread uses, kept alive by the thread after a timed-out close

  const Lane* _lane(Destination destination) const;

  const SteadyClock _clock;
  std::vector<std::shared_ptr<Lane>> _lanes;  // in the syncers' order
  std::vector<NamedThread> _threads;          // one per lane
};

}  // namespace stand
