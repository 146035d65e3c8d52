#include "platform/engine_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/eintr.hpp"
#include "platform/linux/held_start.hpp"

namespace orbel::platform {
namespace {

using held_start::kGo;
constexpr int kHoldFd = 3;
constexpr std::chrono::milliseconds kAbandonWait{1000};

// Child side, between fork and exec: async-signal-safe calls only.
[[noreturn]] void child_main(int null_fd, int out_fd, int hold_fd, const char* cwd, const char* program,
                             char* const* argv, char* const* envp) {
  ::setsid();
  // Lift every descriptor we need above 2 first, so no dup2 below
  // overwrites one that is still to be copied.
  int hold = ::fcntl(hold_fd, F_DUPFD, 10);
  int out = ::fcntl(out_fd, F_DUPFD, 10);
  int in = null_fd >= 0 ? ::fcntl(null_fd, F_DUPFD, 10) : -1;
  if (hold < 0 || out < 0) ::_exit(held_start::kNotRun);
  if (in >= 0) ::dup2(in, 0);
  else ::close(0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  ::dup2(hold, kHoldFd);
  ::fcntl(kHoldFd, F_SETFD, FD_CLOEXEC);
  ::close_range(kHoldFd + 1, ~0U, 0);
  if (::chdir(cwd) != 0) held_start::report_failure(kHoldFd, errno);
  held_start::reset_signals();
  held_start::wait_for_go(kHoldFd);
  ::execve(program, argv, envp);
  held_start::report_failure(kHoldFd, errno);
}

// The held child's report: ready, or (with `eof_is_success`, after "go")
// the exec that closed the socket.
Result<void> read_child_status(int fd, bool eof_is_success) {
  int err = 0;
  const char report = held_start::read_report(fd, err);
  if (report == held_start::kReady || (report == 0 && eof_is_success)) return {};
  if (report == held_start::kFailed && err != ECHILD) {
    return std::unexpected(system_error("could not start the engine", err));
  }
  return std::unexpected(Error{"the engine process ended before it could start", ECHILD});
}

}  // namespace

Result<std::size_t> OutputPipe::read(char* buffer, std::size_t size) {
  const ssize_t n = retry_on_eintr([&] { return ::read(fd_.get(), buffer, size); });
  if (n < 0) return std::unexpected(system_error("engine output", errno));
  return static_cast<std::size_t>(n);
}

bool OutputPipe::wait_readable(const WaitEvent& wake) const {
  pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake.native(), POLLIN, 0}};
  const int n = retry_on_eintr([&] { return ::poll(p, 2, -1); });
  // A failed wait reads, so the read reports the error.
  return n < 0 || p[0].revents != 0;
}

bool OutputPipe::readable_now() const {
  pollfd p{fd_.get(), POLLIN, 0};
  return retry_on_eintr([&] { return ::poll(&p, 1, 0); }) != 0;
}

void HeldEngine::abandon() {
  if (!go_) return;
  go_.reset();
  // Reaped with the handle once the unreleased child has seen the close.
  process.wait_ended(kAbandonWait);
}

HeldEngine::~HeldEngine() { abandon(); }

HeldEngine::HeldEngine(HeldEngine&& other) noexcept
    : process(std::move(other.process)), output(std::move(other.output)), go_(std::move(other.go_)) {}

HeldEngine& HeldEngine::operator=(HeldEngine&& other) noexcept {
  if (this != &other) {
    abandon();
    process = std::move(other.process);
    output = std::move(other.output);
    go_ = std::move(other.go_);
  }
  return *this;
}

Result<void> HeldEngine::release() {
  if (!go_) return std::unexpected(Error{"the engine was already released", EINVAL});
  OwnedHandle go = std::move(go_);
  const char c = kGo;
  const ssize_t n = retry_on_eintr([&] { return ::send(go.get(), &c, 1, MSG_NOSIGNAL); });
  if (n != 1) {
    int err = errno;
    go.reset();
    // The child is gone or going; reaped with the handle once it has ended.
    process.wait_ended(kAbandonWait);
    return std::unexpected(system_error("could not start the engine", err));
  }
  // The socket closes on exec; an error number arrives when exec failed.
  auto status = read_child_status(go.get(), true);
  go.reset();
  // A child whose exec failed exits right after its report: wait for that,
  // so the handle reaps it instead of leaving a zombie.
  if (!status) process.wait_ended(kAbandonWait);
  return status;
}

Result<HeldEngine> start_held_engine(const EngineLaunch& launch) {
  // Everything the child needs is built before the fork.
  std::string program = launch.program.string();
  std::string cwd = launch.cwd.empty() ? std::string(".") : launch.cwd.string();
  std::vector<char*> argv;
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  OwnedHandle null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(system_error("could not make the engine's output pipe", errno));
  OwnedHandle out_read(out[0]);
  OwnedHandle out_write(out[1]);
  int hold[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hold) != 0) {
    return std::unexpected(system_error("socketpair", errno));
  }
  OwnedHandle hold_ours(hold[0]);
  OwnedHandle hold_child(hold[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    child_main(null_fd.get(), out_write.get(), hold_child.get(), cwd.c_str(), program.c_str(), argv.data(),
               envp.data());
  }
  const int fork_err = errno;
  null_fd.reset();
  out_write.reset();
  hold_child.reset();
  if (pid < 0) return std::unexpected(system_error("could not start the engine", fork_err));
  HeldEngine held;
  held.go_ = std::move(hold_ours);
  held.output = OutputPipe(std::move(out_read));
  auto handle = ProcessHandle::open_child(static_cast<std::uint32_t>(pid));
  if (!handle) {
    // Without a handle nothing could reap or signal it; end it by its id
    // while it is still our unreaped child, so the id can't be reused.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(handle.error());
  }
  held.process = std::move(*handle);
  if (auto ready = read_child_status(held.go_.get(), false); !ready) return std::unexpected(ready.error());
  return held;
}

}  // namespace orbel::platform
