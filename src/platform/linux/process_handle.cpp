/*
 * Holds one process by a pidfd, so signals, waits and exit queries reach that process even after
 * its pid has been reused. open() takes a process from the list and checks its start time, while
 * open_child() takes one this process started. The child_ flag set there is what lets
 * exit_status() answer and reset() reap. Ends are noticed by polling the descriptor, which turns
 * readable when the process terminates, whether or not it has been reaped.
 */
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

#include "base/eintr.hpp"
#include "platform/process_list.hpp"

namespace orbel::platform {
namespace {

// glibc's <sys/pidfd.h> lacks C linkage for C++ callers, so the calls go
// through syscall().
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// With a null siginfo the kernel fills in the sender's details as it does for kill().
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

// Goes through reset() because closing the descriptor alone would leave an ended child as a
// zombie.
ProcessHandle::~ProcessHandle() { reset(); }

// The child flag moves along with the descriptor, so the emptied source can't reap the child.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : fd_(std::move(other.fd_)), pid_(std::exchange(other.pid_, 0)),
      child_(std::exchange(other.child_, false)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  // Without this test a self-move would close the very descriptor it is about to keep.
  if (this != &other) {
    reset();
    fd_ = std::move(other.fd_);
    pid_ = std::exchange(other.pid_, 0);
    child_ = std::exchange(other.child_, false);
  }
  return *this;
}

void ProcessHandle::reset() {
  if (!fd_) return;
  // An ended child is reaped with its handle; one still running is left to
  // run (and becomes a zombie only once it ends).
  if (child_ && has_ended()) {
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(fd_.get()), &info, WEXITED | WNOHANG);
  }
  // Closed after waitid(), which names the child through this descriptor.
  fd_.reset();
  pid_ = 0;
  child_ = false;
}

Result<ProcessHandle> ProcessHandle::open(std::uint32_t pid, std::uint64_t start_time) {
  if (pid == 0) return std::unexpected(Error{"no process", ESRCH});
  OwnedHandle fd(pidfd_open(static_cast<pid_t>(pid)));
  if (!fd) return std::unexpected(system_error("pidfd_open", errno));
  // The descriptor was opened before this check, so when the process still
  // has the listed start time, the descriptor is bound to that process.
  auto info = read_process(pid);
  // If pid 500 was listed with start time 1000 and now belongs to a process started at 2000, the
  // descriptor is bound to the newcomer and is dropped here. read_process() also gives nothing for
  // a zombie, so that counts as gone too.
  if (!info || info->start_time != start_time) return std::unexpected(Error{"the process is gone", ESRCH});
  return ProcessHandle(std::move(fd), pid, false);
}

// No start time is needed: a child that hasn't been reaped keeps its pid. The caller must
// therefore be the parent and must not have waited for the child yet.
Result<ProcessHandle> ProcessHandle::open_child(std::uint32_t pid) {
  OwnedHandle fd(pidfd_open(static_cast<pid_t>(pid)));
  if (!fd) return std::unexpected(system_error("pidfd_open", errno));
  return ProcessHandle(std::move(fd), pid, true);
}

bool ProcessHandle::send(ProcessSignal signal) const {
  if (!fd_) return false;
  return pidfd_send_signal(fd_.get(), signal_number(signal)) == 0;
}

bool ProcessHandle::has_ended() const { return wait_ended(std::chrono::milliseconds(0)); }

// False covers an empty handle and a failed poll as well as a process still running when the limit
// passes.
bool ProcessHandle::wait_ended(std::chrono::milliseconds limit) const {
  if (!fd_) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each try waits only for what is left of the limit.
  const int n = retry_on_eintr([&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cap keeps the value within poll's int, and a limit already used up becomes a poll that
    // doesn't block.
    int timeout = left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    return ::poll(&p, 1, timeout);
  });
  return n > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

EndWait ProcessHandle::wait_ended_or(const WaitEvent& event, std::optional<std::chrono::milliseconds> limit) const {
  pollfd p[2] = {{fd_.get(), POLLIN, 0}, {event.native(), POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  for (;;) {
    const int n = retry_on_eintr([&] {
      // -1 makes poll wait without end, so the deadline computed above matters only when a limit
      // was given.
      int timeout = -1;
      if (limit) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        timeout = left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
      }
      return ::poll(p, 2, timeout);
    });
    if (n <= 0) return EndWait::kTimedOut;
    // Tested first, so when the process has ended and the event is set too, the end is what gets
    // reported.
    if ((p[0].revents & (POLLIN | POLLHUP)) != 0) return EndWait::kEnded;
    if (p[1].revents != 0) return EndWait::kEvent;
  }
}

std::optional<ExitStatus> ProcessHandle::exit_status() const {
  if (!fd_ || !child_) return std::nullopt;
  siginfo_t info{};
  // WNOWAIT leaves the child waitable, so the status can be asked for again and reset() can still
  // reap it.
  if (::waitid(P_PIDFD, static_cast<id_t>(fd_.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
  // With WNOHANG, waitid() also succeeds for a child that is still running and shows that by a
  // zero si_pid.
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return ExitStatus{ExitStatus::kExited, info.si_status};
  // Here si_status is a signal number: a child ended by SIGKILL gives kSignaled with 9, while
  // exit(3) gives kExited with 3.
  return ExitStatus{ExitStatus::kSignaled, info.si_status};
}

Result<ProcessHandle> ProcessHandle::duplicate() const {
  if (!fd_) return std::unexpected(Error{"no process", EBADF});
  OwnedHandle fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return std::unexpected(system_error("dup", errno));
  // The copy isn't marked as a child, which leaves reaping to the original; exit_status() on the
  // copy gives nothing.
  return ProcessHandle(std::move(fd), pid_, false);
}

}  // namespace orbel::platform
