/*
 * Carries out each operation on the load as exchanges over a transport: _send() writes and does
 * not wait, _ask() writes and reads until the matching reply. Both go through _exchange(), whose
 * lock keeps a request together with its reply when several threads use the device. Set-points,
 * mode and timer are written, given a pause and read back, while load() repeats its command until
 * a measurement agrees. The lock is free during the pauses, so another exchange or close() can
 * come between a write and its read-back.
 */
#include "stand/link/device.h"

#include <fmt/format.h>

#include <cmath>

#include "stand/link/hid.h"
#include "stand/util/logging.h"
#include "stand/util/numbers.h"
#include "stand/util/text.h"

namespace stand {
namespace {

spdlog::logger& log() {
  static const auto logger = logging::get("device");
  return *logger;
}

int code(Cmd cmd) { return static_cast<int>(cmd); }

constexpr const char* CLOSED_TEXT = "Прилад закрито";

}  // namespace

// Members are initialised in the order of their declaration: `name` reads the label from
// `transport` before `_transport` moves it away, so `name` must stay declared first.
Device::Device(std::shared_ptr<Transport> transport, std::string name_, SteadyClock clock, Sleeper sleep)
    : name(name_.empty() ? transport->info().label() : std::move(name_)),
      _transport(std::move(transport)),
      _clock(std::move(clock)),
      _sleep(std::move(sleep)) {}

Device& Device::open() {
  std::lock_guard lock(_link_lock);
  if (!_closed) _transport->open();
  return *this;
}

void Device::close() {
  std::lock_guard lock(_link_lock);
  // Set before the transport is closed, so the device counts as closed even if that throws. A
  // thread waiting for the lock then finds the flag and fails without touching the transport.
  _closed = true;
  _transport->close();
}

// Both steps share one lock, so no exchange meets the gap between them. If opening throws, the
// device is not marked closed and a later reopen() can try again.
void Device::reopen() {
  std::lock_guard lock(_link_lock);
  if (_closed) return;
  _transport->close();
  _transport->open();
}

// The return type follows `work`: a frame for _ask(), nothing for _send(). The mutex is not
// recursive, so `work` must not call _send(), _ask() or _exchange() itself.
template <typename Work>
auto Device::_exchange(Work&& work) {
  std::lock_guard lock(_link_lock);
  if (_closed) throw TransportError(CLOSED_TEXT);
  return work();
}

void Device::_send(ByteView command) {
  _exchange([&] { _transport->write(command); });
}

std::string Device::serial() const {
  const DeviceInfo& identity = info();
  return identity.serial_number.empty() ? identity.ids() : identity.serial_number;
}

Bytes Device::_ask(ByteView request, Cmd expect) {
  return _exchange([&] {
    _drop_stale_replies();
    _transport->write(request);
    // A silent read, a malformed packet and a reply to another command each use up one attempt, so
    // the wait after the write is about 4 x 150 = 600 ms at most.
    for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
      std::optional<Bytes> frame = _transport->read(READ_TIMEOUT);
      if (!frame) continue;
      int answered = 0;
      try {
        answered = protocol::parse_reply(*frame).cmd;
      } catch (const ProtocolError& error) {
        log().debug("{}: пропускаю пакет ({})", name, error.what());
        continue;
      }
      if (answered == code(expect)) return std::move(*frame);
      log().debug("{}: відповідь на {:#04x}, чекав {:#04x}", name, answered, code(expect));
    }
    throw DeviceError(fmt::format("{}: прилад не відповів на запит {:#04x}", name, code(expect)));
  });
}

// A reply that came after its exchange gave up would otherwise be taken for the answer to the
// next request with the same command, and every later answer would be one request behind.
void Device::_drop_stale_replies() {
  for (int dropped = 0; dropped < STALE_READS_MAX; ++dropped) {
    // A zero timeout takes only what is already waiting.
    const std::optional<Bytes> stale = _transport->read(std::chrono::milliseconds::zero());
    if (!stale) return;
    log().debug("{}: відкидаю запізнілий пакет {}", name, strings::hex(*stale));
  }
}

Telemetry Device::measure() { return protocol::parse_telemetry(_ask(protocol::ask_measure(), Cmd::MEASURE)); }

Settings Device::settings() { return protocol::parse_settings(_ask(protocol::ask_settings(), Cmd::SETTINGS)); }

// The range is checked before anything is sent. Without `verify` the method returns once the
// command is written, with no sign that the load took it.
void Device::set_current(double amps, bool verify) {
  if (!within(amps, 0.0, MAX_CURRENT)) throw std::invalid_argument("струм поза межами приладу: 0..20 А");
  _send(protocol::set_current(amps));
  if (verify) _expect(&Settings::current_a, amps, "струм");
}

void Device::set_cutoff(double volts, bool verify) {
  if (!within(volts, 0.0, MAX_CUTOFF)) throw std::invalid_argument("поріг поза межами приладу: 0..200 В");
  _send(protocol::set_cutoff(volts));
  if (verify) _expect(&Settings::cutoff_v, volts, "поріг");
}

