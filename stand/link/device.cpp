#include "stand/link/device.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "stand/link/hid.h"
#include "stand/util/logging.h"
#include "stand/util/text.h"

namespace stand {
namespace {

spdlog::logger& log() {
  static const auto logger = logging::get("device");
  return *logger;
}

int code(Cmd cmd) { return static_cast<int>(cmd); }

bool within(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

}  // namespace

Sleeper thread_sleeper() {
  return [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
}

Device::Device(std::shared_ptr<Transport> transport, std::string name_, SecondsClock clock, Sleeper sleep)
    : tr(std::move(transport)), name(std::move(name_)), _clock(std::move(clock)), _sleep(std::move(sleep)) {
  if (name.empty()) name = tr->info().label();
}

Device& Device::open() {
  tr->open();
  return *this;
}

void Device::close() { tr->close(); }

std::string Device::serial() const {
  const DeviceInfo& identity = info();
  return identity.serial_number.empty() ? identity.ids() : identity.serial_number;
}

double Device::time_scale() const {
  if (const auto sim = std::dynamic_pointer_cast<FakeTransport>(tr)) return sim->speed;
  return 1.0;
}

Bytes Device::_ask(ByteView request, Cmd expect) {
  tr->write(request);
  for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
    std::optional<Bytes> frame = tr->read(READ_TIMEOUT_MS);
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
}

Telemetry Device::measure() { return protocol::parse_telemetry(_ask(protocol::ask_measure(), Cmd::MEASURE)); }

Settings Device::settings() { return protocol::parse_settings(_ask(protocol::ask_settings(), Cmd::SETTINGS)); }

void Device::set_current(double amps, bool verify) {
  if (!within(amps, 0.0, MAX_CURRENT)) throw std::invalid_argument("струм поза межами приладу: 0..20 А");
  tr->write(protocol::set_current(amps));
  if (verify) _expect(&Settings::current, amps, "струм");
}

void Device::set_cutoff(double volts, bool verify) {
  if (!within(volts, 0.0, MAX_CUTOFF)) throw std::invalid_argument("поріг поза межами приладу: 0..200 В");
  tr->write(protocol::set_cutoff(volts));
  if (verify) _expect(&Settings::cutoff, volts, "поріг");
}

void Device::_expect(double Settings::*pick, double wanted, std::string_view label, double tolerance) {
  _sleep(READBACK_PAUSE);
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
  if (!std::isfinite(got) || std::abs(got - wanted) > tolerance) {
    throw DeviceError(fmt::format("{}: {} не прийнявся, просили {:g}, у приладі {:g}", name, label, wanted, got));
  }
}

void Device::select_cc() {
  tr->write(protocol::build(Cmd::MODE_CC));
  _sleep(MODE_PAUSE);
  if (settings().mode != 0) throw DeviceError("прилад не підтвердив режим CC");
}

Telemetry Device::load(bool on) {
  const Bytes command = on ? protocol::load_on() : protocol::load_off();
  const char* word = on ? "ON" : "OFF";
  const auto confirms = [on](const Telemetry& t) { return on ? t.load_on : t.switched_off(); };

  const double start = _clock();
  const double deadline = start + (on ? LOAD_ON_TIMEOUT : LOAD_OFF_TIMEOUT);
  double repeat_at = start + LOAD_REPEAT_EVERY;
  tr->write(command);

  std::optional<Telemetry> last;
  for (;;) {
    try {
      Telemetry t = measure();
      if (confirms(t)) return t;
      last = std::move(t);
    } catch (const DeviceError&) {
      if (_clock() >= deadline) throw;
    }
    const double now = _clock();
    if (now >= deadline) break;
    if (now >= repeat_at) {
      tr->write(command);
      repeat_at = now + LOAD_REPEAT_EVERY;
    }
    _sleep(CONFIRM_PAUSE);
  }

  std::string detail;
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
  tr->write(protocol::timer_hours(minutes / 60));
  tr->write(protocol::timer_minutes(minutes % 60));
  _sleep(READBACK_PAUSE);
  if (settings().timer_minutes() != minutes) throw DeviceError("прилад не підтвердив страховочний таймер");
}

std::vector<Device> open_devices(std::optional<std::size_t> limit) {
  std::vector<DeviceInfo> found = hid::enumerate_devices();
  if (limit && found.size() > *limit) found.resize(*limit);
  std::vector<Device> opened;
  for (DeviceInfo& info : found) {
    const std::string label = info.label();
    try {
      opened.push_back(Device(std::make_shared<HidTransport>(std::move(info))).open());
    } catch (const TransportError& error) {
      log().warn("не відкрився {}: {}", label, error.what());
    }
  }
  return opened;
}

}  // namespace stand
