#pragma once
// Console control events: the requests to stop that the system sends a
// running launcher (Ctrl+C, closing its terminal, shutdown), and the
// broken-pipe signal that must never end the launcher.

#include <cstdint>

namespace orbel::platform {

// Event numbers handed to the console handler. On Linux SIGINT arrives as
// kCtrlCEvent, SIGHUP as kCtrlCloseEvent and SIGTERM as kCtrlShutdownEvent.
inline constexpr std::uint32_t kCtrlCEvent = 0;
inline constexpr std::uint32_t kCtrlBreakEvent = 1;
inline constexpr std::uint32_t kCtrlCloseEvent = 2;
inline constexpr std::uint32_t kCtrlLogoffEvent = 5;
inline constexpr std::uint32_t kCtrlShutdownEvent = 6;

// The handler runs in signal context: it may only touch lock-free atomics.
// Returning false lets the event take its default effect (the process ends).
using ConsoleHandler = bool (*)(std::uint32_t event) noexcept;

void install_console_handler(ConsoleHandler handler);

// Writes to a closed pipe or socket fail with an error instead of ending the
// process.
void ignore_broken_pipe_signal();

// The process-wide notice that the launcher is asked to stop. Raised once (a
// stop is never taken back); waits that must end early for it watch its
// descriptor, which becomes readable when it is raised.
// Safe in a signal handler. Returns whether it was raised before.
bool raise_stop_notice() noexcept;
bool stop_notice_raised() noexcept;
// The descriptor to poll for the notice, or -1 when none could be made (then
// only stop_notice_raised tells).
int stop_notice_descriptor();
// Tests only: each test starts without a stop.
void clear_stop_notice_for_tests();

}  // namespace orbel::platform
