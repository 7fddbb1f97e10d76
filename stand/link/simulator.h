#pragma once

// A simulated DL24 on the far side of the cable: it answers the requests of the protocol unit
// as the real load does, over a simple model of a cell, with an adjustable acceleration of
// time. Like firmware V1.1.0 it stores the cutoff threshold without acting on it; it switches
// itself off only when the cell is empty or its timer has run out.

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "stand/link/transport.h"
#include "stand/util/clock.h"

namespace stand {

struct Cell {
  double full_volts = 4.15;  // open-circuit voltage when full, V
  double empty_volts = 2.5;  // open-circuit voltage when empty, V
  double capacity_ah = 3.0;
  // Charge still in the cell, Ah; absent until given or drained: the cell is then full, whenever
  // its capacity was set.
  std::optional<double> charge_left_ah;
  double internal_ohms = 0.035;
  // Open-circuit voltage against charge level (0..1, rising), interpolated; empty: the straight
  // line from empty_volts to full_volts.
  std::span<const std::pair<double, double>> open_curve;

  // The charge still in the cell, Ah.
  double left_ah() const { return charge_left_ah.value_or(capacity_ah); }
  // Charge left as a share of the capacity, 0..1.
  double level() const;
  // From `open_curve`, or falling linearly from full_volts to empty_volts as the cell empties.
  double open_volts() const;
  double volts_under(double amps) const;
  void drain(double amps, double seconds);
};

// What a real position gets wrong, for tests and demonstrations that must know the truth: the
// wiring between the cell and the load's terminals, and the load's reading errors, each given as
// the calibration that undoes it (true volts = reading × volts_gain + volts_offset, true amps =
// reading × amps_gain). The load holds its own current reading at the set-point, so the cell gets
// amps_gain times the current set.
struct Misreading {
  double wiring_ohms = 0.0;
  double volts_gain = 1.0;
  double volts_offset = 0.0;  // V
  double amps_gain = 1.0;
};

class SimulatedLoad : public Transport {
 public:
  static DeviceInfo default_info();

  explicit SimulatedLoad(DeviceInfo info = default_info(), Cell cell = {});

  const DeviceInfo& info() const override { return _info; }
  void open() override;
  void close() override;
  std::size_t write(ByteView payload) override;
  // Never waits, whatever the time-out: the oldest queued reply, or nothing.
  std::optional<Bytes> read(std::chrono::milliseconds timeout) override;
  double time_scale() const override { return speed; }
  bool simulated() const override { return true; }

  bool opened() const { return _opened; }
  // The cell on the load now; safe while a worker polls the load.
  Cell cell_now() const;
  // Takes the cell off the load and puts `fresh` on, as an operator swaps cells; safe while a
  // worker polls the load.
  void swap_cell(Cell fresh);

  // The simulated world; tests and the demonstration set these directly before any worker polls.
  Cell cell;
  std::atomic<double> speed = 1.0;  // simulated seconds per second of `clock`; a test may change it mid-run
  SteadyClock clock = monotonic_clock();
  std::atomic<bool> broken = false;   // every read and write fails as if the load left the bus
  double current_a = 20.0;            // A
  double cutoff_v = 2.8;              // V, stored and reported, never acted on
  std::atomic<bool> load_on = false;  // read by the GUI thread while the worker writes it
  int timer_minutes = 0;              // 0: no timer
  LoadMode mode = LoadMode::CC;
  double energy_wh = 0.0;  // the load's counters only grow; set them to imitate a reset
  double charge_ah = 0.0;
  Misreading misreading;  // none by default: the load reads the cell's own voltage and current

 private:
  void _tick();
  // The cell's current while the load holds `current_a`, and what the load reads of its voltage then.
  double _cell_amps() const;
  double _read_volts(double cell_amps) const;  // under _cell_lock
  void _check_usable() const;
  void _switch(bool on);
  void _apply(Cmd cmd, const Payload& data);
  Bytes _measure_frame() const;
  Bytes _settings_frame() const;

  DeviceInfo _info;
  mutable std::mutex _cell_lock;  // guards `cell` once workers poll: swap_cell comes from elsewhere
  int _timer_hours = 0;
  int _timer_minute_part = 0;
  bool _opened = false;
  std::deque<Bytes> _pending;  // replies waiting to be read, oldest first
  SteadyTime _last_tick;       // clock at the last advance of simulated time
  SteadyTime _started_at;      // clock at the last off-to-on switch
};

}  // namespace stand
