/*
 * Turns commands into request frames and reply frames into values, and does the reverse of both
 * for whoever plays the load. The request builders all end in build(), which lays out the frame.
 * The telemetry and settings decoders pass through expect_reply_to, which has the frame and its
 * command checked before a field is read. Measurements travel as little-endian integers in
 * thousandths or millionths, set-points as big-endian floats; encoders and decoders share the
 * offset constants, so a layout change reaches both.
 */
#include "stand/link/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace stand {
namespace {

using protocol::REPORT_SIZE;

// Request frame: head, channel, address, command, 4 payload bytes, then the tail.
constexpr std::size_t REQUEST_CMD_AT = 3;
constexpr std::size_t REQUEST_PAYLOAD_AT = 4;
constexpr std::size_t PAYLOAD_SIZE = 4;
// Directly behind the payload, 4 + 4 = 8; bytes 10 to 63 of a request stay zero.
constexpr std::size_t REQUEST_TAIL_AT = 8;

// Reply frame: same head, the command answered, a body, the tail in the last two bytes.
constexpr std::size_t REPLY_CMD_AT = 3;
// Bytes 62 and 63, right behind the state word at 60 and 61.
constexpr std::size_t REPLY_TAIL_AT = REPORT_SIZE - 2;

// Measurement reply: unsigned little-endian fields.
constexpr std::size_t VOLTS_AT = 8;
constexpr std::size_t AMPS_AT = 12;
constexpr std::size_t WATTS_AT = 16;
constexpr std::size_t OHMS_AT = 20;
constexpr std::size_t ENERGY_AT = 24;
constexpr std::size_t CHARGE_AT = 28;
constexpr std::size_t CPU_TEMP_AT = 32;
// Bytes 36 to 39, between the two temperatures, are not decoded.
constexpr std::size_t MOS_TEMP_AT = 40;
constexpr std::size_t FAN_AT = 44;
constexpr std::size_t LOAD_FLAG_AT = 52;
constexpr std::size_t STATE_AT = 60;  // u16

// Settings reply: big-endian float32 set-points and single bytes.
constexpr std::size_t SET_CURRENT_AT = 4;
constexpr std::array<std::size_t, 3> UNREAD_SETPOINTS_AT{8, 12, 16};
constexpr std::size_t SET_CUTOFF_AT = 20;
constexpr std::size_t MODE_AT = 48;
constexpr std::size_t TIMER_HOURS_AT = 53;
constexpr std::size_t TIMER_MINUTES_AT = 54;

std::uint32_t u32_le(ByteView frame, std::size_t at) {
  // There is no bounds check: at + 3 must lie inside the frame, which parse_reply's size check
  // ensures for the offsets above. Each byte is widened before its shift, because it would
  // otherwise be promoted to a signed int. The bytes E8 03 00 00 give 1000.
  return static_cast<std::uint32_t>(frame[at]) | static_cast<std::uint32_t>(frame[at + 1]) << 8 |
         static_cast<std::uint32_t>(frame[at + 2]) << 16 | static_cast<std::uint32_t>(frame[at + 3]) << 24;
}

void put_u32_le(Bytes& frame, std::size_t at, std::uint32_t value) {
  // The cast keeps the low eight bits of each shifted value, so 1000 is stored as E8 03 00 00.
  for (std::size_t i = 0; i < 4; ++i) frame[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

double f32_be(ByteView frame, std::size_t at) {
  Payload bytes{};
  std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(at), bytes.size(), bytes.begin());
  return protocol::float_from_be(bytes);
}

void put_f32_be(Bytes& frame, std::size_t at, double value) {
  const Payload bytes = protocol::float_be(value);
  std::copy(bytes.begin(), bytes.end(), frame.begin() + static_cast<std::ptrdiff_t>(at));
}

// value * scale, rounded half to even, clamped to the u32 range.
std::uint32_t scaled_u32(double value, double scale) {
  // Halves go to even in the default floating-point rounding mode, which nearbyint follows: 12.5
  // becomes 12 and 13.5 becomes 14.
  const double raw = std::nearbyint(value * scale);
  // Written as a negation so that NaN ends here too, along with zero and negative values;
  // converting NaN or a negative whole number to an unsigned type is undefined.
  if (!(raw > 0.0)) return 0;
  // Must come before the cast, which is undefined above the range. The largest value that fits is
  // 4294967.295 at SCALE and 4294.967295 Ah at CHARGE_SCALE.
  if (raw >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(raw);
}

// Fills in what parse_reply checks and leaves the body at zero, so bytes the encoders do not set
// go out as zeros.
Bytes empty_reply(Cmd cmd) {
  Bytes frame(REPORT_SIZE, 0);
  frame[0] = protocol::HEAD_REPLY;
  frame[1] = protocol::CHANNEL;
  frame[2] = protocol::ADDRESS;
  frame[REPLY_CMD_AT] = static_cast<std::uint8_t>(cmd);
  frame[REPLY_TAIL_AT] = protocol::TAIL[0];
  frame[REPLY_TAIL_AT + 1] = protocol::TAIL[1];
  return frame;
}

// Checks the frame first and the command second, so a well-formed answer to another request, such
// as settings where a measurement is wanted, is refused as well. `what` only names the expected
// request in the error text.
Reply expect_reply_to(ByteView frame, Cmd cmd, const char* what) {
  Reply reply = protocol::parse_reply(frame);
  if (reply.cmd != static_cast<int>(cmd)) {
    throw ProtocolError(fmt::format("це відповідь на команду {:#04x}, а не на {}", reply.cmd, what));
  }
  return reply;
}

}  // namespace

// Either sign is enough: bit 0x80, which STATE_LOADING (0xA0) has and STATE_IDLE (0x20) lacks, or
// a current above 10 mA.
bool Telemetry::loading() const { return (state & 0x80) != 0 || amps > 0.01; }

// Not the opposite of loading(), because the limits overlap: with the flag clear and 0.03 A
// flowing, both return true. The allowance lets a small residual reading still confirm an OFF.
bool Telemetry::switched_off() const { return !load_on && amps < protocol::OFF_RESIDUAL_AMPS; }

std::string Telemetry::describe() const {
  return fmt::format("{:.3f} В, {:.3f} А, {:.3f} Аг, {:.3f} Вт·г, навантаження {}", volts, amps, charge_ah, energy_wh,
                     load_on ? "увімкнено" : "вимкнено");
}

namespace protocol {

Bytes build(int cmd, ByteView payload) {
  if (payload.size() > PAYLOAD_SIZE) {
    throw std::invalid_argument("корисна частина команди не більша за 4 байти");
  }
  Bytes frame(REPORT_SIZE, 0);
  frame[0] = HEAD_REQUEST;
  frame[1] = CHANNEL;
  frame[2] = ADDRESS;
  // Only the low byte travels, so a cmd of 0x105 would go out as 0x05.
  frame[REQUEST_CMD_AT] = static_cast<std::uint8_t>(cmd);
  std::copy(payload.begin(), payload.end(), frame.begin() + REQUEST_PAYLOAD_AT);
  frame[REQUEST_TAIL_AT] = TAIL[0];
  frame[REQUEST_TAIL_AT + 1] = TAIL[1];
  return frame;
}

Bytes build(Cmd cmd, ByteView payload) { return build(static_cast<int>(cmd), payload); }

Payload float_be(double value) {
  // Narrows to single precision first: 2.8 becomes 0x40333333 and is sent as 40 33 33 33. The
  // shifts work on the value, so the result does not depend on the host's byte order.
  const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
  return {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
          static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

double float_from_be(const Payload& data) {
  const std::uint32_t bits = static_cast<std::uint32_t>(data[0]) << 24 | static_cast<std::uint32_t>(data[1]) << 16 |
                             static_cast<std::uint32_t>(data[2]) << 8 | data[3];
  return static_cast<double>(std::bit_cast<float>(bits));
}

Payload u32_payload(int value, int marker) {
  // The value has one byte on the wire; without this check 300 would be sent as 44. The marker is
  // not checked.
  if (value < 0 || value > 255) throw std::invalid_argument("значення має бути цілим числом 0..255");
  return {static_cast<std::uint8_t>(value), 0, 0, static_cast<std::uint8_t>(marker)};
}

// Neither set-point builder checks a range; the Load interface asks that of its implementations,
// before anything is written.
Bytes set_current(double amps) { return build(Cmd::SET_CURRENT, float_be(amps)); }
Bytes set_cutoff(double volts) { return build(Cmd::CUTOFF_VOLTS, float_be(volts)); }
Bytes load_on() { return build(Cmd::LOAD_SWITCH, Payload{1, 0, 0, 0}); }
Bytes load_off() { return build(Cmd::LOAD_SWITCH, Payload{0, 0, 0, 0}); }

Bytes timer_hours(int hours) { return build(Cmd::TIMER, u32_payload(hours, TIMER_HOURS_MARKER)); }

// A longer time takes two requests: 90 minutes are timer_hours(1), payload 01 00 00 01, and
// timer_minutes(30), payload 1E 00 00 02. The limit of 59 keeps whole hours out of the minute
// part.
Bytes timer_minutes(int minutes) {
  if (minutes < 0 || minutes > 59) throw std::invalid_argument("хвилини таймера: 0..59; години задаються окремо");
  return build(Cmd::TIMER, u32_payload(minutes, TIMER_MINUTES_MARKER));
}

Bytes ask_measure() { return build(Cmd::MEASURE); }
Bytes ask_settings() { return build(Cmd::SETTINGS); }

Request parse_request(ByteView frame) {
  Request request;
  if (frame.size() > REQUEST_CMD_AT) request.cmd = frame[REQUEST_CMD_AT];
  if (frame.size() > REQUEST_PAYLOAD_AT) {
    // Copies what is there: a 6-byte report supplies two data bytes, and the other two keep their
    // zeros.
    std::copy_n(frame.begin() + REQUEST_PAYLOAD_AT, std::min(PAYLOAD_SIZE, frame.size() - REQUEST_PAYLOAD_AT),
                request.data.begin());
  }
  return request;
}

Reply parse_reply(ByteView frame) {
  // Has to come first, since the checks below and the field readers index the frame without
  // looking at its size.
  if (frame.size() != REPORT_SIZE) {
    throw ProtocolError(fmt::format("пакет має {} байт, чекали {}", frame.size(), REPORT_SIZE));
  }
  if (frame[0] != HEAD_REPLY || frame[1] != CHANNEL || frame[2] != ADDRESS) {
    throw ProtocolError("неправильний заголовок або адреса відповіді");
  }
  if (frame[REPLY_TAIL_AT] != TAIL[0] || frame[REPLY_TAIL_AT + 1] != TAIL[1]) {
    throw ProtocolError("неправильне закінчення відповіді");
  }
  return Reply{frame[REPLY_CMD_AT], Bytes(frame.begin(), frame.end())};
}

Telemetry parse_telemetry(ByteView frame) {
  // From here on the frame is known to be 64 bytes long and to answer MEASURE, which the fixed
  // offsets below rely on.
  Reply reply = expect_reply_to(frame, Cmd::MEASURE, "вимірювання");
  Telemetry t;
  t.volts = u32_le(frame, VOLTS_AT) / SCALE;
  t.amps = u32_le(frame, AMPS_AT) / SCALE;
  t.watts = u32_le(frame, WATTS_AT) / SCALE;
  t.ohms = u32_le(frame, OHMS_AT) / SCALE;
  t.energy_wh = u32_le(frame, ENERGY_AT) / SCALE;
  // The charge has its own divisor: a raw 123456 means 0.123456 Ah, where SCALE would make it
  // 123.456.
  t.charge_ah = u32_le(frame, CHARGE_AT) / CHARGE_SCALE;
  t.cpu_temp = u32_le(frame, CPU_TEMP_AT) / SCALE;
  t.mos_temp = u32_le(frame, MOS_TEMP_AT) / SCALE;
  t.fan = static_cast<int>(u32_le(frame, FAN_AT));
  t.load_on = u32_le(frame, LOAD_FLAG_AT) != 0;
  // Low byte first, so A0 00 gives 0x00A0, the value of STATE_LOADING.
  t.state = static_cast<std::uint16_t>(frame[STATE_AT] | frame[STATE_AT + 1] << 8);
  // Moves the copy that parse_reply made, so the frame is not copied a second time.
  t.raw = std::move(reply.raw);
  return t;
}

Settings parse_settings(ByteView frame) {
  // Called for its checks alone; Settings, unlike Telemetry, keeps no raw frame.
  expect_reply_to(frame, Cmd::SETTINGS, "запит налаштувань");
  Settings s;
  s.current_a = f32_be(frame, SET_CURRENT_AT);
  s.cutoff_v = f32_be(frame, SET_CUTOFF_AT);
  // The byte is not checked: a value above 3 becomes a LoadMode without a named enumerator, so a
  // switch over it needs a default.
  s.mode = static_cast<LoadMode>(frame[MODE_AT]);
  s.timer_hours = frame[TIMER_HOURS_AT];
  s.timer_minute_part = frame[TIMER_MINUTES_AT];
  return s;
}

// The inverse of parse_telemetry, up to rounding: 3.7126 V is stored as 3713 and reads back as
// 3.713. values.raw is ignored.
Bytes measure_reply(const Telemetry& values) {
  Bytes frame = empty_reply(Cmd::MEASURE);
  put_u32_le(frame, VOLTS_AT, scaled_u32(values.volts, SCALE));
  put_u32_le(frame, AMPS_AT, scaled_u32(values.amps, SCALE));
  put_u32_le(frame, WATTS_AT, scaled_u32(values.watts, SCALE));
  put_u32_le(frame, OHMS_AT, scaled_u32(values.ohms, SCALE));
  put_u32_le(frame, ENERGY_AT, scaled_u32(values.energy_wh, SCALE));
  put_u32_le(frame, CHARGE_AT, scaled_u32(values.charge_ah, CHARGE_SCALE));
  put_u32_le(frame, CPU_TEMP_AT, scaled_u32(values.cpu_temp, SCALE));
  put_u32_le(frame, MOS_TEMP_AT, scaled_u32(values.mos_temp, SCALE));
  // Clamped before the cast, which would turn -1 into 4294967295.
  put_u32_le(frame, FAN_AT, static_cast<std::uint32_t>(std::max(values.fan, 0)));
  put_u32_le(frame, LOAD_FLAG_AT, values.load_on ? 1 : 0);
  frame[STATE_AT] = static_cast<std::uint8_t>(values.state);
  frame[STATE_AT + 1] = static_cast<std::uint8_t>(values.state >> 8);
  return frame;
}

Bytes settings_reply(const Settings& values) {
  Bytes frame = empty_reply(Cmd::SETTINGS);
  // Passes through single precision like the real set-points, so a double such as 2.8 reads back
  // slightly changed.
  put_f32_be(frame, SET_CURRENT_AT, values.current_a);
  // Set-points the program never reads; the load reports 1.0 there.
  for (std::size_t at : UNREAD_SETPOINTS_AT) put_f32_be(frame, at, 1.0);
  put_f32_be(frame, SET_CUTOFF_AT, values.cutoff_v);
  frame[MODE_AT] = static_cast<std::uint8_t>(values.mode);
  frame[TIMER_HOURS_AT] = static_cast<std::uint8_t>(values.timer_hours);
  frame[TIMER_MINUTES_AT] = static_cast<std::uint8_t>(values.timer_minute_part);
  return frame;
}

}  // namespace protocol
}  // namespace stand
