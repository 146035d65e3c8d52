#include <gtest/gtest.h>

#include "supervise/channel_message.hpp"

namespace orbel {
namespace {

using Kind = ChannelMessage::Kind;

TEST(ChannelMessage, KindOfEachLine) {
  const struct {
    const char* line;
    Kind kind;
  } cases[] = {
      {R"({"op":"ready"})", Kind::kReady},
      {R"({"op":"startup","phase":"window-painted"})", Kind::kStartup},
      {R"({"op":"failed"})", Kind::kFailed},
      {R"({"op":"exiting","code":0})", Kind::kExiting},
      {R"({"op":"prepared"})", Kind::kPrepared},
      {R"({"op":"hold"})", Kind::kHold},
      {R"({"op":"focused"})", Kind::kFocused},
      {R"({"op":"sign"})", Kind::kSign},
      {R"({"op":"sign-commit"})", Kind::kSign},
      {R"({"op":"Ready"})", Kind::kIgnored},
      {R"({"op":5})", Kind::kIgnored},
      {R"({"kind":"ready"})", Kind::kIgnored},
      {R"(["op","ready"])", Kind::kIgnored},
      {R"("ready")", Kind::kIgnored},
      {R"({"op":"ready"} x)", Kind::kMalformed},
      {R"({"op":"ready")", Kind::kMalformed},
      {"", Kind::kMalformed},
  };
  for (const auto& c : cases) EXPECT_EQ(read_channel_message(c.line).kind, c.kind) << c.line;
}

// The exit code is the low 32 bits of an integer; anything else counts as 0.
TEST(ChannelMessage, AnnouncedExitCode) {
  const struct {
    const char* code;
    std::int32_t expected;
  } cases[] = {
      {"75", 75},
      {"-1", -1},
      {"4294967297", 1},
      {"-4294967297", -1},
      {"9223372036854775807", -1},
      {"9223372036854775808", 0},
      {"1.0", 0},
      {"\"75\"", 0},
      {"null", 0},
  };
  for (const auto& c : cases) {
    const auto message = read_channel_message(std::string(R"({"op":"exiting","code":)") + c.code + "}");
    EXPECT_EQ(message.exit_code, c.expected) << c.code;
  }
  EXPECT_EQ(read_channel_message(R"({"op":"exiting"})").exit_code, 0);
}

TEST(ChannelMessage, FieldsAreTakenOnlyWhenOfTheirType) {
  auto m = read_channel_message(R"({"op":"exiting","expected":true,"quiet":"update"})");
  EXPECT_TRUE(m.exit_expected);
  EXPECT_EQ(m.quiet, "update");
  m = read_channel_message(R"({"op":"exiting","expected":1,"quiet":1})");
  EXPECT_FALSE(m.exit_expected);
  EXPECT_EQ(m.quiet, std::nullopt);

  EXPECT_EQ(read_channel_message(R"({"op":"startup","phase":3})").phase, std::nullopt);

  m = read_channel_message(R"({"op":"sign-commit","id":{"n":[1]},"commit":"abc"})");
  EXPECT_EQ(m.id, Json::parse(R"({"n":[1]})"));
  EXPECT_EQ(m.commit, "abc");
  EXPECT_TRUE(m.ahead_of_move);
  m = read_channel_message(R"({"op":"sign","commit":7})");
  EXPECT_TRUE(m.id.is_null());
  EXPECT_EQ(m.commit, std::nullopt);
  EXPECT_FALSE(m.ahead_of_move);
}

// The texts shown to the user or logged: a missing, mistyped or empty one
// reads as none, so no message or log line ends with an empty cause.
TEST(ChannelMessage, ShownTextsAreNeverEmpty) {
  const struct {
    const char* line;
    std::optional<std::string> shown;
  } cases[] = {
      {R"({"op":"failed","reason":"disk full"})", "disk full"},
      {R"({"op":"failed","reason":" "})", " "},
      {R"({"op":"failed"})", "unknown"},
      {R"({"op":"failed","reason":null})", "unknown"},
      {R"({"op":"failed","reason":""})", "unknown"},
      {R"({"op":"prepared","head":"abc"})", "abc"},
      {R"({"op":"prepared","head":1})", std::nullopt},
      {R"({"op":"prepared","head":""})", std::nullopt},
      {R"({"op":"hold","quiet":"behind"})", "behind"},
      {R"({"op":"hold","quiet":""})", std::nullopt},
  };
  for (const auto& c : cases) {
    const ChannelMessage m = read_channel_message(c.line);
    const std::optional<std::string> shown =
        m.kind == Kind::kFailed ? std::optional(m.reason) : m.kind == Kind::kPrepared ? m.head : m.quiet;
    EXPECT_EQ(shown, c.shown) << c.line;
  }
  // Only shown texts: an empty "quiet" of an exit is a text the quiet mode
  // judges (it clears the mode), as any unknown word does.
  EXPECT_EQ(read_channel_message(R"({"op":"exiting","quiet":""})").quiet, "");
}

}  // namespace
}  // namespace orbel
