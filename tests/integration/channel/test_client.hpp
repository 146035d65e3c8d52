#pragma once
// A client of the engine socket whose connection is made by a child process,
// so the launcher sees that child's process id (and, when asked, another
// user id), while the test drives the connected socket itself.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orbel::testing {

// Every wait here ends after this long so a fault fails the test instead of
// hanging it; no test measures how long anything takes.
inline constexpr int kHangGuardMs = 20'000;

class TestClient {
 public:
  // Starts the child that will connect; `as_uid` makes it take that user id
  // first (root only). It connects on `connect`, so the test can learn its
  // process id before the launcher sees it.
  static TestClient start(const std::filesystem::path& socket_path, std::optional<uid_t> as_uid = {}) {
    TestClient client;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return client;
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only system calls from here on: other threads may hold locks.
      // Hold nothing of the test's or of other clients: a copy kept here
      // would keep their sockets open.
      if (pair[1] > 3) ::close_range(3, static_cast<unsigned>(pair[1]) - 1, 0);
      ::close_range(static_cast<unsigned>(pair[1]) + 1, ~0U, 0);
      char byte = 0;
      if (::read(pair[1], &byte, 1) != 1) ::_exit(1);
      int err = 0;
      if (as_uid && (::setgid(*as_uid) != 0 || ::setuid(*as_uid) != 0)) err = errno;
      int fd = err ? -1 : ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (!err && fd < 0) err = errno;
      if (!err && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) err = errno;
      char tag = err ? static_cast<char>(err) : 0;
      iovec iov{&tag, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      if (!err) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
      }
      ::sendmsg(pair[1], &msg, MSG_NOSIGNAL);
      if (fd >= 0) ::close(fd);
      // Stay alive, so the process id stays this client's, until the test
      // lets go.
      while (::read(pair[1], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(pair[1]);
    client.control_ = pair[0];
    client.pid_ = pid;
    return client;
  }

  // Makes the child connect and takes the connected socket over.
  TestClient& connect() {
    char go = 1;
    if (pid_ <= 0 || ::write(control_, &go, 1) != 1) return *this;
    char tag = 0;
    iovec iov{&tag, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(control_, &msg, MSG_CMSG_CLOEXEC) == 1) {
      connect_error_ = static_cast<unsigned char>(tag);
      if (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm && cm->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&fd_, CMSG_DATA(cm), sizeof fd_);
      }
    }
    return *this;
  }

  TestClient(TestClient&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        control_(std::exchange(other.control_, -1)),
        pid_(std::exchange(other.pid_, -1)),
        connect_error_(other.connect_error_),
        buffered_(std::move(other.buffered_)) {}
  TestClient& operator=(TestClient&&) = delete;
  ~TestClient() {
    if (fd_ >= 0) ::close(fd_);
    if (control_ >= 0) ::close(control_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  bool connected() const { return fd_ >= 0; }
  int connect_error() const { return connect_error_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next line with its "\n", or none at the end of the stream.
  std::optional<std::string> read_line() {
    for (;;) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl + 1);
        buffered_.erase(0, nl + 1);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // Reads to the end of the stream; returns every byte that came.
  std::string read_to_end() {
    while (fill()) {
    }
    return std::exchange(buffered_, {});
  }

  // The launcher ended the connection (the end of the stream comes before
  // any further byte).
  bool sees_end() { return read_to_end().empty() && !hung_; }

  // The end of the stream came (rather than the hang guard).
  bool ended() const { return !hung_; }

 private:
  TestClient() = default;

  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kHangGuardMs) <= 0) {
      hung_ = true;
      return false;
    }
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  int control_ = -1;
  pid_t pid_ = -1;
  int connect_error_ = 0;
  bool hung_ = false;
  std::string buffered_;
};

}  // namespace orbel::testing
