#include "platform/hand_over.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orbel::platform {
namespace {

int retry_flock(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

bool handle_holds_file_lock(std::intptr_t handle, const std::filesystem::path& path) {
  if (handle < 0 || handle > INT32_MAX) return false;
  const int fd = static_cast<int>(handle);
  struct stat handed{}, named{};
  if (::fstat(fd, &handed) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  if (handed.st_dev != named.st_dev || handed.st_ino != named.st_ino) return false;

  // Someone must hold the lock: a fresh open of the file must not get it.
  int probe;
  do {
    probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (probe < 0 && errno == EINTR);
  if (probe < 0) return false;
  const bool free = retry_flock(probe, LOCK_EX | LOCK_NB) == 0;
  ::close(probe);  // drops the probe's lock, if it took one
  if (free) return false;
  // And it must be this descriptor: taking a lock it already holds succeeds,
  // one held through another open of the file fails.
  return retry_flock(fd, LOCK_EX | LOCK_NB) == 0;
}

void make_handle_private(std::intptr_t handle) {
  if (handle < 0 || handle > INT32_MAX) return;
  const int fd = static_cast<int>(handle);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

HandOverPipe& HandOverPipe::operator=(HandOverPipe&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void HandOverPipe::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool HandOverPipe::write_all(const void* bytes, std::size_t size) const {
  if (fd_ < 0) return false;
  // SIGPIPE is blocked on this thread for the write; one that a gone reader
  // raised is taken back before the old mask returns, so it is never delivered.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);

  const char* p = static_cast<const char*>(bytes);
  bool ok = true;
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  if (!ok && !was_pending) {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

std::optional<bool> wait_for_process_end(std::uint32_t pid, std::optional<std::chrono::milliseconds> limit) {
  if (pid == 0 || pid > INT32_MAX) return std::nullopt;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return std::nullopt;
  using Clock = std::chrono::steady_clock;
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  bool ended = false;
  for (;;) {
    int timeout = -1;
    if (limit) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        timeout = 0;
      } else {
        timeout = static_cast<int>(std::min<long long>(left, INT32_MAX));
      }
    }
    pollfd watched{fd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, timeout);
    if (ready > 0) {
      ended = true;
      break;
    }
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || timeout == 0 || (limit && Clock::now() >= deadline)) break;
  }
  ::close(fd);
  return ended;
}

}  // namespace orbel::platform
