#pragma once
// The window of the launcher running for an install root, from both sides:
// a second start of the same root finds it, hands it links and asks it to
// show itself; the running launcher's UI thread serves those requests
// without ever blocking on a client.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/handle.hpp"

namespace orbel::platform {

// The class name of the launcher's window.
inline constexpr std::string_view kLauncherWindowClass = "PeloraLauncherWindow";

// Which launcher's window: the one of this install root, known by the
// root's identity.
struct LauncherWindowTarget {
  std::filesystem::path root;
  std::uint32_t root_id = 0;
};

// What the desktop started a second start with so that a window may come
// forward: its startup-notification id and its activation token, each empty
// when it had none.
struct ActivationContext {
  std::string startup_id;
  std::string activation_token;

  bool operator==(const ActivationContext&) const = default;
};

// Either field travels between processes, so each is bounded and plain: 1 to
// this many bytes, each a printable ASCII character other than a space, a
// double quote or a backslash (it is quoted nowhere on its way).
inline constexpr std::size_t kMaxActivationFieldBytes = 255;
inline bool is_activation_field(std::string_view text) {
  if (text.empty() || text.size() > kMaxActivationFieldBytes) return false;
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

// ---- A second start's side ----

class LauncherWindow {
 public:
  virtual ~LauncherWindow() = default;
  // Hands the window one link (UTF-8). True when the window took it; false
  // when it refused it, did not answer within `limit`, or is gone.
  virtual bool hand_link(std::string_view link, std::chrono::milliseconds limit) = 0;
  // Asks the window to show itself, passing on how this start may come
  // forward; no answer is awaited.
  virtual void ask_to_show(const ActivationContext& context, std::chrono::milliseconds limit) = 0;
};

// The window of the launcher running for this root, when it shows one now.
// A window of another root, or one left behind by a launcher that crashed,
// is none. Waits at most `limit` for the window to answer.
std::unique_ptr<LauncherWindow> find_launcher_window(const LauncherWindowTarget& target,
                                                     std::chrono::milliseconds limit);

// ---- The window's side ----

// A link larger than this many bytes of UTF-16 is refused unread.
inline constexpr std::size_t kMaxLinkMessageBytes = 16384;
// Clients served at once; further ones are turned away at once.
inline constexpr std::size_t kMaxWindowConnections = 16;
// What one client may take from connecting to its last byte.
inline constexpr std::chrono::milliseconds kWindowConnectionLimit{5000};

struct WindowMessageHandlers {
  // A link (UTF-16 turned into UTF-8, invalid units replaced); true takes it.
  std::function<bool(const std::string& link)> link;
  // A request to show the window, with its flag and what the second start
  // may come forward with.
  std::function<void(std::uint32_t flag, const ActivationContext& context)> activate;
};

class LauncherWindowServer {
 public:
  virtual ~LauncherWindowServer() = default;
  // What the window's wait must watch.
  virtual std::vector<NativeHandle> handles() const = 0;
  // Accepts, reads and answers whatever is ready, without waiting.
  virtual void serve(const WindowMessageHandlers& handlers) = 0;
};

// Serves the window of `target` to second starts. Only the holder of the
// root's launcher lock may call this: it clears what a launcher that crashed
// left behind.
Result<std::unique_ptr<LauncherWindowServer>> serve_launcher_window(
    const LauncherWindowTarget& target, std::chrono::milliseconds limit = kWindowConnectionLimit);

}  // namespace orbel::platform
