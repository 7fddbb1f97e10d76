// Random and mutated reports of every length must end in a value or a ProtocolError: never a
// crash, another error or a read out of bounds (the sanitizer build checks the last).

#include <gtest/gtest.h>

#include <random>

#include "stand/link/protocol.h"
#include "stand/util/text.h"

namespace stand {
namespace {

// Two bytes more than two whole 64-byte reports, so lengths well beyond a valid frame are covered
// as well as short ones.
constexpr std::size_t MAX_LENGTH = 130;
constexpr int FRAMES_PER_LENGTH = 200;
constexpr int MUTATIONS = 20000;

// Returning a value and throwing ProtocolError both pass. The ProtocolError handler must stay
// first, or the general one would catch it and report a failure.
template <typename Decode>
void expect_value_or_protocol_error(Decode decode, const Bytes& frame) {
  try {
    decode(frame);
  } catch (const ProtocolError&) {
  } catch (const std::exception& e) {
    FAIL() << "unexpected error for " << strings::hex(frame) << ": " << e.what();
  }
}

// Every frame goes to all three parsers, whatever its command byte says, so each also meets
// replies meant for another.
void decode_all(const Bytes& frame) {
  expect_value_or_protocol_error([](const Bytes& f) { protocol::parse_reply(f); }, frame);
  expect_value_or_protocol_error([](const Bytes& f) { protocol::parse_telemetry(f); }, frame);
  expect_value_or_protocol_error([](const Bytes& f) { protocol::parse_settings(f); }, frame);
}

TEST(ProtocolRobustness, RandomFramesOfEveryLength) {
  // The fixed seed repeats the same sequence on each run, so a failing frame can be reproduced.
  std::mt19937 random(20241215);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t length = 0; length <= MAX_LENGTH; ++length) {
    for (int i = 0; i < FRAMES_PER_LENGTH; ++i) {
      // Half the frames carry a valid head so that the later checks are reached too.
      Bytes frame(length);
      for (auto& b : frame) b = static_cast<std::uint8_t>(byte(random));
      if (i % 2 == 0) {
        const std::uint8_t head[] = {protocol::HEAD_REPLY, protocol::CHANNEL, protocol::ADDRESS, 0x05};
        // The limit keeps a frame shorter than four bytes from being written past its end.
        for (std::size_t k = 0; k < std::min<std::size_t>(4, length); ++k) frame[k] = head[k];
        if (length >= 2) frame[length - 2] = protocol::TAIL[0], frame[length - 1] = protocol::TAIL[1];
      }
      decode_all(frame);
    }
  }
}

TEST(ProtocolRobustness, MutatedValidReplies) {
  std::mt19937 random(64);
  std::uniform_int_distribution<int> byte(0, 255);
  const Bytes seeds[] = {protocol::measure_reply(Telemetry{.volts = 3.7, .amps = 1.0, .load_on = true}),
                         protocol::settings_reply(Settings{.current_a = 1.0, .cutoff_v = 2.8})};
  int decoded = 0;
  for (int i = 0; i < MUTATIONS; ++i) {
    // Even rounds start from the measurement and get 1 or 3 edits; odd ones start from the
    // settings and get 2 or 4.
    Bytes frame = seeds[i % 2];
    const int edits = 1 + i % 4;
    for (int e = 0; e < edits; ++e) {
      switch (byte(random) % 3) {
        case 0: frame[byte(random) % frame.size()] = static_cast<std::uint8_t>(byte(random)); break;
        case 1: frame.resize(static_cast<std::size_t>(byte(random)) % (MAX_LENGTH + 1)); break;
        default:
          frame.insert(frame.begin() + byte(random) % (frame.size() + 1), static_cast<std::uint8_t>(byte(random)));
      }
      // A resize may leave nothing, and the next overwrite would then take a remainder by zero.
      if (frame.empty()) frame.push_back(0);
    }
    decode_all(frame);
    // Counts frames that still parse, since a run of refusals alone would prove little.
    try {
      protocol::parse_reply(frame);
      ++decoded;
    } catch (const ProtocolError&) {
    }
  }
  EXPECT_GT(decoded, 0) << "no mutation left a valid reply: the valid paths were never exercised";
}

}  // namespace
}  // namespace stand
