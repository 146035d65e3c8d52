#pragma once
// One launcher per install root. The running launcher holds launcher.lock for
// its whole life; a second start hands its pelora:// links to it through the
// socket that the running launcher's window serves, and ends.
//
// The window socket ("run/launcher-window.sock" in the root) speaks this:
//   - on connect the window sends its hello line: the window class name, one
//     space, the root's `root_window_id` in decimal, "\n";
//   - the client then sends one message: a 4-byte tag (most significant byte
//     first, so a link message starts with the letters "PLNK"), the payload's
//     byte count as a 4-byte little-endian number, and the payload;
//   - a link message carries the link as UTF-16LE and is answered with one
//     byte, 1 when the window took the link and 0 when it refused it;
//   - the activation message carries the activation flag as a 4-byte
//     little-endian number (1) and is not answered.
// Every message has a connection of its own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_lock.hpp"

namespace orbel {

inline constexpr std::string_view kLauncherWindowClass = "PeloraLauncherWindow";
inline constexpr std::string_view kLauncherWindowSocket = "run/launcher-window.sock";
inline constexpr std::uint32_t kLinkMessageTag = 0x504C4E4B;      // "PLNK"
inline constexpr std::uint32_t kActivateMessageTag = 0x50414354;  // "PACT"
inline constexpr std::uint32_t kActivateFlag = 1;
inline constexpr std::size_t kWindowMessageHeaderBytes = 8;

using LauncherLock = platform::FileLock;
using LauncherLockRefusal = platform::FileLockFailure;

// A handed-over lock is returned as it is. Otherwise the lock file's folder is
// created (errors ignored) and the lock taken without waiting. Every refusal
// means another launcher owns the root; `held_by_other` tells the plain case
// from a file that could not be opened (its system error is in `error`).
Result<LauncherLock, LauncherLockRefusal> acquire_launcher_lock(
    const std::filesystem::path& lock_path, std::optional<LauncherLock> handed_over = std::nullopt);

// The root's identity on its window: FNV-1a over the root's UTF-16 units
// folded to lower case, never 0. Roots that differ only in letter case share it.
std::uint32_t root_window_id(std::string_view root);

// The links, in order, that are 9 to 4096 bytes long, start with "pelora://"
// and hold no control byte, space or DEL.
std::vector<std::string> filter_pelora_links(const std::vector<std::string>& links);

// The window socket's protocol pieces, shared by both ends.
std::string window_hello_line(std::uint32_t root_id);  // with its "\n"
std::string encode_window_message(std::uint32_t tag, std::string_view payload);
std::string utf8_to_utf16le(std::string_view text);  // invalid UTF-8 becomes U+FFFD

inline constexpr double kForwardSearchSeconds = 10.0;
inline constexpr std::uint64_t kForwardSearchPauseMs = 200;
inline constexpr std::uint64_t kForwardAnswerLimitMs = 5000;

struct ForwardTiming {
  double search_seconds = kForwardSearchSeconds;
  std::uint64_t search_pause_ms = kForwardSearchPauseMs;
  // Covers one whole exchange: connect, hello, message and answer.
  std::uint64_t answer_limit_ms = kForwardAnswerLimitMs;
};

// Finds the running launcher's window of this root, sends it each link and
// asks it to show itself; logs the outcome. The caller then ends with code 0.
void forward_to_running_launcher(const std::filesystem::path& root, const std::vector<std::string>& links,
                                 const ForwardTiming& timing = {});

}  // namespace orbel
