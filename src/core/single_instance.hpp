#pragma once
// One launcher per install root. The running launcher holds launcher.lock for
// its whole life; a second start hands its pelora:// links to the running
// launcher's window, asks it to show itself, and ends.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_lock.hpp"
#include "platform/launcher_window.hpp"

namespace orbel {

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

inline constexpr double kForwardSearchSeconds = 10.0;
inline constexpr std::uint64_t kForwardSearchPauseMs = 200;
inline constexpr std::uint64_t kForwardAnswerLimitMs = 5000;

struct ForwardTiming {
  double search_seconds = kForwardSearchSeconds;
  std::uint64_t search_pause_ms = kForwardSearchPauseMs;
  // Covers one whole exchange with the window: finding it, or one message
  // and its answer.
  std::uint64_t answer_limit_ms = kForwardAnswerLimitMs;
};

// Finds the running launcher's window of this root, sends it each link and
// asks it to show itself, passing `activation` on; logs the outcome. The
// caller then ends with code 0.
void forward_to_running_launcher(const std::filesystem::path& root, const std::vector<std::string>& links,
                                 const ForwardTiming& timing = {},
                                 const platform::ActivationContext& activation = {});

}  // namespace orbel
