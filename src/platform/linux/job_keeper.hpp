#pragma once
// What the launcher and the job keeper it starts agree on.

#include <string_view>

namespace orbel::platform {

// The keeper's end of the command socket.
inline constexpr int kJobKeeperCommandFd = 3;
// The keeper's first line, once it runs as a keeper.
inline constexpr std::string_view kJobKeeperHello = "keeper";
// The exit code of a keeper's start that never reached the keeper.
inline constexpr int kJobKeeperNotStarted = 127;

}  // namespace orbel::platform
