#include "platform/hand_over.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/eintr.hpp"

namespace orbel::platform {
namespace {

int flock_now(int fd, int operation) {
  return retry_on_eintr([&] { return ::flock(fd, operation); });
}

}  // namespace

bool handle_holds_file_lock(std::intptr_t handle, const std::filesystem::path& path) {
  if (handle < 0 || handle > INT32_MAX) return false;
  const int fd = static_cast<int>(handle);
  struct stat handed{}, named{};
  if (::fstat(fd, &handed) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  if (handed.st_dev != named.st_dev || handed.st_ino != named.st_ino) return false;

  // Someone must hold the lock: a fresh open of the file must not get it.
  const bool free = [&] {
    OwnedHandle probe(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    // Dropping the probe drops its lock, if it took one.
    return probe && flock_now(probe.get(), LOCK_EX | LOCK_NB) == 0;
  }();
  if (free) return false;
  // And it must be this descriptor: taking a lock it already holds succeeds,
  // one held through another open of the file fails.
  return flock_now(fd, LOCK_EX | LOCK_NB) == 0;
}

void make_handle_private(std::intptr_t handle) {
  if (handle < 0 || handle > INT32_MAX) return;
  const int fd = static_cast<int>(handle);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool HandOverPipe::write_all(const void* bytes, std::size_t size) const {
  if (!fd_) return false;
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
    const ssize_t n = retry_on_eintr([&] { return ::write(fd_.get(), p, size); });
    if (n < 0) {
      ok = false;
      break;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  if (!ok && !was_pending) {
    const timespec none{0, 0};
    (void)retry_on_eintr([&] { return ::sigtimedwait(&pipe_only, nullptr, &none); });
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

std::optional<bool> wait_for_process_end(std::uint32_t pid, std::optional<std::chrono::milliseconds> limit) {
  if (pid == 0 || pid > INT32_MAX) return std::nullopt;
  const OwnedHandle process(static_cast<NativeHandle>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!process) return std::nullopt;
  using Clock = std::chrono::steady_clock;
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  // Each try waits only for what is left of the limit.
  const auto wait_ms = [&] {
    if (!limit) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT32_MAX));
  };
  pollfd watched{process.get(), POLLIN, 0};
  return retry_on_eintr([&] { return ::poll(&watched, 1, wait_ms()); }) > 0;
}

}  // namespace orbel::platform
