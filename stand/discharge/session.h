#pragma once

// One constant-current discharge of one cell on one load, from the confirmed start to the
// stored result. The load is never trusted: the start succeeds only after the load is seen OFF,
// every set-point is read back and the ON is confirmed; the voltage cutoff is enforced here, on
// every tick, and the load's own timer is armed only as a safety net for a dead program.
//
// Threads: every operation is made by one owning thread (the position's worker, or the GUI
// thread when the window runs without workers). Other threads only read, through the
// accessors: flags and the state are atomic, everything else is copied out under `_lock`.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "stand/config/calibration.h"
#include "stand/config/config.h"
#include "stand/config/setpoints.h"
#include "stand/link/device.h"
#include "stand/link/load.h"
#include "stand/results/storage.h"
#include "stand/util/published.h"

namespace stand {

constexpr int CUTOFF_HITS = 3;                     // loaded readings in a row at or below the cutoff
constexpr int LINK_LOST_AFTER = 1;                 // failed measurements in a row that end the test
constexpr std::chrono::seconds SAMPLE_EVERY{30};   // a sample at least this often
constexpr double SAMPLE_SHARE = 0.01;              // and one per this share of the expected capacity drawn
constexpr double TIMER_MARGIN = 1.3;               // safety timer over the expected discharge time
constexpr std::chrono::seconds SETTINGS_EVERY{3};  // least spacing of set-point read-backs
constexpr double RESET_EPS = 0.001;                // Ah or Wh a counter must fall to count as reset
constexpr double DEVICE_CUTOFF_MARGIN = 0.1;       // V above the cutoff where the load's own OFF is an end
constexpr int SWITCH_BACK_ON = 1;                  // switch-offs at the load answered by switching on again
constexpr double RESISTANCE_MIN_AMPS = 0.05;       // A; a smaller step tells nothing of the cell's resistance
constexpr std::chrono::seconds FRESH_READING{2};   // of the load's time: older, a stop measures once more first

// Who ended a discharge before its cutoff: the reason a stop gives, which the card shows and the
// stored run's note keeps.
constexpr std::string_view STOPPED_BY_OPERATOR = "зупинив оператор";
constexpr std::string_view STOPPED_REMOTELY = "зупинено віддаленою підтримкою";
constexpr std::string_view STOPPED_AT_CLOSE = "зупинено: програму закрито";

constexpr std::size_t CELL_ID_CHARACTERS = 64;  // the longest cell identity kept, in characters

// A cell's identity as typed or scanned, ready to store: white space trimmed at both ends,
// control characters dropped (a scanner may send a tab or its own prefix), cut to
// CELL_ID_CHARACTERS characters, never inside one.
std::string cell_id(std::string_view typed);

// The cell's DC internal resistance from one current step, in milliohms to one decimal: the
// voltage at rest and the voltage under load, over the current measured with the latter. Absent
// when no current flowed or the readings make no sense (a cell does not gain voltage under load).
std::optional<double> step_resistance_mohm(double rest_volts, double loaded_volts, double amps);

enum class State { IDLE, RUNNING, DONE, STOPPED, FAILED };

// "idle", "running", "done", "stopped", "failed": the ending words equal the stored outcomes.
std::string_view text(State state);
bool finished(State state);
// The outcome stored for the run of a session in `state`. An idle session has stored no run:
// std::invalid_argument.
Outcome outcome_of(State state);

// What the operator asked for.
struct Plan {
  std::string operator_;  // who runs the test
  std::string stand;      // stand number as typed
  int position = 0;
  double current_a = CURRENT_LIMITS.initial;     // A
  double cutoff_v = CUTOFF_LIMITS.initial;       // V
  double expected_ah = EXPECTED_LIMITS.initial;  // sizes the safety timer; stored for the state of health
  std::string note;                              // first text of the stored run's note
  std::string cell;                              // the cell on the load, as cell_id() keeps it
  Grading grading;                               // sorts the cell of a run that reaches its cutoff
  ChannelCalibration calibration;                // of the load and the position; stored with the run
  std::optional<double> min_start_volts;         // V; a cell that rested below it goes to the reject box

  // std::invalid_argument with an operator-facing text when the plan cannot be run.
  void validate() const;
  // Minutes for the load's safety timer: the expected time with a margin, at least 5.
  int timer_minutes() const;
};

// Wall-clock time spans, whole units of the clock: exact to the last digit in texts and logs.
using WallDuration = std::chrono::system_clock::duration;

// "0:41:07.250113" for log lines: to the microsecond, whole days first from 24 hours on
// ("2 days, 1:00:00"), no fraction when there is none.
std::string elapsed_log_text(WallDuration elapsed);

// A read-only picture of a session for cards, the snapshot and the close protocol.
struct Progress {
  State state = State::IDLE;
  double volts = 0.0;
  double amps = 0.0;
  double capacity_ah = 0.0;
  double energy_wh = 0.0;
  WallDuration elapsed{};
  std::string message;
  bool off_confirmed = true;

