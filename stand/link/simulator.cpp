/*
 * Plays the load in memory: a written request changes its state or queues a reply, and read()
 * hands the queue out oldest first. Both check that the device is usable and then call _tick(),
 * which drains the cell and advances the counters for the time since the previous tick, so
 * simulated time moves on only when somebody talks to the load. open() has to come first and sets
 * the starting tick. _cell_lock guards the cell, which cell_now() and swap_cell() let callers copy
 * or replace between exchanges.
 */
#include "stand/link/simulator.h"

#include <algorithm>
#include <chrono>

namespace stand {
namespace {

constexpr double CPU_TEMP = 31.0;
constexpr double MOS_TEMP_ON = 38.0;
constexpr double MOS_TEMP_OFF = 29.0;
constexpr double OHMS_MIN_AMPS = 0.01;  // below this current the load shows no resistance

}  // namespace

double Cell::level() const {
  // Keeps the division below away from a zero or negative capacity; such a cell counts as empty.
  if (capacity_ah <= 0.0) return 0.0;
  return std::clamp(left_ah() / capacity_ah, 0.0, 1.0);
}

double Cell::open_volts() const {
  const double at = level();
  // Without a curve the voltage is a straight line: 3.0 V empty and 4.2 V full give 3.6 V at level
  // 0.5.
  if (open_curve.empty()) return empty_volts + (full_volts - empty_volts) * at;
  // The points must be sorted by rising level, since the first one at or above the level is taken
  // as the upper neighbour.
  const auto above = std::find_if(open_curve.begin(), open_curve.end(), [at](const auto& p) { return p.first >= at; });
  // At or below the first point its voltage holds; this also keeps `above - 1` inside the curve.
  if (above == open_curve.begin()) return above->second;
  if (above == open_curve.end()) return open_curve.back().second;
  const auto& [level_low, volts_low] = *(above - 1);
  const auto& [level_high, volts_high] = *above;
  // Between (0.2, 3.6 V) and (0.4, 3.7 V), level 0.3 gives 3.65 V. The divisor cannot be zero,
  // because the lower point lies strictly below the level and the upper one does not.
  return volts_low + (volts_high - volts_low) * (at - level_low) / (level_high - level_low);
}

double Cell::volts_under(double amps) const { return std::max(open_volts() - amps * internal_ohms, 0.0); }

void Cell::drain(double amps, double seconds) {
  charge_left_ah = std::max(left_ah() - amps * seconds / SECONDS_PER_HOUR, 0.0);
}

DeviceInfo SimulatedLoad::default_info() {
  return DeviceInfo{.path = Bytes{'s', 'i', 'm'},
                    .vendor_id = 0x0483,
                    .product_id = 0x5750,
                    .serial_number = "SIM-0001",
                    .manufacturer = "ATORCH",
                    .product = "DL24"};
}

SimulatedLoad::SimulatedLoad(DeviceInfo info, Cell cell_) : cell(cell_), _info(std::move(info)) {}

Cell SimulatedLoad::cell_now() const {
  std::lock_guard lock(_cell_lock);
  return cell;
}

void SimulatedLoad::swap_cell(Cell fresh) {
  std::lock_guard lock(_cell_lock);
  cell = fresh;
}

void SimulatedLoad::open() {
  _opened = true;
  _last_tick = clock();  // time spent closed is never simulated
}

// Only the flag changes: the switch, the counters and queued replies survive until the next
// open(). The load's timer, measured from _started_at, also counts the time spent closed.
void SimulatedLoad::close() { _opened = false; }

void SimulatedLoad::_check_usable() const {
  if (!_opened) throw TransportError("Прилад не відкритий");
  if (broken) throw TransportError("Прилад зник зі шини");
}

void SimulatedLoad::_tick() {
  const SteadyTime now = clock();
  // Real seconds times speed: 2 s at a speed of 60 count as 120 s.
  const double elapsed = std::chrono::duration<double>(now - _last_tick).count() * speed;
  // Moved on even when the load is off, or the idle time would be charged to the cell at the first
  // tick after switching on.
  _last_tick = now;
  if (!load_on || elapsed <= 0.0) return;

  const double amps = _cell_amps();
  std::lock_guard lock(_cell_lock);
  // Taken before the drain, so the whole step is counted at the voltage it started with; longer
  // gaps between calls make the energy coarser.
  const double read_volts = _read_volts(amps);
  // The cell loses the current that really flows, while the counters below use the set current.
  // With amps_gain 1.02, 1 A for an hour takes 1.02 Ah and counts 1.00 Ah.
  cell.drain(amps, elapsed);
  // The load counts what it reads.
  charge_ah += current_a * elapsed / SECONDS_PER_HOUR;
  energy_wh += read_volts * current_a * elapsed / SECONDS_PER_HOUR;

  if (cell.left_ah() <= 0.0) load_on = false;
  // The load's timer runs on the clock as it is, not on simulated time.
  if (timer_minutes != 0 && now - _started_at >= std::chrono::minutes(timer_minutes)) load_on = false;
}

double SimulatedLoad::_cell_amps() const { return current_a * misreading.amps_gain; }

// Reads `cell` without locking, so the caller must hold _cell_lock. It inverts terminal = reading
// * gain + offset: 3.7 V at the cell, 2 A and 0.05 ohm of wiring leave 3.6 V, shown as 3.5 V with
// an offset of 0.1 and a gain of 1.
double SimulatedLoad::_read_volts(double cell_amps) const {
  const double terminal = std::max(cell.volts_under(cell_amps) - cell_amps * misreading.wiring_ohms, 0.0);
  return (terminal - misreading.volts_offset) / misreading.volts_gain;
}

void SimulatedLoad::_switch(bool on) {
  // Only the step from off to on starts the timer's count, so a repeated ON does not prolong it.
  if (on && !load_on) _started_at = clock();
  load_on = on;
}

std::size_t SimulatedLoad::write(ByteView payload) {
  _check_usable();
  // Runs before the request takes effect, so the time already past is charged at the old current
  // and switch position.
  _tick();
  const protocol::Request request = protocol::parse_request(payload);
  // A report too short to hold a command decodes as 0, which _apply ignores.
  _apply(static_cast<Cmd>(request.cmd), request.data);
  return payload.size();
}

void SimulatedLoad::_apply(Cmd cmd, const Payload& data) {
  switch (cmd) {
    case Cmd::MEASURE: _pending.push_back(_measure_frame()); break;
    case Cmd::SETTINGS: _pending.push_back(_settings_frame()); break;
    case Cmd::SET_CURRENT: current_a = protocol::float_from_be(data); break;
    case Cmd::CUTOFF_VOLTS: cutoff_v = protocol::float_from_be(data); break;
    case Cmd::LOAD_SWITCH: _switch(data[0] != 0); break;
    case Cmd::TIMER:
      // Each request carries one half of the time and the other half keeps its old value: hours 1
      // and then minutes 30 end at 90. A total of 0 disables the timer.
      if (data[3] == protocol::TIMER_HOURS_MARKER) _timer_hours = data[0];
      if (data[3] == protocol::TIMER_MINUTES_MARKER) _timer_minute_part = data[0];
      timer_minutes = _timer_hours * 60 + _timer_minute_part;
      break;
    case Cmd::MODE_CC:
    case Cmd::MODE_CV:
    case Cmd::MODE_CR:
    case Cmd::MODE_CP:
      // The four mode codes are consecutive and in LoadMode's order: 0x49 - 0x47 = 2, which is CR.
      mode = static_cast<LoadMode>(static_cast<int>(cmd) - static_cast<int>(Cmd::MODE_CC));
      _switch(false);  // a mode change switches the load off
      break;
    default: break;  // the firmware ignores what it does not know
  }
}

std::optional<Bytes> SimulatedLoad::read(std::chrono::milliseconds /*timeout*/) {
  _check_usable();
  _tick();
  // The time-out is ignored: an empty queue answers at once. A queued frame shows the state when
  // its request was written, not the state now.
  if (_pending.empty()) return std::nullopt;
  Bytes frame = std::move(_pending.front());
  _pending.pop_front();
  return frame;
}

Bytes SimulatedLoad::_measure_frame() const {
  // Read once, so that all fields of the frame describe the same switch position.
  const bool on = load_on;
  Telemetry t;
  {
    std::lock_guard lock(_cell_lock);
    // With no current there is no drop in the cell or the wiring, but the offset and gain of the
    // misreading still apply.
    t.volts = on ? _read_volts(_cell_amps()) : _read_volts(0.0);
  }
  t.amps = on ? current_a : 0.0;
  t.watts = t.volts * t.amps;
  t.ohms = t.amps > OHMS_MIN_AMPS ? t.volts / t.amps : 0.0;
  t.energy_wh = energy_wh;
  t.charge_ah = charge_ah;
  t.cpu_temp = CPU_TEMP;
  t.mos_temp = on ? MOS_TEMP_ON : MOS_TEMP_OFF;
  t.fan = on ? 1 : 0;
  t.load_on = on;
  t.state = on ? protocol::STATE_LOADING : protocol::STATE_IDLE;
  return protocol::measure_reply(t);
}

Bytes SimulatedLoad::_settings_frame() const {
  return protocol::settings_reply(Settings{.current_a = current_a,
                                           .cutoff_v = cutoff_v,
                                           .mode = mode,
                                           .timer_hours = _timer_hours,
                                           .timer_minute_part = _timer_minute_part});
}

}  // namespace stand
