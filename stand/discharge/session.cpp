#include "stand/discharge/session.h"

#include <fmt/format.h>

#include <cmath>

#include "stand/discharge/calibrated_load.h"
#include "stand/util/clock.h"
#include "stand/util/logging.h"
#include "stand/util/text.h"

namespace stand {
namespace {

constexpr int MIN_TIMER_MINUTES = 5;
static_assert(CURRENT_LIMITS.max <= Device::MAX_CURRENT && CUTOFF_LIMITS.max <= Device::MAX_CUTOFF,
              "the operator may not ask for more than the load holds");
constexpr int OFF_ERROR_LOG_EVERY = 10;  // an unconfirmed OFF is logged at its 1st, 11th, 21st... failure

std::shared_ptr<spdlog::logger> log() { return logging::get("session"); }

// C0 controls and DEL are single bytes in UTF-8; C1 controls (U+0080..U+009F) are 0xC2 followed
// by 0x80..0x9F. No other character contains these bytes, so they are dropped without decoding.
std::string without_controls(std::string_view text_) {
  std::string kept;
  kept.reserve(text_.size());
  for (std::size_t i = 0; i < text_.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text_[i]);
    if (byte < 0x20 || byte == 0x7F) continue;
    if (byte == 0xC2 && i + 1 < text_.size()) {
      const auto next = static_cast<unsigned char>(text_[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    kept.push_back(text_[i]);
  }
  return kept;
}

constexpr double MAX_TIMER_HOURS = Device::MAX_TIMER_MINUTES / 60.0;

std::string hours_text(int minutes) { return fmt::format("{} год {} хв", minutes / 60, minutes % 60); }

// The load's timer is the limit: the text names it and the two ways within it, each rounded so
// that the figure named is itself accepted.
std::string timer_refusal(const Plan& plan) {
  const double most_ah = std::floor(MAX_TIMER_HOURS / TIMER_MARGIN * plan.current_a * 100.0) / 100.0;
  const double least_a = std::ceil(plan.expected_ah * TIMER_MARGIN / MAX_TIMER_HOURS * 100.0) / 100.0;
  return fmt::format(
      "таймер приладу тримає щонайбільше {}, а {:g} Аг при {:g} А із запасом потребують {}: зменште очікувану "
      "ємність до {:.2f} Аг або збільште струм до {:.2f} А",
      hours_text(Device::MAX_TIMER_MINUTES), plan.expected_ah, plan.current_a, hours_text(plan.timer_minutes()),
      most_ah, least_a);
}

}  // namespace

std::string cell_id(std::string_view typed) {
  // Trimmed again after the cut: a cut may leave a space at the end.
  const std::string clean = strings::trimmed(without_controls(typed));
  return strings::trimmed(strings::first_characters(clean, CELL_ID_CHARACTERS));
}

std::optional<double> step_resistance_mohm(double rest_volts, double loaded_volts, double amps) {
  if (!(amps >= RESISTANCE_MIN_AMPS)) return std::nullopt;
  const double mohm = (rest_volts - loaded_volts) / amps * 1000.0;
  if (!std::isfinite(mohm) || mohm < 0.0) return std::nullopt;
  return std::round(mohm * 10.0) / 10.0;
}

std::string_view text(State state) {
  switch (state) {
    case State::IDLE: return "idle";
    case State::RUNNING: return "running";
    case State::DONE: return "done";
    case State::STOPPED: return "stopped";
    case State::FAILED: return "failed";
  }
  return "idle";
}

bool finished(State state) { return state == State::DONE || state == State::STOPPED || state == State::FAILED; }

Outcome outcome_of(State state) {
  switch (state) {
    case State::IDLE: break;
    case State::RUNNING: return Outcome::RUNNING;
    case State::DONE: return Outcome::DONE;
    case State::STOPPED: return Outcome::STOPPED;
    case State::FAILED: return Outcome::FAILED;
  }
  throw std::invalid_argument("an idle session has stored no run");
}

void Plan::validate() const {
  if (!CURRENT_LIMITS.admits(current_a)) throw std::invalid_argument("струм: " + CURRENT_LIMITS.range_text());
  if (!CUTOFF_LIMITS.admits(cutoff_v)) throw std::invalid_argument("поріг: " + CUTOFF_LIMITS.range_text());
  // Any positive capacity gives a timer; the load's timer is the bound that matters here.
  if (!(std::isfinite(expected_ah) && expected_ah > 0.0)) {
    throw std::invalid_argument("очікувана ємність має бути додатною");
  }
  if (timer_minutes() > Device::MAX_TIMER_MINUTES) throw std::invalid_argument(timer_refusal(*this));
}

int Plan::timer_minutes() const {
  if (current_a <= 0.0) return 0;
  const double minutes = std::ceil(expected_ah / current_a * 60.0 * TIMER_MARGIN);
  // Clamped before the cast so that an absurd plan stays an int the validation can refuse.
  return static_cast<int>(std::clamp(minutes, static_cast<double>(MIN_TIMER_MINUTES), 1e9));
}

std::string Progress::elapsed_text() const { return duration_text(std::chrono::floor<std::chrono::seconds>(elapsed)); }

DischargeSession::DischargeSession(std::shared_ptr<Load> device_, Plan plan_, std::shared_ptr<Storage> storage_,
                                   FinishHandler on_finish, WallClock now)
    : device(calibrated(std::move(device_), plan_.calibration)),
      plan(std::move(plan_)),
      storage(std::move(storage_)),
      _on_finish(std::move(on_finish)),
      _now(now ? std::move(now) : WallClock(&std::chrono::system_clock::now)) {}

// ---- readers -------------------------------------------------------------------------------

bool DischargeSession::pending_save() const {
  std::lock_guard lock(_lock);
  return _pending_save.has_value();
}

std::string DischargeSession::message() const { return _message.get(); }

std::optional<Telemetry> DischargeSession::last() const {
  std::lock_guard lock(_lock);
  return _last;
}

std::optional<Run> DischargeSession::run() const {
  std::lock_guard lock(_lock);
  return _run;
}

std::optional<double> DischargeSession::ir_mohm() const {
  std::lock_guard lock(_lock);
  return _ir_mohm;
}

double DischargeSession::capacity_ah() const {
  std::lock_guard lock(_lock);
  if (!_last) return 0.0;
  return _carried_ah + std::max(0.0, _last->charge_ah - _baseline_ah);
}

double DischargeSession::energy_wh() const {
  std::lock_guard lock(_lock);
  if (!_last) return 0.0;
  return _carried_wh + std::max(0.0, _last->energy_wh - _baseline_wh);
}

WallDuration DischargeSession::elapsed() const {
  std::lock_guard lock(_lock);
  if (!_started) return WallDuration::zero();
  const TimePoint end = _ended ? *_ended : _last_seen ? *_last_seen : _now();
  return std::max(end - *_started, WallDuration::zero());
}

Progress DischargeSession::progress() const {
  Progress p;
  p.state = _state;
  p.off_confirmed = _off_confirmed;
  p.capacity_ah = capacity_ah();
  p.energy_wh = energy_wh();
  p.elapsed = elapsed();
  p.message = _message.get();
  std::lock_guard lock(_lock);
  if (_last) {
    p.volts = _last->volts;
    p.amps = _last->amps;
  }
  return p;
}

void DischargeSession::_set_last(const Telemetry& telemetry) {
  std::lock_guard lock(_lock);
  _last = telemetry;
}

void DischargeSession::_warn(const std::string& text_) {
  _message.set(text_);
  log()->warn("{}: {}", device->label(), text_);
}

// ---- start ---------------------------------------------------------------------------------

void DischargeSession::start() {
  if (_state == State::RUNNING) return;
  if (_state != State::IDLE) throw DeviceError("для нового тесту потрібна нова сесія");
  plan.validate();
  try {
    _start_steps();
  } catch (const std::exception& e) {
    _finish(State::FAILED, fmt::format("не вдалося почати: {}", e.what()));
    throw DeviceError(message());
  }
}

void DischargeSession::_start_steps() {
  const Telemetry off = device->load(false);
  _off_confirmed = true;
  {
    std::lock_guard lock(_lock);
    _last = off;
    _baseline_ah = off.charge_ah;
    _baseline_wh = off.energy_wh;
  }
  if (off.volts <= plan.cutoff_v) throw DeviceError("напруга елемента вже нижча або дорівнює порогу");
  _start_volts = off.volts;

  const TimePoint started = _now();
  {
    std::lock_guard lock(_lock);
    _started = started;
    _last_seen = started;
  }
  _record_run(off.volts);

  device->select_cc();
  device->set_current(plan.current_a);
  device->set_cutoff(plan.cutoff_v);
  device->set_timer_minutes(plan.timer_minutes());

  _off_confirmed = false;
  const Telemetry on = device->load(true);
  // The load may zero its counters when switched on: the same check as on every tick.
  const std::string reason = _follow_counter(off, on, WallDuration::zero(), 0.0);
  _set_last(on);
  if (on.loading()) {
    _loaded = LoadedReading{on.volts, on.amps};
    std::lock_guard lock(_lock);
    _ir_mohm = step_resistance_mohm(off.volts, on.volts, on.amps);
  }
  if (!reason.empty()) throw DeviceError(reason);

  _state = State::RUNNING;
  _message.set("");
  _settings_checked = started;
}

void DischargeSession::_record_run(double start_volts) {
  if (!storage) return;
  Run record;
  record.serial = device->serial();
  record.stand = plan.stand;
  record.position = plan.position;
  record.operator_ = plan.operator_;
  record.note = plan.note;
  record.started_at = wall_clock::local_iso(*_started);
  record.started_utc_offset = wall_clock::utc_offset(*_started);
  record.current_a = plan.current_a;
  record.cutoff_v = plan.cutoff_v;
  record.cell = cell_id(plan.cell);
  record.expected_ah = plan.expected_ah;
  record.time_scale = device->time_scale();
  record.calibration = plan.calibration.stored_text();
  record.start_volts = start_volts;
  Run stored = storage->start_run(std::move(record));
  std::lock_guard lock(_lock);
  _run = std::move(stored);
}

// ---- stop and finish -----------------------------------------------------------------------

void DischargeSession::stop(std::string_view reason) {
  if (_state == State::RUNNING && _reading_stale()) _tick_running();  // which may itself end the run
  if (_state == State::RUNNING) {
    _finish(State::STOPPED, std::string(reason));
  } else if (!_off_confirmed) {
    _confirm_off();
    _persist_finish();
  }
}

void DischargeSession::_finish(State state, const std::string& reason) {
  {
    std::lock_guard lock(_lock);
    _ended = _now();
  }
  _message.set(reason);
  _reason = reason;

  std::string note = reason;
  std::optional<LoadedReading> under_load = _loaded;
  {
    std::lock_guard lock(_lock);
    if (_last && _last->loading()) under_load = LoadedReading{_last->volts, _last->amps};
  }
  if (_confirm_off()) {
    _message.set(reason);
    _measure_end_resistance(under_load);
  } else {
    state = State::FAILED;
    note += "; OFF не підтверджено";
  }
  note += _note_clauses();

  RunResult result{.capacity_ah = capacity_ah(),
                   .energy_wh = energy_wh(),
                   .outcome = outcome_of(state),
                   .note = std::move(note),
                   .ir_mohm = _ir_mohm,
                   .ir_end_mohm = _ir_end_mohm};
  // Only a cell emptied to its cutoff has shown its capacity.
  if (state == State::DONE) {
    result.grade = _low_start().empty() ? plan.grading.grade_of(result.capacity_ah, _ir_mohm) : plan.grading.reject;
  }
  {
    std::lock_guard lock(_lock);
    result.last_volts = _last ? _last->volts : 0.0;
    // The curve ends where the run ended: at the very figures of its result.
    const Sample final_sample{.volts = result.last_volts,
                              .amps = _last ? _last->amps : 0.0,
                              .ah = result.capacity_ah,
                              .wh = result.energy_wh};
    // A reading already stored by a tick is not stored twice.
    if (final_sample != _last_sampled) _final_sample = final_sample;
    _pending_save = std::move(result);
  }
  // Published only once the result waits to be stored, so that a reader who sees a finished
  // session that is not pending knows its result is in the database.
  _state = state;
  _persist_finish();
}

// The end resistance pairs the latest reading under load with the first after the OFF, and the
// result takes the latest counters: a reading older than FRESH_READING of the load's time would
// leave a stretch of the cell's life out of both (at the demonstration's 120 times a second's
// poll is two minutes of it).
bool DischargeSession::_reading_stale() const {
  std::lock_guard lock(_lock);
  if (!_last_seen) return true;
  const double load_seconds = std::chrono::duration<double>(_now() - *_last_seen).count() * device->time_scale();
  return load_seconds > std::chrono::duration<double>(FRESH_READING).count();
}

// The last reading under load and the first after the confirmed OFF: the same step as at the
// start, taken the other way, from readings the finish takes anyway.
void DischargeSession::_measure_end_resistance(std::optional<LoadedReading> under_load) {
  if (!under_load) return;
  std::lock_guard lock(_lock);
  if (_last) _ir_end_mohm = step_resistance_mohm(_last->volts, under_load->volts, under_load->amps);
}

std::string DischargeSession::_note_clauses() const {
  std::string clauses;
  if (_counters_disagree()) {
    clauses += fmt::format("; лічильник {:.3f} Аг, інтеграл {:.3f} Аг", capacity_ah(), _own_ah);
  }
  if (_resets > 0) {
    clauses += fmt::format("; лічильник на приладі обнуляли посеред тесту (разів: {}), ємність дораховано", _resets);
  }
  if (_restored > 0) {
    clauses += fmt::format("; уставки міняли кнопками на приладі (разів: {}), програма повертала свої", _restored);
  }
  if (_switched_back > 0) clauses += "; навантаження вимикали на приладі, програма вмикала його назад";
  if (const std::string low = _low_start(); !low.empty()) clauses += "; " + low;
  return clauses;
}

std::string DischargeSession::_low_start() const {
  // Judged in the hundredths the text shows, so that it never says 4.10 is below 4.10.
  const auto hundredths = [](double volts) { return std::llround(volts * 100.0); };
  if (!plan.min_start_volts || !_start_volts || hundredths(*_start_volts) >= hundredths(*plan.min_start_volts))
    return {};
  return fmt::format("напруга на старті {:.2f} В нижча за {:.2f} В: можливий саморозряд", *_start_volts,
                     *plan.min_start_volts);
}

bool DischargeSession::_confirm_off() {
  try {
    const Telemetry off = device->load(false);
    _set_last(off);
    _off_confirmed = true;
    _link_error = false;
    if (finished(_state) && _off_failures > 0) {
      _message.set(fmt::format("{}; навантаження вимкнулося із запізненням, тест потрібно повторити", _reason));
      log()->warn("{}: OFF підтверджено після {} невдалих спроб", device->label(), _off_failures);
    }
    return true;
  } catch (const std::exception& e) {
    _off_confirmed = false;
    ++_off_failures;
    const std::string prefix = _reason.empty() ? "" : _reason + "; ";
    const std::string text_ =
        fmt::format("{}OFF НЕ ПІДТВЕРДЖЕНО. Відключіть навантаження вручну. {}", prefix, e.what());
    _message.set(text_);
    if (_off_failures % OFF_ERROR_LOG_EVERY == 1) log()->error("{}: {}", device->label(), text_);
    return false;
  }
}

void DischargeSession::_persist_finish() {
  std::optional<RunResult> result;
  std::optional<Run> stored;
  {
    std::lock_guard lock(_lock);
    result = _pending_save;
    stored = _run;
  }
  if (!result) return;

  if (storage && stored && stored->id) {
    _store_final_sample(*stored->id);
    try {
      storage->finish_run(*stored->id, *result);
      if (auto reread = storage->get_run(*stored->id)) stored = std::move(reread);
    } catch (const std::exception& e) {
      _message.set(fmt::format("{}; результат очікує локального запису: {}", result->note, e.what()));
      return;
    }
    _final_sample.reset();  // not written by now: the result matters, the curve's last point does not
  }
  {
    std::lock_guard lock(_lock);
    _run = std::move(stored);
    _pending_save.reset();
  }
  _notify_finished();
}

// Before the result, so that the samples stay in the order they were taken; once only, so that
// a result that waits for the database does not store the same reading again on every retry.
void DischargeSession::_store_final_sample(std::int64_t run_id) {
  if (!_final_sample) return;
  try {
    storage->add_sample(run_id, *_final_sample);
    _final_sample.reset();
  } catch (const std::exception& e) {
    log()->error("{}: останній вимір тесту не записано: {}", device->label(), e.what());
  }
}

void DischargeSession::_notify_finished() {
  if (!_on_finish || _notified) return;
  _notified = true;
  try {
    _on_finish(*this);
  } catch (const std::exception& e) {
    logging::log_exception(*log(), spdlog::level::err, "не вдалося повідомити про завершення",
                           std::current_exception());
  }
}

bool DischargeSession::_counters_disagree(double tolerance) const {
  const double capacity = capacity_ah();
  if (capacity <= 0.0 || _own_ah <= 0.0) return false;
  return std::abs(capacity - _own_ah) / std::max(capacity, _own_ah) > tolerance;
}

}  // namespace stand
