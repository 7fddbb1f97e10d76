#pragma once

// The stand at run time, below any window: its positions with their loads, one channel worker
// per load and the upload's sync worker, all owned here; what each position is doing; the
// set-points the operator has given each position for its next start; the operator's actions
// with their refusals; the close protocol's state; and the state document of the support record.
// The window, the remote desk and the smoke test only show it and call its actions, so every
// way to act on the stand meets the same rules.
//
// Threads: every operation is made by one thread (the GUI thread in the program); the workers it
// owns run their own, and everything read from them is what they publish.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stand/config/config.h"
#include "stand/discharge/workers.h"
#include "stand/upload/sync.h"
#include "stand/util/clock.h"

namespace stand {

// What a position is doing, the first that holds: as its card shows it and its rules read it.
enum class Situation {
  NO_LOAD,          // no load was found for the position
  STARTING,         // a start is under way in the worker
  RUNNING,          // a discharge runs
  NOT_READY,        // the worker has not confirmed the load OFF since it began or lost the link
  OFF_UNCONFIRMED,  // nothing runs, and the load's OFF is not confirmed
  SAVE_PENDING,     // finished and off, the result still waits to be saved
  IDLE,             // ready, and nothing was started since the program began
  FINISHED,         // ready, the last discharge finished, off and saved
};
// "no-load", "starting", "running", "not-ready", "off-unconfirmed", "save-pending", "idle", "finished".
std::string_view text(Situation situation);

// Whether the loads are simulated (demonstration, smoke test) or real, for support.
enum class SupportMode { SIMULATION, HARDWARE };
std::string_view text(SupportMode mode);  // "simulation", "hardware"

// What the operator can do to a position, from the card, the top row or remotely.
enum class Action { START, STOP, SET_CURRENT, SET_CUTOFF, SET_EXPECTED };
// "start", "stop", "current", "cutoff", "expected": as remote commands name them.
std::string_view text(Action action);
// The set-point an action sets, or null for a start or a stop.
const SetpointLimits* limits_of(Action action);

// The refusals of an action for what the position is doing, as remote commands report them.
constexpr std::string_view STAND_UNAVAILABLE = "window is unavailable";
constexpr std::string_view NOT_POSSIBLE_NOW = "button is disabled";
constexpr std::string_view SETTINGS_LOCKED = "settings are locked while running";

// The set-points of the next start of a position, as the card shows them.
struct Setpoints {
  double current_a = CURRENT_LIMITS.initial;
  double cutoff_v = CUTOFF_LIMITS.initial;
  double expected_ah = EXPECTED_LIMITS.initial;

  bool operator==(const Setpoints&) const = default;
};

// A position as it is at one moment: what its worker and its session publish, read once.
struct PositionView {
  int number = 0;
  bool has_load = false;
  std::string serial;                   // of the load; empty without one
  std::optional<OpenFailure> unopened;  // why the position's load could not be opened
  bool link_lost = false;               // the load stopped answering and has not answered since
  Situation situation = Situation::NO_LOAD;
  State state = State::IDLE;  // of the latest session; idle without one
  bool ready = false;
  bool busy = false;
  bool off_confirmed = false;
  bool pending_save = false;
  std::string message;                        // the worker's
  std::optional<Telemetry> last;              // the worker's latest measurement
  std::shared_ptr<DischargeSession> session;  // the latest, or null
  // Without a session: the position's last finished run from before the program began, or null.
  std::shared_ptr<const Run> earlier;

  bool can_start() const { return situation == Situation::IDLE || situation == Situation::FINISHED; }
  bool can_stop() const;
  bool can_edit() const { return situation != Situation::STARTING && situation != Situation::RUNNING; }
};

// Why a start did not happen: a box's title and its text.
struct Refusal {
  std::string title;
  std::string text;
};

// The close protocol, as the window's timer looks at it.
enum class CloseState {
  OPEN,          // no close asked
  WAITING,       // every position was told to stop; OFFs or saves still missing
  SAFE,          // every load is confirmed OFF and every result saved
  MANUAL_CHECK,  // MANUAL_CHECK_AFTER passed without that: the operator must check by hand
};

struct RuntimeOptions {
  // The workers' polls and heartbeats and the close protocol's deadline.
  SteadyClock clock = monotonic_clock();
  // The workers' waits between passes; null: waits that a command or the close ends early.
  Sleeper pause;
  std::chrono::milliseconds sync_interval = SyncWorker::INTERVAL;
  // How long `close` waits for the workers, all against one deadline.
  std::chrono::milliseconds close_wait = ChannelWorker::CLOSE_WAIT;
  // Told of each start that will be handed to a worker, on the operator's thread, before the
  // session first reads the cell: the demonstration swaps its simulated cells there. May be null.
  std::function<void(const Plan&)> before_start;
};

class StandRuntime {
 public:
  // How long the close protocol waits for confirmed OFFs and saved results before the operator
  // is asked to check the stand by hand.
  static constexpr std::chrono::seconds MANUAL_CHECK_AFTER{5};

