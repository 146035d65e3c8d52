#include "platform/unix_socket.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/eintr.hpp"

namespace orbel::platform {

namespace {

constexpr std::string_view kTimedOut = "timed out";

// Milliseconds left for poll, 0 once the deadline has passed.
int poll_ms_until(SocketDeadline deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until the descriptor is ready for `events`; fails on the deadline.
Result<void> wait_ready(int fd, short events, SocketDeadline deadline) {
  pollfd p{fd, events, 0};
  // Each try waits only for what is left of the deadline.
  const int rc = retry_on_eintr([&] { return ::poll(&p, 1, poll_ms_until(deadline)); });
  if (rc > 0) return {};
  if (rc == 0) return fail(std::string(kTimedOut), ETIMEDOUT);
  return std::unexpected(system_error("poll", errno));
}

}  // namespace

Result<UnixStream> UnixStream::connect(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string target = path.native();
  OwnedHandle folder_fd;
  if (target.size() >= sizeof(addr.sun_path)) {
    // The kernel resolves the name through the folder's descriptor, which
    // keeps the address short whatever the folder's path.
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    folder_fd.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd) return std::unexpected(system_error(path.string(), errno));
    target = "/proc/self/fd/" + std::to_string(folder_fd.get()) + "/" + path.filename().native();
    if (target.size() >= sizeof(addr.sun_path)) return std::unexpected(system_error(path.string(), ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, target.data(), target.size());

  OwnedHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(system_error("socket", errno));
  const auto* address = reinterpret_cast<const sockaddr*>(&addr);
  if (retry_on_eintr([&] { return ::connect(fd.get(), address, sizeof(addr)); }) != 0) {
    return std::unexpected(system_error(path.string(), errno));
  }
  UnixStream stream(std::move(fd));
  return stream;
}

Result<void> UnixStream::write_all(std::string_view bytes, SocketDeadline deadline) {
  if (!fd_) return fail("not connected", EBADF);
  while (!bytes.empty()) {
    const ssize_t n = retry_on_eintr([&] { return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ready = wait_ready(fd_.get(), POLLOUT, deadline); !ready) return ready;
      continue;
    }
    return std::unexpected(system_error("send", n < 0 ? errno : EIO));
  }
  return {};
}

Result<std::string> UnixStream::read_exact(std::size_t count, SocketDeadline deadline) {
  if (!fd_) return fail("not connected", EBADF);
  std::string out;
  out.reserve(count);
  char buffer[4096];
  while (out.size() < count) {
    const std::size_t want = std::min(sizeof(buffer), count - out.size());
    const ssize_t n = retry_on_eintr([&] { return ::recv(fd_.get(), buffer, want, 0); });
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = wait_ready(fd_.get(), POLLIN, deadline); !ready) return std::unexpected(ready.error());
      continue;
    }
    return std::unexpected(system_error("recv", errno));
  }
  return out;
}

Result<std::string> UnixStream::read_line(std::size_t max_bytes, SocketDeadline deadline) {
  // One byte at a time: whatever follows the line stays in the socket for the
  // next read.
  std::string line;
  for (;;) {
    auto byte = read_exact(1, deadline);
    if (!byte) return byte;
    if (byte->empty()) return fail("the peer closed the connection", ECONNRESET);
    if ((*byte)[0] == '\n') return line;
    if (line.size() >= max_bytes) return fail("line too long", EMSGSIZE);
    line.push_back((*byte)[0]);
  }
}

}  // namespace orbel::platform
