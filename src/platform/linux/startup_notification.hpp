#pragma once
// The desktop's startup notification, as far as a window that answers a
// start needs it: the X server time the desktop put in the start's id, and
// the message that tells the desktop the start is over, so it stops showing
// it as busy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/startup_id.hpp"

namespace orbel::platform {

// What one client message of the notification carries.
inline constexpr std::size_t kStartupInfoChunkBytes = 20;
using StartupInfoChunk = std::array<char, kStartupInfoChunkBytes>;

// "remove: ID=<id>" with its terminating NUL, cut into the pieces the client
// messages carry, the last one padded with NULs. The id needs no quoting: it
// holds no space, double quote or backslash.
std::vector<StartupInfoChunk> startup_remove_chunks(std::string_view id);

}  // namespace orbel::platform
