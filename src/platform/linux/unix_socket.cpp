/*
 * Provides a client stream over a Unix domain socket, with deadlines on reads and writes. The
 * socket is non-blocking: each operation tries the call first, and when it would block,
 * wait_ready() polls until the socket is ready or the deadline passes. read_line() peeks at the
 * incoming bytes and has read_exact() take just those belonging to the line, so both can be mixed
 * on one stream. socket_address() handles paths too long for the address structure by going
 * through a descriptor of the folder.
 */
#include "platform/linux/unix_socket.hpp"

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
  // Rounded up, so 0.4 ms left waits 1 ms; rounding down would give 0 and report a timeout early.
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

Result<SocketAddress> socket_address(const std::filesystem::path& path) {
  SocketAddress out;
  out.address.sun_family = AF_UNIX;
  std::string target = path.native();
  if (target.empty()) return std::unexpected(system_error("an empty socket path", EINVAL));
  // An exact fit is refused as well, which leaves a byte for the terminating NUL.
  if (target.size() >= sizeof(out.address.sun_path)) {
    // The kernel resolves the name through the folder's descriptor, which
    // keeps the address short whatever the folder's path.
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    // The address will refer to this descriptor by number, so the returned SocketAddress has to
    // stay alive until the address has been used.
    out.folder.reset(retry_on_eintr([&] { return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!out.folder) return std::unexpected(system_error(path.string(), errno));
    // With descriptor 5, a long path ending in "run/app.sock" becomes "/proc/self/fd/5/app.sock".
    // Just the file name's own length can still make it too long.
    target = "/proc/self/fd/" + std::to_string(out.folder.get()) + "/" + path.filename().native();
    if (target.size() >= sizeof(out.address.sun_path)) {
      return std::unexpected(system_error(path.string(), ENAMETOOLONG));
    }
  }
  std::memcpy(out.address.sun_path, target.data(), target.size());
  return out;
}

Result<UnixStream> UnixStream::connect(const std::filesystem::path& path) {
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  OwnedHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(system_error("socket", errno));
  const auto* raw = reinterpret_cast<const sockaddr*>(&address->address);
  // There is no deadline here: on a non-blocking Unix socket a full backlog fails at once with
  // EAGAIN, which is returned as the error.
  if (retry_on_eintr([&] { return ::connect(fd.get(), raw, sizeof(address->address)); }) != 0) {
    return std::unexpected(system_error(path.string(), errno));
  }
  return UnixStream(std::move(fd));
}

// On failure part of the bytes may already have been sent, and the caller isn't told how many.
Result<void> UnixStream::write_all(std::string_view bytes, SocketDeadline deadline) {
  if (!fd_) return fail("not connected", EBADF);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = retry_on_eintr([&] { return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // The deadline is looked at only when the socket would block, so data that can move at once
    // goes through even after it has passed.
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
    // A peer that closes early gives a short result and no error, so callers must compare the size
    // with what they asked for.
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
  if (!fd_) return fail("not connected", EBADF);
  // Looks at what has arrived before taking it, so the bytes after the line
  // stay in the socket: a line that came in one piece costs two calls.
  std::string line;
  // One byte more than the limit, so that a line of max_bytes and its newline fit in a single
  // peek.
  std::string seen(max_bytes + 1, '\0');
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return ::recv(fd_.get(), seen.data(), seen.size(), MSG_PEEK); });
    // Unlike read_exact(), a close before the newline is a failure even when part of the line has
    // arrived.
    if (n == 0) return fail("the peer closed the connection", ECONNRESET);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(system_error("recv", errno));
      if (auto ready = wait_ready(fd_.get(), POLLIN, deadline); !ready) return std::unexpected(ready.error());
      continue;
    }
    const std::string_view got(seen.data(), static_cast<std::size_t>(n));
    const auto end = got.find('\n');
    // If "ok\nrest" was peeked, 3 bytes are taken and "rest" stays for the next read. Without a
    // newline all the peeked bytes are taken, as otherwise the next peek would return them again
    // at once.
    const std::size_t take = end == std::string_view::npos ? got.size() : end + 1;
    auto part = read_exact(take, deadline);
    if (!part) return part;
    // Bytes gathered here have left the socket, so a later timeout or error loses them and the
    // line can't be resumed.
    line += *part;
    if (end != std::string_view::npos) {
      line.pop_back();
      if (line.size() > max_bytes) break;
      return line;
    }
    // With max_bytes 4, "abcd\n" is accepted, while "abcde" fails here without waiting for a
    // newline.
    if (line.size() > max_bytes) break;
  }
  return fail("line too long", EMSGSIZE);
}

}  // namespace orbel::platform
