/*
 * Turns one line of channel text into a ChannelMessage: the line is parsed as JSON, its "op" text
 * picks the kind, and small helpers copy out the fields that kind uses. A field that is missing or
 * of the wrong type becomes an empty or default value and never rejects the message. No state is
 * kept between lines.
 */
#include "supervise/channel_message.hpp"

#include <limits>

namespace orbel {
namespace {

std::optional<std::string> text_field(const Json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A text that is shown to the user or logged: an empty one names nothing and
// reads as a missing one, so no message ends with an empty cause.
std::optional<std::string> named_field(const Json& message, const char* key) {
  auto text = text_field(message, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::int32_t announced_exit_code(const Json& message) {
  auto it = message.find("code");
  if (it == message.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    // An unsigned value past the signed 64-bit range counts as no code: 9223372036854775808 gives
    // 0.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    // Going through uint32_t keeps the low 32 bits, so 4294967295 becomes -1 and 4294967297
    // becomes 1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(it->get<std::int64_t>()));
}

}  // namespace

ChannelMessage read_channel_message(std::string_view line) {
  ChannelMessage out;
  auto parsed = parse_json(line);
  if (!parsed) return out;
  const Json& message = *parsed;
  // Set before "op" is looked up, so an early return and an unknown "op" both end as kIgnored;
  // kMalformed is left for text that didn't parse.
  out.kind = ChannelMessage::Kind::kIgnored;
  const auto op = message.is_object() ? text_field(message, "op") : std::nullopt;
  if (!op) return out;

  using Kind = ChannelMessage::Kind;
  if (*op == "ready") {
    out.kind = Kind::kReady;
  } else if (*op == "startup") {
    out.kind = Kind::kStartup;
    out.phase = text_field(message, "phase");
  } else if (*op == "failed") {
    out.kind = Kind::kFailed;
    out.reason = named_field(message, "reason").value_or("unknown");
  } else if (*op == "exiting") {
    out.kind = Kind::kExiting;
    out.exit_code = announced_exit_code(message);
    auto expected = message.find("expected");
    // Just a JSON true counts; 1 or "true" reads as not expected.
    out.exit_expected = expected != message.end() && expected->is_boolean() && expected->get<bool>();
    out.quiet = text_field(message, "quiet");
  } else if (*op == "prepared") {
    out.kind = Kind::kPrepared;
    out.head = named_field(message, "head");
  } else if (*op == "hold") {
    out.kind = Kind::kHold;
    out.quiet = named_field(message, "quiet");
  } else if (*op == "focused") {
    out.kind = Kind::kFocused;
  } else if (*op == "sign" || *op == "sign-commit") {
    out.kind = Kind::kSign;
    if (auto id = message.find("id"); id != message.end()) out.id = *id;
    out.commit = text_field(message, "commit");
    out.ahead_of_move = *op == "sign-commit";
  }
  return out;
}

}  // namespace orbel
