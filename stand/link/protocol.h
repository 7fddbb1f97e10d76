#pragma once

// The DL24 load's 64-byte HID reports (firmware V1.1.0): every request the program sends, the
// validation of a report that claims to be a reply, and the layouts of the two replies. This is
// the one unit that knows byte offsets. Pure: no I/O, no clock, no state.

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace stand {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Payload = std::array<std::uint8_t, 4>;

// Command codes; they travel as byte 3 of requests and replies.
enum class Cmd : std::uint8_t {
  SETTINGS = 0x03,
  MEASURE = 0x05,
  SET_CURRENT = 0x21,
  LOAD_SWITCH = 0x25,
  CUTOFF_VOLTS = 0x29,
  OCP = 0x2C,        // defined by the firmware, never sent
  OPP = 0x2D,        // defined by the firmware, never sent
  TEMP_WARN = 0x2E,  // defined by the firmware, never sent
  TEMP_TRIP = 0x2F,  // defined by the firmware, never sent
  TIMER = 0x31,
  MODE_CC = 0x47,
  MODE_CV = 0x48,  // never sent; the simulator understands it
  MODE_CR = 0x49,  // never sent; the simulator understands it
  MODE_CP = 0x4A,  // never sent; the simulator understands it
};

// A report that is not a well-formed reply of the load. Never shown to the operator.
class ProtocolError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A validated reply frame.
struct Reply {
  int cmd = 0;  // byte 3, whatever its value
  Bytes raw;    // the 64 bytes as received

  bool is_measure() const { return cmd == static_cast<int>(Cmd::MEASURE); }
};

// One decoded measurement.
struct Telemetry {
  double volts = 0.0;
  double amps = 0.0;
  double watts = 0.0;
  double ohms = 0.0;
  double energy_wh = 0.0;  // the load's own counter
  double charge_ah = 0.0;  // the load's own counter
  double cpu_temp = 0.0;
  double mos_temp = 0.0;
  int fan = 0;
  bool load_on = false;     // the load's own flag
  std::uint16_t state = 0;  // raw state word; bit 0x80 = drawing current
  Bytes raw;                // the frame this was decoded from

  // Current really flows (not merely switched on).
  bool loading() const;
  // Flag clear and current below OFF_RESIDUAL_AMPS: how an OFF is confirmed.
  bool switched_off() const;
  // "3.712 В, 1.000 А, 0.123 Аг, 0.456 Вт·г, навантаження увімкнено"
  std::string describe() const;
};

// The load's operating mode: constant current, voltage, resistance or power.
enum class LoadMode : std::uint8_t { CC = 0, CV = 1, CR = 2, CP = 3 };

// What the load holds, from the settings reply.
struct Settings {
  double current_a = 0.0;  // float32 widened unchanged (2.8 reads back as 2.799999952316284)
  double cutoff_v = 0.0;   // likewise
  LoadMode mode = LoadMode::CC;
  int timer_hours = 0;
  int timer_minute_part = 0;

  int timer_minutes() const { return timer_hours * 60 + timer_minute_part; }
};

namespace protocol {

constexpr std::size_t REPORT_SIZE = 64;  // bytes of every request and reply, without a report id
constexpr std::uint8_t HEAD_REQUEST = 0x55;
constexpr std::uint8_t HEAD_REPLY = 0xAA;
constexpr std::uint8_t CHANNEL = 5;
constexpr std::uint8_t ADDRESS = 1;
constexpr std::array<std::uint8_t, 2> TAIL{0xEE, 0xFF};
constexpr double SCALE = 1000.0;            // divisor of every measured quantity but the charge
constexpr double CHARGE_SCALE = 1000000.0;  // divisor of the charge counter
constexpr std::uint16_t STATE_IDLE = 0x20;
constexpr std::uint16_t STATE_LOADING = 0xA0;
constexpr double OFF_RESIDUAL_AMPS = 0.05;  // A; below it a load with its flag clear is off
constexpr int TIMER_HOURS_MARKER = 1;       // last payload byte of a TIMER request
constexpr int TIMER_MINUTES_MARKER = 2;

// Request builders; each returns a 64-byte request. Payloads shorter than 4 bytes are padded with
// zeros; a longer one is refused (std::invalid_argument).
Bytes build(int cmd, ByteView payload = {});
Bytes build(Cmd cmd, ByteView payload = {});
Payload float_be(double value);                  // IEEE 754 single, most significant byte first
Payload u32_payload(int value, int marker = 0);  // value 0..255, 0, 0, marker
Bytes set_current(double amps);
Bytes set_cutoff(double volts);
Bytes load_on();
Bytes load_off();
Bytes timer_hours(int hours);      // 0..255
Bytes timer_minutes(int minutes);  // 0..59; the hours go separately
Bytes ask_measure();
Bytes ask_settings();

// A request as the load reads it: the command byte (0 when the report is shorter than 4 bytes)
// and the four data bytes behind it (zeros where the report ends early). Nothing is validated.
struct Request {
  int cmd = 0;
  Payload data{};
};
Request parse_request(ByteView frame);
double float_from_be(const Payload& data);  // inverse of float_be

// Reply decoders; ProtocolError for a report that is not a valid reply.
Reply parse_reply(ByteView frame);
Telemetry parse_telemetry(ByteView frame);
Settings parse_settings(ByteView frame);

// Reply encoders, as the load writes its frames. Measured quantities are rounded to whole
// thousandths (millionths for the charge), halves to even, never below 0.
Bytes measure_reply(const Telemetry& values);
Bytes settings_reply(const Settings& values);

}  // namespace protocol
}  // namespace stand