  // `slots` in position order. Makes the sync worker when there are syncers, then one channel
  // worker for every position with a load: the first discharge to finish already finds the
  // sync worker to wake.
  StandRuntime(std::shared_ptr<Config> config, std::shared_ptr<Storage> storage,
               std::vector<std::shared_ptr<Slot>> slots, std::vector<std::shared_ptr<Syncer>> syncers = {},
               RuntimeOptions options = {});
  // Closes, as `close` does, and takes the workers out of the slots.
  ~StandRuntime();
  StandRuntime(const StandRuntime&) = delete;
  StandRuntime& operator=(const StandRuntime&) = delete;

  const std::shared_ptr<Config>& config() const { return _config; }
  const std::shared_ptr<Storage>& storage() const { return _storage; }
  const std::vector<std::shared_ptr<Slot>>& slots() const { return _slots; }
  // Null without a spreadsheet.
  const std::shared_ptr<SyncWorker>& sync_worker() const { return _sync_worker; }

  // Every position has a load, and every load is simulated: the demonstration and the smoke test.
  bool simulated() const;
  SupportMode mode() const { return simulated() ? SupportMode::SIMULATION : SupportMode::HARDWARE; }

  // ---- what the positions do ----------------------------------------------------------------

  // Positions in slot order; absent for a number the stand does not have.
  std::optional<PositionView> view(int number) const;
  std::vector<PositionView> views() const;
  int running_count() const;
  // The positions that could start now, in order.
  std::vector<int> startable() const;

  // ---- the operator's actions ---------------------------------------------------------------

  // Why `action` on position `number` cannot be done now, or nothing when it can: a position the
  // stand does not have or a close under way, then what the position is doing.
  std::optional<std::string_view> refusal(Action action, int number) const;

  // The set-points the position's next start takes; those of position `number`, which must exist.
  Setpoints setpoints(int number) const;
  // Sets one set-point as the card keeps it (its decimals, within its limits); the refusal when
  // the position's settings are locked. `action` is one of the SET_ actions. It replaces whatever
  // was typed into that box.
  std::optional<std::string_view> set(int number, Action action, double value);
  // What the operator has typed into the box of one set-point, as it stands after each key: a
  // value of its range becomes the set-point; any other text (a number outside the range, a part
  // of one, nothing at all) leaves the set-point as it was and holds the position's starts until
  // the box gets a value again. The refusal when the position's settings are locked.
  std::optional<std::string_view> enter(int number, Action action, std::string_view typed);
  // Empty while the set-point's box holds a value; otherwise what the box needs, in words
  // ("струм від 0,1 до 20 А").
  std::string setpoint_problem(int number, Action action) const;

  // The cell on the load of position `number`, which must exist, for its next start: kept in
  // memory only, since the next start there is almost always another cell.
  const std::string& cell(int number) const;
  // The cell placed on the load, as cell_id() keeps it; the refusal while a discharge runs or
  // starts there, since a run keeps the cell it began with.
  std::optional<std::string_view> set_cell(int number, std::string_view typed);
  // The other position that holds the cell of position `number`, for its next start or in the
  // discharge running or starting there; absent when none does, or when no cell is set.
  std::optional<int> cell_elsewhere(int number) const;

  // The plan of the next start of `number`: its set-points, its cell, the crew and its number.
  Plan plan(int number, std::string operator_, std::string stand) const;
  // Hands a new session of `plan` to the position's worker. On success the set-points become the
  // position's own, for the configuration's next save, and the position's cell goes with the run:
  // the next start there needs the next cell. The refusal otherwise, and nothing stored; a box
  // that holds no value and a cell that another position holds refuse too.
  std::optional<Refusal> start(int number, const Plan& plan);
  // Asks the position to stop, also when it is idle; `who` goes into the stored run's note.
  void stop(int number, std::string_view who = STOPPED_BY_OPERATOR);
  void stop_all(std::string_view who = STOPPED_BY_OPERATOR);
  // Position 1's set-points to every other position that may change them, which also keep them as
  // their own; the numbers of the positions skipped because a discharge runs or starts there.
  // Nothing is copied while one of position 1's boxes holds no value: the refusal then.
  struct Copied {
    std::optional<Refusal> refusal;
    std::vector<int> skipped;
  };
  Copied copy_settings();