  // "1:02:05": whole seconds, hours unpadded and not wrapping at 24.
  std::string elapsed_text() const;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class DischargeSession {
 public:
  using FinishHandler = std::function<void(DischargeSession&)>;

  // Nothing is sent to the load here; `device` is seen through the plan's calibration. Without a
  // storage nothing is stored.
  DischargeSession(std::shared_ptr<Load> device, Plan plan, std::shared_ptr<Storage> storage = nullptr,
                   FinishHandler on_finish = nullptr, WallClock now = nullptr);

  // Confirms OFF, checks the cell, records the run, writes and reads back mode, set-points and
  // timer, confirms ON. Plan errors leave the session idle; any later failure ends it as failed
  // and raises DeviceError with the session's message.
  void start();
  // One supervision step; never raises.
  Progress tick();
  // Ends a running discharge; on a finished one retries an unconfirmed OFF and the save.
  void stop(std::string_view reason = STOPPED_BY_OPERATOR);

  const std::shared_ptr<Load> device;  // calibrated
  const Plan plan;
  const std::shared_ptr<Storage> storage;

  // Readable from any thread.
  State state() const { return _state; }
  bool off_confirmed() const { return _off_confirmed; }
  bool link_error() const { return _link_error; }
  bool pending_save() const;
  std::string message() const;
  std::optional<Telemetry> last() const;
  std::optional<Run> run() const;
  // The cell's resistance from the switch-on step, mΩ; absent before it or without a current.
  std::optional<double> ir_mohm() const;
  double capacity_ah() const;
  double energy_wh() const;
  WallDuration elapsed() const;
  Progress progress() const;

 private:
  using TimePoint = std::chrono::system_clock::time_point;
  // A reading with current flowing, as much as the resistance and the load's own cut need.
  struct LoadedReading {
    double volts = 0.0;
    double amps = 0.0;
  };

  // Lifecycle.
  void _start_steps();
  void _record_run(double start_volts);
  void _finish(State state, const std::string& reason);
  bool _confirm_off();
  bool _reading_stale() const;
  void _measure_end_resistance(std::optional<LoadedReading> under_load);
  void _persist_finish();
  bool _counters_disagree(double tolerance = 0.05) const;
  std::string _note_clauses() const;
  // Why the cell's rested voltage before the start condemns it; empty when it does not.
  std::string _low_start() const;
  void _notify_finished();

  // Supervision (session_tick.cpp).
  void _tick_running();
  std::string _follow_counter(const std::optional<Telemetry>& previous, const Telemetry& fresh, WallDuration gap,
                              double step_ah);
  void _carry_reset(const Telemetry& previous, const Telemetry& fresh, double step_ah);
  bool _hit_cutoff(const Telemetry& telemetry);
  bool _device_cut_at_threshold() const;
  void _log_device_off(const Telemetry& telemetry);
  void _switch_back_on();
  void _hold_settings(TimePoint now);
  void _save_sample(TimePoint now);
  bool _sample_due(TimePoint now, double capacity_ah) const;
  void _store_final_sample(std::int64_t run_id);

  // Published values, written by the owning thread only.
  void _set_last(const Telemetry& telemetry);
  void _warn(const std::string& text);

  FinishHandler _on_finish;
  WallClock _now;

  std::atomic<State> _state = State::IDLE;
  std::atomic<bool> _off_confirmed = false;
  std::atomic<bool> _link_error = false;

  Published<std::string> _message;
  mutable std::mutex _lock;  // guards the fields down to _ir_mohm
  std::optional<Telemetry> _last;
  std::optional<Run> _run;
  double _baseline_ah = 0.0;
  double _baseline_wh = 0.0;
  double _carried_ah = 0.0;
  double _carried_wh = 0.0;
  std::optional<TimePoint> _started;
  std::optional<TimePoint> _last_seen;
  std::optional<TimePoint> _ended;
  std::optional<RunResult> _pending_save;
  std::optional<double> _ir_mohm;  // from the switch-on step; written by the owning thread only

  // Owning thread only.
  double _own_ah = 0.0;
  int _resets = 0;
  int _restored = 0;
  std::optional<TimePoint> _settings_checked;
  std::optional<LoadedReading> _loaded;  // the latest before the tick's decision
  std::optional<double> _ir_end_mohm;    // from the final switch-off
  std::optional<double> _start_volts;    // the rested voltage before the load went on
  int _switched_back = 0;
  std::optional<TimePoint> _last_sample;
  std::optional<Sample> _last_sampled;  // the counters stored at _last_sample
  std::optional<Sample> _final_sample;  // the finish's reading, until it is stored or given up
  int _below = 0;
  int _misses = 0;
  bool _notified = false;
  std::string _reason;
  int _off_failures = 0;
};

}  // namespace stand
