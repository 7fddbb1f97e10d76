/*
 * Pins the report format byte by byte in both directions. Requests are built and compared with
 * literal frames, while replies come from the library's own encoders, are altered at chosen
 * offsets and go back through the parsers. The checks cover field positions, scaling, rounding and
 * the exact refusal texts. They also keep two kinds of error apart: bad arguments to a builder
 * raise invalid_argument, and bad reports raise ProtocolError.
 */
#include "stand/link/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "stand/util/text.h"

namespace stand {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::Throws;
using ::testing::ThrowsMessage;

// Takes the meaningful start of a request and fills it with zeros to the full report size. The
// closing bytes 0xEE 0xFF of a request sit at offsets 8 and 9, so callers include them in the
// list.
Bytes with_tail_zeros(std::initializer_list<std::uint8_t> head) {
  Bytes frame(head);
  frame.resize(protocol::REPORT_SIZE, 0);
  return frame;
}

Bytes valid_measure_reply() { return protocol::measure_reply(Telemetry{.volts = 3.712, .amps = 1.0}); }

// Writes the lowest byte first, the order of integers in a reply: 3712 is 0x0E80 and becomes 80 0E
// 00 00. Set points in requests go the other way, highest byte first.
void put_u32(Bytes& frame, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) frame[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(ProtocolBuild, MeasureRequestHasHeadCommandTailAndZeros) {
  EXPECT_EQ(protocol::ask_measure(), with_tail_zeros({0x55, 0x05, 0x01, 0x05, 0, 0, 0, 0, 0xEE, 0xFF}));
  EXPECT_EQ(protocol::ask_settings(), with_tail_zeros({0x55, 0x05, 0x01, 0x03, 0, 0, 0, 0, 0xEE, 0xFF}));
}

TEST(ProtocolBuild, SetPointsTravelAsBigEndianFloat32) {
  EXPECT_EQ(protocol::set_current(1.5), with_tail_zeros({0x55, 0x05, 0x01, 0x21, 0x3F, 0xC0, 0, 0, 0xEE, 0xFF}));
  EXPECT_EQ(protocol::set_cutoff(2.8), with_tail_zeros({0x55, 0x05, 0x01, 0x29, 0x40, 0x33, 0x33, 0x33, 0xEE, 0xFF}));
  // 2.8 has no exact 32-bit form. The nearest one, 0x40333333, reads back slightly low, so code
  // that compares a set point with its echo must allow for that.
  EXPECT_DOUBLE_EQ(protocol::float_from_be(protocol::float_be(2.8)), 2.799999952316284);
}

TEST(ProtocolBuild, SwitchAndTimerPayloads) {
  EXPECT_EQ(protocol::load_on(), with_tail_zeros({0x55, 0x05, 0x01, 0x25, 1, 0, 0, 0, 0xEE, 0xFF}));
  EXPECT_EQ(protocol::load_off(), with_tail_zeros({0x55, 0x05, 0x01, 0x25, 0, 0, 0, 0, 0xEE, 0xFF}));
  // The first payload byte holds the amount and the last the unit: 1 for hours, 2 for minutes.
  // Zero is accepted for both, and hours may fill the whole byte up to 255.
  EXPECT_EQ(protocol::timer_hours(2), with_tail_zeros({0x55, 0x05, 0x01, 0x31, 2, 0, 0, 1, 0xEE, 0xFF}));
  EXPECT_EQ(protocol::timer_minutes(5), with_tail_zeros({0x55, 0x05, 0x01, 0x31, 5, 0, 0, 2, 0xEE, 0xFF}));
  EXPECT_NO_THROW(protocol::timer_hours(0));
  EXPECT_NO_THROW(protocol::timer_minutes(0));
  EXPECT_NO_THROW(protocol::timer_hours(255));
}

TEST(ProtocolBuild, ShortPayloadIsPaddedAndLongOneRefused) {
  const Bytes two{0x01, 0x02};
  EXPECT_EQ(protocol::build(0x47, two), with_tail_zeros({0x55, 0x05, 0x01, 0x47, 1, 2, 0, 0, 0xEE, 0xFF}));
  // Leaving the payload out equals sending four zero bytes, and the enumerator stands for the same
  // command byte as the raw 0x47.
  EXPECT_EQ(protocol::build(Cmd::MODE_CC), protocol::build(0x47, Bytes{0, 0, 0, 0}));

  const Bytes five{1, 2, 3, 4, 5};
  const auto build_long = [&] { protocol::build(Cmd::MODE_CC, five); };
  EXPECT_THAT(build_long, ThrowsMessage<std::invalid_argument>(StrEq("корисна частина команди не більша за 4 байти")));
  EXPECT_THAT(build_long, Not(Throws<ProtocolError>()));  // a builder's argument error, not a bad report
}

TEST(ProtocolBuild, OutOfRangeArgumentsAreRefusedWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* text;
  };
  // Minutes stop at 59, while hours are bound only by the single byte that carries them. That is
  // why 256 hours and a payload of -1 are refused with the same text.
  const Case cases[] = {
      {"minutes 60", [] { protocol::timer_minutes(60); }, "хвилини таймера: 0..59; години задаються окремо"},
      {"minutes -1", [] { protocol::timer_minutes(-1); }, "хвилини таймера: 0..59; години задаються окремо"},
      {"hours 256", [] { protocol::timer_hours(256); }, "значення має бути цілим числом 0..255"},
      {"u32 -1", [] { protocol::u32_payload(-1); }, "значення має бути цілим числом 0..255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.call, ThrowsMessage<std::invalid_argument>(StrEq(c.text)));
    EXPECT_THAT(c.call, Not(Throws<ProtocolError>()));
  }
}

struct FrameCase {
  const char* name;
  std::function<Bytes()> frame;
  const char* error;  // nullptr: a valid reply
};

// GoogleTest finds this function by argument-dependent lookup and prints the row's name. Without
// it, a failure would show the raw bytes of the struct.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class ParseReply : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ParseReply, ChecksLengthHeadAndTailInThatOrder) {
  const FrameCase& c = GetParam();
  const Bytes frame = c.frame();
  if (c.error == nullptr) {
    const Reply reply = protocol::parse_reply(frame);
    // The command byte is handed on unchecked: a frame with the unknown command 0x99 still counts
    // as a reply, and refusing it is left to the parser of the particular kind.
    EXPECT_EQ(reply.cmd, frame[3]);
    EXPECT_EQ(reply.raw, frame);
    return;
  }
  EXPECT_THAT([&] { protocol::parse_reply(frame); }, ThrowsMessage<ProtocolError>(StrEq(c.error)));
}

// Takes the frame by value, so calls can be nested to change several bytes. The offset must lie
// inside the frame, as it is not checked.
Bytes mutated(Bytes frame, std::size_t at, std::uint8_t value) {
  frame[at] = value;
  return frame;
}

// The row with both a bad head and a bad tail must report the head, which fixes the order of the
// checks. Another row puts 0xEE 0xFF at offsets 8 and 9, where requests have them, and is still
// refused, because a reply ends with them at 62 and 63. Row names become test names, so they must
// be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Frames, ParseReply,
    ::testing::Values(
        FrameCase{"measure", valid_measure_reply, nullptr},
        FrameCase{"unknown_command_still_a_reply", [] { return mutated(valid_measure_reply(), 3, 0x99); }, nullptr},
        FrameCase{"empty", [] { return Bytes{}; }, "пакет має 0 байт, чекали 64"},
        FrameCase{"short_63",
                  [] {
                    Bytes f = valid_measure_reply();
                    f.pop_back();
                    return f;
                  },
                  "пакет має 63 байт, чекали 64"},
        FrameCase{"long_65",
                  [] {
                    Bytes f = valid_measure_reply();
                    f.push_back(0);
                    return f;
                  },
                  "пакет має 65 байт, чекали 64"},
        FrameCase{"other_address", [] { return mutated(valid_measure_reply(), 2, 0x02); },
                  "неправильний заголовок або адреса відповіді"},
        FrameCase{"echoed_request", [] { return mutated(valid_measure_reply(), 0, 0x55); },
                  "неправильний заголовок або адреса відповіді"},
        FrameCase{"other_channel", [] { return mutated(valid_measure_reply(), 1, 0x06); },
                  "неправильний заголовок або адреса відповіді"},
        FrameCase{"bad_head_and_tail_reports_head", [] { return mutated(mutated(valid_measure_reply(), 0, 0), 63, 0); },
                  "неправильний заголовок або адреса відповіді"},
        FrameCase{
            "tail_only_at_request_place",
            [] { return mutated(mutated(mutated(mutated(valid_measure_reply(), 8, 0xEE), 9, 0xFF), 62, 0), 63, 0); },
            "неправильне закінчення відповіді"},
        FrameCase{"tail_last_byte", [] { return mutated(valid_measure_reply(), 63, 0xFE); },
                  "неправильне закінчення відповіді"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ParseTelemetry, DecodesEveryField) {
  // Starts from an encoded empty measurement for its valid head and tail; the fields are then
  // written by offset, so a mistake shared by encoder and parser cannot hide.
  Bytes frame = protocol::measure_reply(Telemetry{});
  put_u32(frame, 8, 3712);
  put_u32(frame, 12, 1000);
  put_u32(frame, 16, 3712);
  put_u32(frame, 20, 3712);
  put_u32(frame, 24, 456);
  put_u32(frame, 28, 1234567);
  put_u32(frame, 32, 31000);
  put_u32(frame, 40, 38000);
  put_u32(frame, 44, 1);
  put_u32(frame, 52, 7);
  // The state word is also stored low byte first: A0 01 reads as 0x01A0.
  frame[60] = 0xA0;
  frame[61] = 0x01;

  const Telemetry t = protocol::parse_telemetry(frame);
  EXPECT_DOUBLE_EQ(t.volts, 3.712);
  EXPECT_DOUBLE_EQ(t.amps, 1.0);
  EXPECT_DOUBLE_EQ(t.watts, 3.712);
  EXPECT_DOUBLE_EQ(t.ohms, 3.712);
  EXPECT_DOUBLE_EQ(t.energy_wh, 0.456);
  // Charge is counted in millionths, so 1234567 gives 1.234567, whereas volts, amps and energy are
  // counted in thousandths.
  EXPECT_DOUBLE_EQ(t.charge_ah, 1.234567);
  EXPECT_DOUBLE_EQ(t.cpu_temp, 31.0);
  EXPECT_DOUBLE_EQ(t.mos_temp, 38.0);
  EXPECT_EQ(t.fan, 1);
  EXPECT_TRUE(t.load_on);
  EXPECT_EQ(t.state, 0x01A0);
  EXPECT_EQ(t.raw, frame);
  EXPECT_EQ(t.describe(), "3.712 В, 1.000 А, 1.235 Аг, 0.456 Вт·г, навантаження увімкнено");
}

// The settings reply is a well-formed frame, so only its command byte, 0x03, can give it away.
// Without that check its bytes would be decoded as measurements.
TEST(ParseTelemetry, RefusesASettingsReply) {
  const Bytes settings = protocol::settings_reply(Settings{.current_a = 1.0, .cutoff_v = 2.8});
  EXPECT_THAT([&] { protocol::parse_telemetry(settings); },
              ThrowsMessage<ProtocolError>(StrEq("це відповідь на команду 0x03, а не на вимірювання")));
}

TEST(ParseSettings, ReadsSetPointsModeAndTimer) {
  const Settings s = protocol::parse_settings(protocol::settings_reply(
      Settings{.current_a = 1.5, .cutoff_v = 2.8, .mode = LoadMode::CR, .timer_hours = 2, .timer_minute_part = 5}));
  EXPECT_DOUBLE_EQ(s.current_a, 1.5);
  EXPECT_DOUBLE_EQ(s.cutoff_v, 2.799999952316284);
  EXPECT_EQ(s.mode, LoadMode::CR);
  // The hours and minutes parts are joined: 2 * 60 + 5 = 125.
  EXPECT_EQ(s.timer_minutes(), 125);
  EXPECT_THROW(protocol::parse_settings(valid_measure_reply()), ProtocolError);
}

TEST(TelemetrySwitchReadings, LoadingAndSwitchedOffFollowTheirThresholds) {
  struct Case {
    const char* name;
    std::uint16_t state;
    double amps;
    bool flag;
    bool loading;
    bool switched_off;
  };
  // Loading needs the loading word or more than 0.01 A; the flag alone does not give it. Switched
  // off needs a clear flag and less than 0.05 A. The two are not opposites: at 0.02 A with a clear
  // flag both hold, and with the flag set but no current neither does.
  const Case cases[] = {
      {"idle word, 0.02 A flows", protocol::STATE_IDLE, 0.02, false, true, true},
      {"loading word, no current", protocol::STATE_LOADING, 0.0, false, true, true},
      {"idle word, exactly 0.01 A", protocol::STATE_IDLE, 0.01, false, false, true},
      {"flag clear, 0.049 A", protocol::STATE_IDLE, 0.049, false, true, true},
      {"flag clear, exactly 0.05 A", protocol::STATE_IDLE, 0.05, false, true, false},
      {"flag set, no current", protocol::STATE_IDLE, 0.0, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Telemetry t{.amps = c.amps, .load_on = c.flag, .state = c.state};
    EXPECT_EQ(t.loading(), c.loading);
    EXPECT_EQ(t.switched_off(), c.switched_off);
  }
}

TEST(ProtocolEncode, RoundsHalvesToEvenAndClampsAtZero) {
  const Telemetry t = protocol::parse_telemetry(
      protocol::measure_reply(Telemetry{.volts = 0.0625, .amps = 0.1875, .watts = -1.0, .charge_ah = 1.2345674}));
  // 0.0625 and 0.1875 are exact in binary, so their thousandths are exact halves.
  EXPECT_DOUBLE_EQ(t.volts, 0.062);
  EXPECT_DOUBLE_EQ(t.amps, 0.188);
  EXPECT_DOUBLE_EQ(t.watts, 0.0);
  // The charge keeps six decimals: 1234567.4 millionths become 1234567.
  EXPECT_DOUBLE_EQ(t.charge_ah, 1.234567);
}

TEST(ReportHex, TwoLowercaseDigitsPerByte) {
  EXPECT_EQ(strings::hex(Bytes{0x00, 0xAB, 0x0F}), "00ab0f");
  EXPECT_EQ(strings::hex(valid_measure_reply()).size(), 128u);
}

TEST(ProtocolRequest, ReadsCommandAndDataWithoutValidating) {
  const protocol::Request full = protocol::parse_request(protocol::set_current(1.5));
  EXPECT_EQ(full.cmd, 0x21);
  EXPECT_THAT(full.data, ElementsAre(0x3F, 0xC0, 0, 0));
  // The frame ends after one data byte, so the other three read as zero. A frame too short to hold
  // a command gives command 0 instead of an error or a read past its end.
  const Bytes short_one{0x55, 0x05, 0x01, 0x25, 0x01};
  const protocol::Request cut = protocol::parse_request(short_one);
  EXPECT_EQ(cut.cmd, 0x25);
  EXPECT_THAT(cut.data, ElementsAreArray({1, 0, 0, 0}));
  EXPECT_EQ(protocol::parse_request(Bytes{0x55, 0x05, 0x01}).cmd, 0);
}

}  // namespace
}  // namespace stand
