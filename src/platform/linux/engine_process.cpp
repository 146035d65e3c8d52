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

namespace orbel::platform {
namespace {

constexpr char kReady = 'R';
constexpr char kGo = 'G';
constexpr char kFailed = 'E';
constexpr int kHoldFd = 3;
constexpr std::chrono::milliseconds kAbandonWait{1000};

// Child side, between fork and exec: async-signal-safe calls only.
[[noreturn]] void child_fail(int fd, int err) {
  char message[1 + sizeof err];
  message[0] = kFailed;
  std::memcpy(message + 1, &err, sizeof err);
  (void)!::write(fd, message, sizeof message);
  ::_exit(127);
}

[[noreturn]] void child_main(int null_fd, int out_fd, int hold_fd, const char* cwd, const char* program,
                             char* const* argv, char* const* envp) {
  ::setsid();
  // Lift every descriptor we need above 2 first, so no dup2 below
  // overwrites one that is still to be copied.
  int hold = ::fcntl(hold_fd, F_DUPFD, 10);
  int out = ::fcntl(out_fd, F_DUPFD, 10);
  int in = null_fd >= 0 ? ::fcntl(null_fd, F_DUPFD, 10) : -1;
  if (hold < 0 || out < 0) ::_exit(127);
  if (in >= 0) ::dup2(in, 0);
  else ::close(0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  ::dup2(hold, kHoldFd);
  ::fcntl(kHoldFd, F_SETFD, FD_CLOEXEC);
  ::close_range(kHoldFd + 1, ~0U, 0);
  if (::chdir(cwd) != 0) child_fail(kHoldFd, errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  char c = kReady;
  if (::write(kHoldFd, &c, 1) != 1) ::_exit(127);
  ssize_t n;
  do {
    n = ::read(kHoldFd, &c, 1);
  } while (n < 0 && errno == EINTR);
  // Anything but "go" (above all the launcher ending) means the program
  // never runs.
  if (n != 1 || c != kGo) ::_exit(127);
  ::execve(program, argv, envp);
  child_fail(kHoldFd, errno);
}

// One status byte, and an error number after a failure byte.
Result<void> read_child_status(int fd, bool eof_is_success) {
  char message[1 + sizeof(int)];
  std::size_t got = 0;
  while (got < sizeof message) {
    ssize_t n = ::read(fd, message + got, sizeof message - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (message[0] == kReady) return {};
  }
  if (got == 0) {
    if (eof_is_success) return {};
    return std::unexpected(Error{"the engine process ended before it could start", ECHILD});
  }
  if (message[0] == kFailed && got == sizeof message) {
    int err = 0;
    std::memcpy(&err, message + 1, sizeof err);
    return std::unexpected(system_error("could not start the engine", err));
  }
  return std::unexpected(Error{"the engine process ended before it could start", ECHILD});
}

}  // namespace

OutputPipe::~OutputPipe() {
  if (fd_ >= 0) ::close(fd_);
}

OutputPipe::OutputPipe(OutputPipe&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputPipe& OutputPipe::operator=(OutputPipe&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<std::size_t> OutputPipe::read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(system_error("engine output", errno));
  }
}

bool OutputPipe::wait_readable(const WaitEvent& wake) const {
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake.native(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // A failed wait reads, so the read reports the error.
    return n < 0 || p[0].revents != 0;
  }
}

bool OutputPipe::readable_now() const {
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n != 0;
  }
}

HeldEngine::~HeldEngine() {
  if (go_fd_ >= 0) {
    ::close(go_fd_);
    // Reaped with the handle once the unreleased child has seen the close.
    process.wait_ended(kAbandonWait);
  }
}

HeldEngine::HeldEngine(HeldEngine&& other) noexcept
    : process(std::move(other.process)), output(std::move(other.output)), go_fd_(std::exchange(other.go_fd_, -1)) {}

HeldEngine& HeldEngine::operator=(HeldEngine&& other) noexcept {
  if (this != &other) {
    this->~HeldEngine();
    new (this) HeldEngine(std::move(other));
  }
  return *this;
}

Result<void> HeldEngine::release() {
  if (go_fd_ < 0) return std::unexpected(Error{"the engine was already released", EINVAL});
  int fd = std::exchange(go_fd_, -1);
  char c = kGo;
  ssize_t n;
  do {
    n = ::send(fd, &c, 1, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != 1) {
    int err = errno;
    ::close(fd);
    // The child is gone or going; reaped with the handle once it has ended.
    process.wait_ended(kAbandonWait);
    return std::unexpected(system_error("could not start the engine", err));
  }
  // The socket closes on exec; an error number arrives when exec failed.
  auto status = read_child_status(fd, true);
  ::close(fd);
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

  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int err = errno;
    if (null_fd >= 0) ::close(null_fd);
    return std::unexpected(system_error("could not make the engine's output pipe", err));
  }
  int hold[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hold) != 0) {
    int err = errno;
    if (null_fd >= 0) ::close(null_fd);
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(system_error("socketpair", err));
  }
  pid_t pid = ::fork();
  if (pid == 0) child_main(null_fd, out[1], hold[1], cwd.c_str(), program.c_str(), argv.data(), envp.data());
  int fork_err = errno;
  if (null_fd >= 0) ::close(null_fd);
  ::close(out[1]);
  ::close(hold[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(hold[0]);
    return std::unexpected(system_error("could not start the engine", fork_err));
  }
  HeldEngine held;
  held.go_fd_ = hold[0];
  held.output = OutputPipe(out[0]);
  auto handle = ProcessHandle::open_child(static_cast<std::uint32_t>(pid));
  if (!handle) {
    // Without a handle nothing could reap or signal it; end it by its id
    // while it is still our unreaped child, so the id can't be reused.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(handle.error());
  }
  held.process = std::move(*handle);
  if (auto ready = read_child_status(held.go_fd_, false); !ready) return std::unexpected(ready.error());
  return held;
}

}  // namespace orbel::platform
