#include "platform/signals.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <signal.h>

namespace orbel::platform {
namespace {

std::atomic<ConsoleHandler> g_handler{nullptr};

std::atomic<bool> g_stop_raised{false};
std::atomic<int> g_stop_fd{-1};

// Makes the eventfd readable; a counter already at its top is readable anyway.
void signal_stop_fd(int fd) noexcept {
  const std::uint64_t one = 1;
  const int saved = errno;
  (void)::write(fd, &one, sizeof one);
  errno = saved;
}

std::uint32_t event_for_signal(int sig) {
  switch (sig) {
    case SIGINT: return kCtrlCEvent;
    case SIGHUP: return kCtrlCloseEvent;
    default: return kCtrlShutdownEvent;
  }
}

void on_stop_signal(int sig) {
  ConsoleHandler handler = g_handler.load();
  if (handler != nullptr && handler(event_for_signal(sig))) return;
  // Not handled: the signal's own default, as if no handler were installed.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

}  // namespace

void install_console_handler(ConsoleHandler handler) {
  static_assert(std::atomic<ConsoleHandler>::is_always_lock_free);
  static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
  // Made before any handler can run: a handler only writes to it.
  (void)stop_notice_descriptor();
  g_handler.store(handler);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

bool raise_stop_notice() noexcept {
  const bool before = g_stop_raised.exchange(true);
  // A descriptor made after this load sees the flag and signals itself.
  if (const int fd = g_stop_fd.load(); fd >= 0) signal_stop_fd(fd);
  return before;
}

bool stop_notice_raised() noexcept { return g_stop_raised.load(); }

int stop_notice_descriptor() {
  static std::once_flag made;
  std::call_once(made, [] {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return;
    g_stop_fd.store(fd);
    if (g_stop_raised.load()) signal_stop_fd(fd);
  });
  return g_stop_fd.load();
}

void clear_stop_notice_for_tests() {
  g_stop_raised.store(false);
  if (const int fd = g_stop_fd.load(); fd >= 0) {
    std::uint64_t count = 0;
    (void)::read(fd, &count, sizeof count);
  }
}

void ignore_broken_pipe_signal() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace orbel::platform
