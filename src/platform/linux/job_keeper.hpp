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

// Whether this program asked, at its start, if it runs as a keeper. A job
// made by a program that never asked would start a "keeper" that runs the
// program's whole main instead.
bool job_keeper_role_checked();

}  // namespace orbel::platform
