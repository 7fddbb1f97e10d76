// Supervision of a running discharge, one measurement per tick: the counter check, the cutoff,
// a load switched off at its buttons, the set-point check and the samples.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>

#include "stand/discharge/session.h"
#include "stand/util/clock.h"
#include "stand/util/logging.h"
#include "stand/util/text.h"

namespace stand {
namespace {

constexpr std::chrono::seconds JUMP_MIN_GAP{2};  // the shortest gap the counter's jump limit assumes
constexpr double JUMP_MARGIN = 1.5;              // half again the charge the largest current could bring
constexpr double JUMP_SLACK_AH = 0.005;          // and 5 mAh on top
constexpr std::chrono::seconds SAMPLE_STAMP{1};  // the resolution of a stored sample's time

std::shared_ptr<spdlog::logger> log() { return logging::get("session"); }

// Time between two readings of the wall clock; never negative, even when the clock was set back.
WallDuration since(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
  return std::max(to - from, WallDuration::zero());
}

double in_seconds(WallDuration span) { return std::chrono::duration<double>(span).count(); }

bool near(double got, double wanted) {
  return std::isfinite(got) && std::abs(got - wanted) <= Device::READBACK_TOLERANCE;
}

}  // namespace

std::string elapsed_log_text(WallDuration elapsed) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  const long long seconds = micros / 1000000;
  const long long days = seconds / 86400;
  std::string text_ = days == 0 ? "" : fmt::format("{} {}, ", days, days == 1 ? "day" : "days");
  text_ += fmt::format("{}:{:02d}:{:02d}", seconds % 86400 / 3600, seconds % 3600 / 60, seconds % 60);
  if (micros % 1000000 != 0) text_ += fmt::format(".{:06d}", micros % 1000000);
  return text_;
}

Progress DischargeSession::tick() {
  if (_state == State::RUNNING) {
    _tick_running();
  } else {
    if (finished(_state) && !_off_confirmed) _confirm_off();
    _persist_finish();
  }
  return progress();
}

void DischargeSession::_tick_running() {
  const TimePoint now = _now();
  Telemetry telemetry;
  try {
    telemetry = device->measure();
  } catch (const std::exception& e) {
    _link_error = true;
    ++_misses;
    log()->warn("{}: {}", device->label(), e.what());
    if (_misses >= LINK_LOST_AFTER) _finish(State::FAILED, fmt::format("втрачено звʼязок: {}", e.what()));
    return;
  }
  _link_error = false;
  _misses = 0;

  std::optional<Telemetry> previous;
  WallDuration gap{};
  {
    std::lock_guard lock(_lock);
    if (_last_seen) gap = since(*_last_seen, now);
    previous = std::move(_last);
    _last_seen = now;
    _last = telemetry;
  }
  // In the load's time: a speeded-up simulator lives through `gap` that many times over.
  const double step_ah = telemetry.amps * in_seconds(gap) * device->time_scale() / SECONDS_PER_HOUR;
  _own_ah += step_ah;

  if (std::string reason = _follow_counter(previous, telemetry, gap, step_ah); !reason.empty()) {
    _finish(State::FAILED, reason);
  } else if (_hit_cutoff(telemetry)) {
    _finish(State::DONE, "елемент дорозрядився до порога");
  } else if (!telemetry.load_on) {
    _log_device_off(telemetry);
    if (_device_cut_at_threshold()) {
      _finish(State::DONE, "елемент дорозрядився до порога; навантаження вимкнув сам прилад");
    } else if (_switched_back < SWITCH_BACK_ON) {
      _switch_back_on();
    } else {
      _finish(State::FAILED, "прилад вимкнувся до відсічки вдруге за тест: ручне вимкнення, таймер або захист");
    }
  } else {
    _hold_settings(now);
  }

  // After the decision, so that a switch-off is judged by an earlier loaded reading.
  if (telemetry.loading()) _loaded = LoadedReading{telemetry.volts, telemetry.amps};
  if (_state == State::RUNNING) _save_sample(now);
}

std::string DischargeSession::_follow_counter(const std::optional<Telemetry>& previous, const Telemetry& fresh,
                                              WallDuration gap, double step_ah) {
  if (!previous) return {};
  const double limit = Device::MAX_CURRENT * in_seconds(std::max<WallDuration>(gap, JUMP_MIN_GAP)) *
                           device->time_scale() / SECONDS_PER_HOUR * JUMP_MARGIN +
                       JUMP_SLACK_AH;
  const double grown = fresh.charge_ah - previous->charge_ah;
  if (grown > limit) return "лічильник приладу стрибнув угору; результат не записано, повторіть тест";
  if (grown >= -RESET_EPS) return {};
  if (fresh.charge_ah > limit) {
    return "лічильник приладу зменшився, але не до нуля; результат не записано, повторіть тест";
  }
  _carry_reset(*previous, fresh, step_ah);
  if (_state == State::RUNNING) {
    ++_resets;
    _warn("лічильник на приладі обнулили; програма рахує ємність далі");
  }
  return {};
}

