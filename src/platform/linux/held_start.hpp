#pragma once
// The hold of a child between its fork and its exec, shared by the engine's
// start and the child runner: the child reports that it is ready and waits
// for "go"; a failure sends its error number instead. The child's side uses
// only async-signal-safe calls.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/eintr.hpp"

namespace orbel::platform::held_start {

inline constexpr char kReady = 'R';
inline constexpr char kGo = 'G';
inline constexpr char kFailed = 'E';
// The exit code of a child that never ran its program.
inline constexpr int kNotRun = 127;

// Child side: reports `err` and ends.
[[noreturn]] inline void report_failure(int fd, int err) {
  char message[1 + sizeof err];
  message[0] = kFailed;
  std::memcpy(message + 1, &err, sizeof err);
  (void)!::write(fd, message, sizeof message);
  ::_exit(kNotRun);
}

// Child side: every signal at its default and none blocked, whatever the
// launcher set.
inline void reset_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Child side: reports that it is ready and returns on "go". Anything else
// (above all the launcher ending) ends the child before its program runs.
inline void wait_for_go(int fd) {
  char c = kReady;
  if (::write(fd, &c, 1) != 1) ::_exit(kNotRun);
  const ssize_t n = retry_on_eintr([&] { return ::read(fd, &c, 1); });
  if (n != 1 || c != kGo) ::_exit(kNotRun);
}

// Launcher side: the child's next report, kReady, or kFailed with its error
// number (ECHILD when it was cut short), or 0 when the socket closed (the
// exec happened, or the child died).
inline char read_report(int fd, int& err) {
  char message[1 + sizeof err];
  std::size_t got = 0;
  while (got < sizeof message) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, message + got, sizeof message - got); });
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (message[0] == kReady) return kReady;
  }
  if (got == 0) return 0;
  err = ECHILD;
  if (message[0] == kFailed && got == sizeof message) std::memcpy(&err, message + 1, sizeof err);
  return kFailed;
}

}  // namespace orbel::platform::held_start
