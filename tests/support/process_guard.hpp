#pragma once
// A process a test started or learned of, ended when the guard goes, also
// when an assertion ended the test early. A child of the test is reaped
// too; any other process (a child of the engine, a keeper) is only killed.
// The guard holds a pidfd, so it never signals a later process that
// reused the id.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace orbel::testing {

class ProcessGuard {
 public:
  ProcessGuard() = default;

  // A child of this process: killed and reaped at the end.
  static ProcessGuard child(pid_t pid) { return ProcessGuard(pid, true); }
  // Any other process: killed at the end (its parent reaps it).
  static ProcessGuard other(std::uint32_t pid) { return ProcessGuard(static_cast<pid_t>(pid), false); }

  // Runs `body` in a forked child, which ends with its result. The child
  // may only call async-signal-safe functions when the test has threads.
  static ProcessGuard fork(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return child(pid);
  }

  ProcessGuard(ProcessGuard&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        pidfd_(std::exchange(other.pidfd_, -1)),
        is_child_(other.is_child_),
        status_(other.status_) {}
  ProcessGuard& operator=(ProcessGuard&& other) noexcept {
    if (this != &other) {
      end();
      pid_ = std::exchange(other.pid_, -1);
      pidfd_ = std::exchange(other.pidfd_, -1);
      is_child_ = other.is_child_;
      status_ = other.status_;
    }
    return *this;
  }
  ProcessGuard(const ProcessGuard&) = delete;
  ProcessGuard& operator=(const ProcessGuard&) = delete;
  ~ProcessGuard() { end(); }

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }

  // False once the process is gone (or was never there).
  bool signal(int sig) const { return pidfd_ >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0; }
  bool kill() const { return signal(SIGKILL); }

  // Waits up to `limit` for the end. For a child: its wait status, and the
  // child is reaped. For another process: 0 once it has ended. None when it
  // still runs.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (status_) return status_;
    if (pidfd_ < 0) return std::nullopt;
    pollfd p{pidfd_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return std::nullopt;
    if (!is_child_) return status_ = 0;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) status_ = status;
    return status_;
  }

  // The exit code of a child that ended normally; 128 + N for signal N.
  std::optional<int> exit_code(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto status = wait(limit);
    if (!status || !is_child_) return std::nullopt;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }

 private:
  ProcessGuard(pid_t pid, bool is_child) : pid_(pid), is_child_(is_child) {
    if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    // A child that has ended already has no pidfd; it is still reaped.
  }

  void end() {
    if (pid_ <= 0) return;
    if (!status_) {
      kill();
      if (is_child_) {
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
      } else if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        // The process may be frozen, or its parent may be slow to reap it;
        // killed it ends on its own.
        (void)::poll(&p, 1, 5000);
      }
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool is_child_ = false;
  std::optional<int> status_;
};

}  // namespace orbel::testing