// The counter was zeroed: what was counted so far is carried, so the capacity goes on from the
// amount before the reset plus the larger of the fresh counter and the own step.
void DischargeSession::_carry_reset(const Telemetry& previous, const Telemetry& fresh, double step_ah) {
  std::lock_guard lock(_lock);
  const double before_ah = _carried_ah + std::max(0.0, previous.charge_ah - _baseline_ah);
  _carried_ah = std::max(before_ah, before_ah + step_ah - fresh.charge_ah);
  _baseline_ah = 0.0;
  // An energy counter that falls while the charge counter does not is not carried.
  if (fresh.energy_wh + RESET_EPS < previous.energy_wh) {
    const double before_wh = _carried_wh + std::max(0.0, previous.energy_wh - _baseline_wh);
    _carried_wh = std::max(before_wh, before_wh + fresh.volts * step_ah - fresh.energy_wh);
    _baseline_wh = 0.0;
  }
}

bool DischargeSession::_hit_cutoff(const Telemetry& telemetry) {
  _below = telemetry.loading() && telemetry.volts <= plan.cutoff_v ? _below + 1 : 0;
  return _below >= CUTOFF_HITS;
}

bool DischargeSession::_device_cut_at_threshold() const {
  return _loaded && _loaded->volts <= plan.cutoff_v + DEVICE_CUTOFF_MARGIN;
}

void DischargeSession::_log_device_off(const Telemetry& telemetry) {
  std::string settings_text;
  try {
    const Settings s = device->settings();
    settings_text = fmt::format("режим {}, струм {:g} А, поріг {:g} В, таймер {}:{:02d}", static_cast<int>(s.mode),
                                s.current_a, s.cutoff_v, s.timer_hours, s.timer_minute_part);
  } catch (const std::exception& e) {
    settings_text = fmt::format("уставки не прочитались: {}", e.what());
  }
  log()->warn("{}: прилад сам вимкнув навантаження через {} після пуску; {}; {:.3f} В, стан {:#06x}; кадр {}",
              device->label(), elapsed_log_text(elapsed()), settings_text, telemetry.volts, telemetry.state,
              strings::hex(telemetry.raw));
}

void DischargeSession::_switch_back_on() {
  ++_switched_back;  // before the attempt: a failed attempt counts too
  try {
    device->set_current(plan.current_a);
    device->set_cutoff(plan.cutoff_v);
    device->load(true);
  } catch (const std::exception& e) {
    _finish(State::FAILED, fmt::format("навантаження вимкнули на приладі, увімкнути назад не вдалося: {}", e.what()));
    return;
  }
  _warn("навантаження вимкнули на приладі; програма ввімкнула його назад, наступне вимкнення зупинить тест");
}

void DischargeSession::_hold_settings(TimePoint now) {
  if (_settings_checked && since(*_settings_checked, now) < SETTINGS_EVERY) return;
  _settings_checked = now;  // before reading: a failed read is not retried sooner

  Settings held;
  try {
    held = device->settings();
  } catch (const std::exception& e) {
    log()->warn("{}: не вдалося перечитати уставки: {}", device->label(), e.what());
    return;
  }

  std::vector<std::string> restored;
  try {
    if (!near(held.current_a, plan.current_a)) {
      device->set_current(plan.current_a);
      restored.push_back(fmt::format("струм {:g} А", plan.current_a));
    }
    if (!near(held.cutoff_v, plan.cutoff_v)) {
      device->set_cutoff(plan.cutoff_v);
      restored.push_back(fmt::format("поріг {:g} В", plan.cutoff_v));
    }
  } catch (const std::exception& e) {
    _finish(State::FAILED, fmt::format("прилад не прийняв назад уставку програми: {}", e.what()));
    return;
  }
  if (restored.empty()) return;
  ++_restored;
  _warn(fmt::format("уставки змінили кнопками на приладі; програма повернула {}", fmt::join(restored, ", ")));
}

void DischargeSession::_save_sample(TimePoint now) {
  if (!storage) return;
  std::optional<std::int64_t> run_id;
  Telemetry latest;
  {
    std::lock_guard lock(_lock);
    if (!_run || !_run->id || !_last) return;
    run_id = _run->id;
    latest = *_last;
  }
  const Sample sample{.volts = latest.volts, .amps = latest.amps, .ah = capacity_ah(), .wh = energy_wh()};
  if (!_sample_due(now, sample.ah)) return;
  try {
    storage->add_sample(*run_id, sample);
    _last_sample = now;
    _last_sampled = sample;
  } catch (const std::exception& e) {
    const std::string text_ = fmt::format("помилка локального запису: {}; відсічка працює", e.what());
    _message.set(text_);
    log()->error(text_);
  }
}

// Every 30 s keeps the rhythm of a long run; every 1 % of the expected capacity gives a fast one
// (a high current, the accelerated demonstration) a curve of about a hundred points all the same.
// Samples are stamped to the second: two in one second would give a curve's time axis a step of
// nothing.
bool DischargeSession::_sample_due(TimePoint now, double capacity_ah_) const {
  if (!_last_sample || !_last_sampled) return true;
  if (since(*_last_sample, now) < SAMPLE_STAMP) return false;
  return since(*_last_sample, now) >= SAMPLE_EVERY ||
         capacity_ah_ - _last_sampled->ah >= plan.expected_ah * SAMPLE_SHARE;
}

}  // namespace stand
