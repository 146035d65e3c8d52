#include "platform/process_handle.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/process_list.hpp"

namespace orbel::platform {
namespace {

// glibc's <sys/pidfd.h> lacks C linkage for C++ callers, so the calls go
// through syscall().
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

int signal_number(ProcessSignal signal) {
  switch (signal) {
    case ProcessSignal::kStop: return SIGSTOP;
    case ProcessSignal::kContinue: return SIGCONT;
    case ProcessSignal::kTerminate: return SIGTERM;
    case ProcessSignal::kKill: return SIGKILL;
  }
  return SIGKILL;
}

}  // namespace

ProcessHandle::~ProcessHandle() { reset(); }

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pid_(std::exchange(other.pid_, 0)),
      child_(std::exchange(other.child_, false)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    pid_ = std::exchange(other.pid_, 0);
    child_ = std::exchange(other.child_, false);
  }
  return *this;
}

void ProcessHandle::reset() {
  if (fd_ < 0) return;
  // An ended child is reaped with its handle; one still running is left to
  // run (and becomes a zombie only once it ends).
  if (child_ && has_ended()) {
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(fd_), &info, WEXITED | WNOHANG);
  }
  ::close(fd_);
  fd_ = -1;
  pid_ = 0;
  child_ = false;
}

Result<ProcessHandle> ProcessHandle::open(std::uint32_t pid, std::uint64_t start_time) {
  if (pid == 0) return std::unexpected(Error{"no process", ESRCH});
  int fd = pidfd_open(static_cast<pid_t>(pid));
  if (fd < 0) return std::unexpected(system_error("pidfd_open", errno));
  // The descriptor was opened before this check, so when the process still
  // has the listed start time, the descriptor is bound to that process.
  auto info = read_process(pid);
  if (!info || info->start_time != start_time) {
    ::close(fd);
    return std::unexpected(Error{"the process is gone", ESRCH});
  }
  return ProcessHandle(fd, pid, false);
}

Result<ProcessHandle> ProcessHandle::open_child(std::uint32_t pid) {
  int fd = pidfd_open(static_cast<pid_t>(pid));
  if (fd < 0) return std::unexpected(system_error("pidfd_open", errno));
  return ProcessHandle(fd, pid, true);
}

bool ProcessHandle::send(ProcessSignal signal) const {
  if (fd_ < 0) return false;
  return pidfd_send_signal(fd_, signal_number(signal)) == 0;
}

bool ProcessHandle::has_ended() const { return wait_ended(std::chrono::milliseconds(0)); }

bool ProcessHandle::wait_ended(std::chrono::milliseconds limit) const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int timeout = left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return (p.revents & (POLLIN | POLLHUP)) != 0;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

EndWait ProcessHandle::wait_ended_or(const WaitEvent& event, std::optional<std::chrono::milliseconds> limit) const {
  pollfd p[2] = {{fd_, POLLIN, 0}, {event.native(), POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int timeout = -1;
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    int n = ::poll(p, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return EndWait::kTimedOut;
    if ((p[0].revents & (POLLIN | POLLHUP)) != 0) return EndWait::kEnded;
    if (p[1].revents != 0) return EndWait::kEvent;
  }
}

std::optional<ExitStatus> ProcessHandle::exit_status() const {
  if (fd_ < 0 || !child_) return std::nullopt;
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(fd_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return ExitStatus{ExitStatus::kExited, info.si_status};
  return ExitStatus{ExitStatus::kSignaled, info.si_status};
}

Result<ProcessHandle> ProcessHandle::duplicate() const {
  if (fd_ < 0) return std::unexpected(Error{"no process", EBADF});
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error("dup", errno));
  return ProcessHandle(fd, pid_, false);
}

}  // namespace orbel::platform