  // ---- the close protocol -------------------------------------------------------------------

  // The operator is being asked whether to close: no action passes meanwhile.
  void set_close_question(bool open) { _close_question = open; }
  // Tells every position whose load may be on to stop because the program closes, and starts the
  // wait.
  void begin_close();
  // Where the protocol stands now.
  CloseState close_state() const;
  // The protocol is over, either way; a new close begins anew.
  void end_close() { _closing_since.reset(); }
  // When the protocol began; absent while it does not run.
  std::optional<SteadyTime> closing_since() const { return _closing_since; }
  // A close question is open or the protocol runs.
  bool closing() const { return _close_question || _closing_since.has_value(); }
  // Every load is confirmed OFF, no worker is busy, and every result is saved.
  bool all_off_and_saved() const;
  // What the operator has to see to by hand when that is not so, by position number.
  struct Unsettled {
    std::vector<int> not_off;    // a load not confirmed OFF, or a start under way
    std::vector<int> not_saved;  // a result that waits for the database
    bool empty() const { return not_off.empty() && not_saved.empty(); }
  };
  Unsettled unsettled() const;

  // What the runtime's sessions are told when they finish: logs it and wakes the sync worker, if
  // there is one. It holds the sync worker but nothing of the runtime, so a worker thread left to
  // end by itself can still call it after the runtime is gone.
  DischargeSession::FinishHandler finish_handler() const;

  // Closes every channel worker, all asked first and then waited for against one deadline, and
  // then the sync worker. Safe to call again.
  void close();

  // ---- the support record -------------------------------------------------------------------

  // The remote command that waits for the operator's answer ("" when none).
  const std::string& remote_pending() const { return _remote_pending; }
  void set_remote_pending(std::string description) { _remote_pending = std::move(description); }
  // The state document of the stand: every position in slot order with its load, worker,
  // session and set-points, the upload and the remote request.
  nlohmann::ordered_json snapshot() const;

 private:
  using Json = nlohmann::ordered_json;

  Json _channel(std::size_t index) const;  // one position of the state document
  std::size_t _index(int number) const;    // of a position that exists
  PositionView _view(const Slot& slot) const;
  // As `_view`, with the earlier run of a position still without a session.
  PositionView _shown(std::size_t index) const;
  // The newest finished run of this stand at `number`, or null.
  std::shared_ptr<const Run> _earlier_run(int number) const;
  // The set-points of the position at `index` become `next`, for its next start and its record.
  void _keep_setpoints(std::size_t index, const Setpoints& next);
  // Why the position at `index` may not start with what its boxes hold, if it may not.
  std::optional<Refusal> _mistyped_refusal(std::size_t index) const;
  // The cell of the position at `index` as far as it holds one: its running or starting
  // discharge's, otherwise the one set for its next start.
  const std::string& _held_cell(std::size_t index) const;
  // The number of a position other than the one at `except` that holds `cell`.
  std::optional<int> _holder(const std::string& cell, std::size_t except) const;

  const std::shared_ptr<Config> _config;
  const std::shared_ptr<Storage> _storage;
  const std::vector<std::shared_ptr<Slot>> _slots;
  const SteadyClock _clock;
  const std::chrono::milliseconds _close_wait;
  const std::function<void(const Plan&)> _before_start;
  // Shared with every session's finish handler, which a worker left to end by itself may call
  // after the runtime is gone.
  std::shared_ptr<SyncWorker> _sync_worker;
  std::vector<std::unique_ptr<ChannelWorker>> _workers;  // each also in its slot
  std::vector<Setpoints> _setpoints;                     // in slot order
  std::vector<std::string> _cells;                       // in slot order
  // In slot order: the text of each set-point box that holds no value of its range.
  std::vector<std::map<Action, std::string>> _mistyped;
  std::vector<std::shared_ptr<const Run>> _earlier;  // in slot order; read once, at the start

  bool _close_question = false;
  std::optional<SteadyTime> _closing_since;
  std::string _remote_pending;
};

}  // namespace stand
