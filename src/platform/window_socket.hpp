#pragma once
// The receiving side of a second start: the running launcher's window serves
// a local socket in the install root (the protocol is described with the
// sending side in core/single_instance.hpp). Served from the window's own
// loop without ever blocking it: each connection is read as its bytes come
// and is dropped when it stalls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orbel::platform {

// A link message larger than this is refused unread.
inline constexpr std::size_t kMaxLinkMessageBytes = 16384;
// Connections open at once; further ones are closed at once.
inline constexpr std::size_t kMaxWindowConnections = 16;
inline constexpr std::chrono::milliseconds kWindowConnectionLimit{5000};

struct WindowMessageHandlers {
  // A link (UTF-16 turned into UTF-8, invalid units replaced); true takes it.
  std::function<bool(const std::string& link)> link;
  // An activation with its flag.
  std::function<void(std::uint32_t flag)> activate;
};

class WindowSocketServer {
 public:
  virtual ~WindowSocketServer() = default;
  // What the window's wait must watch.
  virtual std::vector<std::intptr_t> handles() const = 0;
  // Accepts, reads and answers whatever is ready, without waiting.
  virtual void serve(const WindowMessageHandlers& handlers) = 0;
};

// Removes a socket file left at `path` (only the holder of the install
// root's lock may) and listens there. `hello` is sent first on every
// connection. `path` may be relative to the working folder.
Result<std::unique_ptr<WindowSocketServer>> listen_window_socket(const std::filesystem::path& path,
                                                                 std::string hello,
                                                                 std::chrono::milliseconds limit = kWindowConnectionLimit);

}  // namespace orbel::platform
