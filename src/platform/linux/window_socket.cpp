#include "platform/window_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace orbel::platform {
namespace {

constexpr std::uint32_t kLinkTag = 0x504C4E4B;      // "PLNK"
constexpr std::uint32_t kActivateTag = 0x50414354;  // "PACT"
constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kActivateBytes = 4;
constexpr int kBacklog = 16;

std::uint32_t u32_be(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::uint32_t u32_le(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string utf16le_to_utf8(std::string_view bytes) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  if (units.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8WithSub(nullptr, 0, &length, units.data(), static_cast<int32_t>(units.size()), 0xFFFD, nullptr,
                     &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), length, &length, units.data(), static_cast<int32_t>(units.size()), 0xFFFD,
                     nullptr, &status);
  if (U_FAILURE(status)) return {};
  return out;
}

struct Connection {
  int fd = -1;
  std::chrono::steady_clock::time_point deadline;
  std::string pending_out;  // the hello, then the answer
  std::string in;
  bool answered = false;  // close once the answer is out
};

class UnixWindowSocketServer final : public WindowSocketServer {
 public:
  UnixWindowSocketServer(int fd, std::string hello, std::chrono::milliseconds limit)
      : fd_(fd), hello_(std::move(hello)), limit_(limit) {}
  ~UnixWindowSocketServer() override {
    for (auto& c : connections_) ::close(c.fd);
    ::close(fd_);
  }

  std::vector<std::intptr_t> handles() const override {
    std::vector<std::intptr_t> out{fd_};
    for (const auto& c : connections_) out.push_back(c.fd);
    return out;
  }

  void serve(const WindowMessageHandlers& handlers) override {
    accept_all();
    const auto now = std::chrono::steady_clock::now();
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (!advance(*it, handlers) || now > it->deadline) {
        ::close(it->fd);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  void accept_all() {
    while (true) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) return;
      if (connections_.size() >= kMaxWindowConnections) {
        ::close(client);
        continue;
      }
      connections_.push_back({client, std::chrono::steady_clock::now() + limit_, hello_, {}, false});
    }
  }

  // Moves one connection on; false when it is done or broken.
  bool advance(Connection& c, const WindowMessageHandlers& handlers) {
    if (!flush(c)) return false;
    if (c.answered) return !c.pending_out.empty();
    char buffer[4096];
    while (true) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        c.in.append(buffer, static_cast<std::size_t>(n));
        if (auto verdict = take_message(c, handlers)) return *verdict && flush(c) && !c.pending_out.empty();
        continue;
      }
      if (n == 0) return false;
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
  }

  // None while the message is incomplete; else whether to keep the
  // connection for its answer.
  std::optional<bool> take_message(Connection& c, const WindowMessageHandlers& handlers) {
    if (c.in.size() < kHeaderBytes) return std::nullopt;
    const std::uint32_t tag = u32_be(c.in.data());
    const std::size_t count = u32_le(c.in.data() + 4);
    if (tag == kLinkTag) {
      if (count > kMaxLinkMessageBytes) return answer(c, false);
      if (c.in.size() < kHeaderBytes + count) return std::nullopt;
      const std::string link = utf16le_to_utf8(std::string_view(c.in).substr(kHeaderBytes, count));
      return answer(c, handlers.link && handlers.link(link));
    }
    if (tag == kActivateTag && count == kActivateBytes) {
      if (c.in.size() < kHeaderBytes + count) return std::nullopt;
      if (handlers.activate) handlers.activate(u32_le(c.in.data() + kHeaderBytes));
      return false;
    }
    return false;
  }

  bool answer(Connection& c, bool taken) {
    c.pending_out.push_back(taken ? '\1' : '\0');
    c.answered = true;
    return true;
  }

  // Writes what is pending without waiting; false when the peer is gone.
  static bool flush(Connection& c) {
    while (!c.pending_out.empty()) {
      const ssize_t n = ::send(c.fd, c.pending_out.data(), c.pending_out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.pending_out.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    return true;
  }

  int fd_;
  std::string hello_;
  std::chrono::milliseconds limit_;
  std::vector<Connection> connections_;
};

}  // namespace

Result<std::unique_ptr<WindowSocketServer>> listen_window_socket(const std::filesystem::path& path,
                                                                 std::string hello,
                                                                 std::chrono::milliseconds limit) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return fail("the socket path is too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  ::unlink(text.c_str());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket: " + std::string(std::strerror(errno)), errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(text + ": " + std::string(std::strerror(err)), err);
  }
  return std::make_unique<UnixWindowSocketServer>(fd, std::move(hello), limit);
}

}  // namespace orbel::platform