// `pick` names the field to compare, so current and cutoff share this check. With the default
// tolerance of 0.05, a wanted 5.00 accepts 5.04 and rejects 5.06.
void Device::_expect(double Settings::*pick, double wanted, std::string_view label, double tolerance) {
  _sleep(READBACK_PAUSE);
  // A link failure during the read-back thus reaches the caller as DeviceError, while one during
  // the write before it stays a TransportError.
  const auto reread_failed = [&](const std::exception& error) {
    return DeviceError(fmt::format("{}: не вдалось перечитати {}: {}", name, label, error.what()));
  };
  Settings held;
  try {
    held = settings();
  } catch (const DeviceError& error) {
    throw reread_failed(error);
  } catch (const TransportError& error) {
    throw reread_failed(error);
  }
  const double got = held.*pick;
  // A NaN needs its own test: comparing it with the tolerance is false, and it would pass as
  // accepted.
  if (!std::isfinite(got) || std::abs(got - wanted) > tolerance) {
    throw DeviceError(fmt::format("{}: {} не прийнявся, просили {:g}, у приладі {:g}", name, label, wanted, got));
  }
}

void Device::select_cc() {
  _send(protocol::build(Cmd::MODE_CC));
  _sleep(MODE_PAUSE);
  if (settings().mode != LoadMode::CC) throw DeviceError("прилад не підтвердив режим CC");
}

Telemetry Device::load(bool on) {
  const Bytes command = on ? protocol::load_on() : protocol::load_off();
  const char* word = on ? "ON" : "OFF";
  const auto confirms = [on](const Telemetry& t) { return on ? t.load_on : t.switched_off(); };

  const SteadyTime start = _clock();
  const SteadyTime deadline = start + (on ? LOAD_ON_TIMEOUT : LOAD_OFF_TIMEOUT);
  // The deadline is tested before the repeat, so an ON, with 2000 ms, is sent at most twice, and
  // an OFF, with 5000 ms, at most five times.
  SteadyTime repeat_at = start + LOAD_REPEAT_EVERY;
  _send(command);

  std::optional<Telemetry> last;
  for (;;) {
    try {
      Telemetry t = measure();
      // Tested before the clock, so a confirmation that arrives after the deadline still counts.
      if (confirms(t)) return t;
      last = std::move(t);
    } catch (const DeviceError&) {
      // A load that does not answer is asked again until the deadline, then its own error goes
      // out. TransportError is not caught here and ends the switch at once.
      if (_clock() >= deadline) throw;
    }
    const SteadyTime now = _clock();
    if (now >= deadline) break;
    if (now >= repeat_at) {
      _send(command);
      repeat_at = now + LOAD_REPEAT_EVERY;
    }
    _sleep(CONFIRM_PAUSE);
  }

  std::string detail;
  // `last` is the newest frame that did not confirm; it is empty when no measurement succeeded.
  if (last) {
    log().warn("{}: без підтвердження {}, кадр {}", name, word, strings::hex(last->raw));
    detail =
        fmt::format(": прапорець {}, стан {:#06x}, струм {:.3f} А", last->load_on ? 1 : 0, last->state, last->amps);
  }
  throw DeviceError(fmt::format("прилад не підтвердив {}{}", word, detail));
}

void Device::set_timer_minutes(int minutes) {
  if (minutes < MIN_TIMER_MINUTES || minutes > MAX_TIMER_MINUTES) {
    throw std::invalid_argument("таймер: від 1 хвилини до 255 годин 59 хвилин");
  }
  // One exchange for both writes, so nothing else can come between hours and minutes: 125 minutes
  // go out as 2 and 5.
  _exchange([&] {
    _transport->write(protocol::timer_hours(minutes / 60));
    _transport->write(protocol::timer_minutes(minutes % 60));
  });
  _sleep(READBACK_PAUSE);
  if (settings().timer_minutes() != minutes) throw DeviceError("прилад не підтвердив страховочний таймер");
}

std::vector<std::shared_ptr<Device>> open_devices(std::optional<std::size_t> limit) {
  std::vector<DeviceInfo> found = hid::enumerate_devices();
  // Cut before opening, so a load that fails to open is not replaced by the next one: a limit of 2
  // with one failure gives one device.
  if (limit && found.size() > *limit) found.resize(*limit);
  std::vector<std::shared_ptr<Device>> opened;
  for (DeviceInfo& info : found) {
    // Taken now because `info` is moved away below and the warning still needs the label.
    const std::string label = info.label();
    try {
      auto device = std::make_shared<Device>(std::make_shared<HidTransport>(std::move(info)));
      device->open();
      opened.push_back(std::move(device));
    } catch (const TransportError& error) {
      log().warn("не відкрився {}: {}", label, error.what());
    }
  }
  return opened;
}

}  // namespace stand
