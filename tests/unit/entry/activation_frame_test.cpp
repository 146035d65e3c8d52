// The activation message a second start sends its running launcher: the flag
// alone, as older launchers send it, or the flag with the startup id and the
// activation token the desktop started it with. The frames are spelled out
// byte by byte here, so the reader is not checked against its own writer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/launcher_window.hpp"
#include "platform/linux/window_socket.hpp"

namespace orbel::platform {
namespace {

using Kind = WindowMessage::Kind;

// Low byte first: 255 becomes FF 00 and 256 becomes 00 01. The braces build the string from single
// characters, so a zero byte is kept instead of ending the text. Only the low 16 bits of a size
// survive.
std::string u16_le(std::size_t n) { return {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)}; }

std::string u32_le(std::size_t n) {
  return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
          static_cast<char>(n >> 24)};
}

// A field as the frame carries it: its byte count, then its bytes.
std::string field(const std::string& text) { return u16_le(text.size()) + text; }

// The count covers the payload alone, not the four letters and four count bytes before it. The
// flag by itself therefore gives a count of 4 in a frame of 12 bytes.
std::string activation_frame(const std::string& payload) { return "PACT" + u32_le(payload.size()) + payload; }

const std::string kFlagOne = u32_le(1);
const std::string kStartupId = "metacity-1234-host-Orbel-0_TIME87654321";
const std::string kToken = "a1b2c3d4-e5f6";

TEST(ActivationFrame, TheFlagAloneAndTheFlagWithItsFieldsAreRead) {
  struct Case {
    const char* what;
    std::string frame;
    std::uint32_t flag;
    ActivationContext context;
  };
  // A field that is not there is still written as a zero count when the other one is, since the
  // two are told apart by position only. "A token only" thus carries 00 00 before the token's own
  // count.
  const Case cases[] = {
      {"the flag alone, as launchers before the fields send it", activation_frame(kFlagOne), 1, {}},
      {"another flag alone", activation_frame(u32_le(0)), 0, {}},
      {"an id and a token", activation_frame(kFlagOne + field(kStartupId) + field(kToken)), 1,
       {kStartupId, kToken}},
      {"an id only", activation_frame(kFlagOne + field(kStartupId) + field("")), 1, {kStartupId, ""}},
      {"a token only", activation_frame(kFlagOne + field("") + field(kToken)), 1, {"", kToken}},
      {"fields at their longest", activation_frame(kFlagOne + field(std::string(255, 'i')) + field(std::string(255, 't'))),
       1, {std::string(255, 'i'), std::string(255, 't')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WindowMessage read = parse_window_message(c.frame);
    ASSERT_EQ(read.kind, Kind::kActivate);
    EXPECT_EQ(read.flag, c.flag);
    EXPECT_EQ(read.context, c.context);
    // Cutting the last byte leaves the header's count untouched, so the reader can tell that more
    // must come. With the flag alone, 11 of 12 bytes are there.
    EXPECT_EQ(parse_window_message(c.frame.substr(0, c.frame.size() - 1)).kind, Kind::kIncomplete)
        << "a frame one byte short waits for the rest";
  }
}

TEST(ActivationFrame, FieldsThatAreTooLongUnprintableOrDoNotFillThePayloadDropTheMessage) {
  struct Case {
    const char* what;
    std::string frame;
  };
  // Each frame is complete by its own count, so waiting for more bytes could not mend it and the
  // answer has to be invalid, not incomplete. The 256-byte id makes a payload of 4 + 258 + 15 =
  // 277 bytes, well within the payload limit, so it is the field's own limit that refuses it. In
  // "a count past the payload" the field claims 40 bytes where only 7 follow.
  const Case cases[] = {
      {"an id one byte too long", activation_frame(kFlagOne + field(std::string(256, 'i')) + field(kToken))},
      {"a token one byte too long", activation_frame(kFlagOne + field(kStartupId) + field(std::string(256, 't')))},
      {"a space", activation_frame(kFlagOne + field("id with space") + field(""))},
      {"a control byte", activation_frame(kFlagOne + field("id\x01") + field(""))},
      {"a double quote", activation_frame(kFlagOne + field("") + field("to\"ken"))},
      {"a backslash", activation_frame(kFlagOne + field("id\\") + field(""))},
      {"DEL", activation_frame(kFlagOne + field("id\x7F") + field(""))},
      {"a byte above ASCII", activation_frame(kFlagOne + field("id\xC3\xA9") + field(""))},
      {"an id without the token's count", activation_frame(kFlagOne + field(kStartupId))},
      {"half a count", activation_frame(kFlagOne + std::string(1, '\0'))},
      {"a count past the payload", activation_frame(kFlagOne + u16_le(40) + "short" + field(""))},
      {"bytes after the fields", activation_frame(kFlagOne + field(kStartupId) + field(kToken) + "x")},
      {"a payload shorter than the flag", activation_frame(std::string("\x01\x00", 2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_window_message(c.frame).kind, Kind::kInvalid);
  }
}

TEST(ActivationFrame, APayloadCountAboveTheLimitIsRefusedBeforeItsBytesCome) {
  // The flag, then two fields with a two-byte count each. With fields of up to 255 bytes this
  // comes to 4 + 2 * 257 = 518.
  const std::size_t largest = 4 + 2 * (2 + kMaxActivationFieldBytes);
  // Only the header is given. A count of 518 is worth waiting for, while 519 is refused at once,
  // so a huge count can't keep the reader waiting for bytes that may never come.
  EXPECT_EQ(parse_window_message("PACT" + u32_le(largest)).kind, Kind::kIncomplete);
  EXPECT_EQ(parse_window_message("PACT" + u32_le(largest + 1)).kind, Kind::kInvalid);
  EXPECT_EQ(parse_window_message("PACT" + u32_le(0xFFFFFFFF)).kind, Kind::kInvalid);
}

// The encoder returns the payload without its header, which is why the expected texts have no
// "PACT". A value the reader would refuse is written as an empty field, so that it can't cost the
// other field its delivery. When both are unusable, the flag goes out alone.
TEST(ActivationFrame, TheSenderWritesTheFlagAloneWithoutFieldsAndLeavesOutWhatIsNotAField) {
  struct Case {
    const char* what;
    ActivationContext context;
    std::string payload;
  };
  const Case cases[] = {
      {"neither", {}, kFlagOne},
      {"both", {kStartupId, kToken}, kFlagOne + field(kStartupId) + field(kToken)},
      {"a token only", {"", kToken}, kFlagOne + field("") + field(kToken)},
      {"an id with a space and a token", {"bad id", kToken}, kFlagOne + field("") + field(kToken)},
      {"neither valid", {std::string(256, 'i'), "to\"ken"}, kFlagOne},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encode_activation(1, c.context), c.payload);
  }
}

}  // namespace
}  // namespace orbel::platform
