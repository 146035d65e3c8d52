#include "platform/signals.hpp"

#include <atomic>
#include <csignal>
#include <signal.h>

namespace orbel::platform {
namespace {

std::atomic<ConsoleHandler> g_handler{nullptr};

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
  g_handler.store(handler);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void ignore_broken_pipe_signal() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace orbel::platform
