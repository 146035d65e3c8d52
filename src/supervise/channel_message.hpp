#pragma once
// What one line of the engine's channel asks of a run. Reading it is kept
// apart from acting on it, so that any line can be judged on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace orbel {

struct ChannelMessage {
  enum class Kind : std::uint8_t {
    kMalformed,  // not JSON
    kIgnored,    // JSON without a known "op" text
    kReady,
    kStartup,
    kFailed,
    kExiting,
    kPrepared,
    kHold,
    kFocused,
    kSign,  // "sign" and "sign-commit"
  };
  Kind kind = Kind::kMalformed;
  std::optional<std::string> phase;  // startup: the "phase" text
  std::string reason;                // failed: the "reason" text, or "unknown" (also for an empty one)
  std::int32_t exit_code = 0;        // exiting: the low 32 bits of an integer "code", else 0
  bool exit_expected = false;        // exiting: "expected" is true
  std::optional<std::string> quiet;  // exiting: the "quiet" text; hold: a non-empty one
  std::optional<std::string> head;   // prepared: a non-empty "head" text
  Json id;                           // sign: the request's "id", null without one
  std::optional<std::string> commit; // sign: the "commit" text
  bool ahead_of_move = false;        // sign: asked as "sign-commit"
};

ChannelMessage read_channel_message(std::string_view line);

}  // namespace orbel
