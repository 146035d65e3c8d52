#pragma once
// The launcher window's socket: how a second start reaches the running
// launcher here, in place of window messages. "run/launcher-window.sock" in
// the install root, served by the running launcher's UI thread.
//
// The protocol:
//   - on connect the window sends its hello line: the window class name, one
//     space, the root's identity in decimal, "\n";
//   - the client then sends one message: a 4-byte tag (most significant byte
//     first, so a link message starts with the letters "PLNK"), the payload's
//     byte count as a 4-byte little-endian number, and the payload;
//   - a link message carries the link as UTF-16LE (at most 16,384 bytes; an
//     odd count is cut to whole units) and is answered with one byte, 1 when
//     the window took the link and 0 when it refused it;
//   - the activation message carries the activation flag as a 4-byte
//     little-endian number (1) and is not answered. When the second start
//     was given a startup-notification id or an activation token, the flag
//     is followed by each of the two in turn (id first), as a 2-byte
//     little-endian byte count and the bytes; a start given neither sends
//     the flag alone, as launchers before these fields did.
// Every message has a connection of its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/launcher_window.hpp"

namespace orbel::platform {

inline constexpr std::string_view kLauncherWindowSocket = "run/launcher-window.sock";
inline constexpr std::uint32_t kLinkMessageTag = 0x504C4E4B;      // "PLNK"
inline constexpr std::uint32_t kActivateMessageTag = 0x50414354;  // "PACT"
inline constexpr std::uint32_t kActivateFlag = 1;
inline constexpr std::size_t kWindowMessageHeaderBytes = 8;
inline constexpr std::size_t kActivatePayloadBytes = 4;
inline constexpr std::size_t kActivationFieldCountBytes = 2;
inline constexpr std::size_t kMaxActivatePayloadBytes =
    kActivatePayloadBytes + 2 * (kActivationFieldCountBytes + kMaxActivationFieldBytes);
inline constexpr std::size_t kMaxHelloBytes = 256;

std::string window_hello_line(std::uint32_t root_id);  // with its "\n"
std::string encode_window_message(std::uint32_t tag, std::string_view payload);
// The activation message's payload; fields that are not activation fields
// are left out.
std::string encode_activation(std::uint32_t flag, const ActivationContext& context);

// Invalid input becomes U+FFFD.
std::string utf8_to_utf16le(std::string_view text);
std::string utf16le_to_utf8(std::string_view bytes);

// What the bytes a client sent so far make.
struct WindowMessage {
  enum class Kind : std::uint8_t {
    kIncomplete,     // more bytes are needed
    kLink,           // `link`, to be answered
    kOversizedLink,  // answered 0 before its payload is read
    kActivate,       // `flag` and `context`
    kInvalid,        // another tag or a malformed activation: dropped unanswered
  };
  Kind kind = Kind::kIncomplete;
  std::string link;
  std::uint32_t flag = 0;
  ActivationContext context;
};
WindowMessage parse_window_message(std::string_view received);

}  // namespace orbel::platform
