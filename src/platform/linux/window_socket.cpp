/*
 * Lets a second start reach the window of a running launcher over a local stream socket, and holds
 * both ends of that talk. The window's side greets each connection with a line naming its root;
 * the other side checks it, then sends one message: tag, payload length, payload. A link is
 * answered with one byte, an activation with nothing, and the connection ends. The client waits
 * under a deadline, while the server never blocks: its owner waits on `handles` and calls `serve`,
 * which accepts, moves every connection on and drops the finished ones.
 */
#include "platform/linux/window_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/eintr.hpp"
#include "platform/launcher_window.hpp"
#include "platform/linux/unix_socket.hpp"
#include "platform/unicode.hpp"

namespace orbel::platform {
namespace {

constexpr int kBacklog = 16;

void put_u32_le(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32_le(std::string_view bytes) {
  std::uint32_t value = 0;
  // Starts at the last byte, the most significant: 10 01 00 00 (hex) is 272. The cast keeps bytes
  // from 0x80 up from being sign-extended over the others. At least four bytes must be there.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return value;
}

std::size_t get_u16_le(std::string_view bytes) {
  return static_cast<std::size_t>(static_cast<unsigned char>(bytes[0]) |
                                  (static_cast<unsigned char>(bytes[1]) << 8));
}

std::uint32_t get_u32_be(std::string_view bytes) {
  std::uint32_t value = 0;
  // Message tags travel with the most significant byte first, unlike the lengths and the flag.
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return value;
}

// The flag, then either nothing or both fields, each empty or an activation
// field, that fill the payload exactly.
bool read_activation(std::string_view payload, WindowMessage& message) {
  // A false return can leave the message partly filled; the parser then marks it kInvalid and its
  // fields are not used.
  message.flag = get_u32_le(payload);
  std::string_view rest = payload.substr(kActivatePayloadBytes);
  if (rest.empty()) return true;
  std::string* fields[] = {&message.context.startup_id, &message.context.activation_token};
  for (std::string* field : fields) {
    if (rest.size() < kActivationFieldCountBytes) return false;
    // The count comes from the peer, so it is compared with what is left before the text is cut.
    // 03 00 61 62 63 00 00 (hex) holds a first field "abc", if is_activation_field takes it, and
    // an empty second one.
    const std::size_t count = get_u16_le(rest);
    rest.remove_prefix(kActivationFieldCountBytes);
    if (count > rest.size()) return false;
    const std::string_view text = rest.substr(0, count);
    if (count != 0 && !is_activation_field(text)) return false;
    *field = text;
    rest.remove_prefix(count);
  }
  // Bytes after the second field make the message invalid.
  return rest.empty();
}

std::filesystem::path socket_path(const LauncherWindowTarget& target) { return target.root / kLauncherWindowSocket; }

SocketDeadline deadline_after(std::chrono::milliseconds limit) { return std::chrono::steady_clock::now() + limit; }

// ---- A second start's side ----

// A connection to the window of this root, its hello read and checked. A
// socket left behind by a launcher that crashed refuses the connection, and a
// window of another root answers with another identity: both count as none.
std::optional<UnixStream> open_window(const LauncherWindowTarget& target, SocketDeadline deadline) {
  auto stream = UnixStream::connect(socket_path(target));
  if (!stream) return std::nullopt;
  auto hello = stream->read_line(kMaxHelloBytes, deadline);
  // read_line drops the line end, so it is put back to compare with the line exactly as the window
  // sends it.
  if (!hello || *hello + "\n" != window_hello_line(target.root_id)) return std::nullopt;
  return std::move(*stream);
}

// Sends one message per connection, as the window's side closes it after an answer or an
// activation.
class SocketLauncherWindow final : public LauncherWindow {
 public:
  SocketLauncherWindow(LauncherWindowTarget target, UnixStream greeted)
      : target_(std::move(target)), greeted_(std::move(greeted)) {}

  bool hand_link(std::string_view link, std::chrono::milliseconds limit) override {
    // One deadline covers the hello, the message and the answer, so the waits do not add up beyond
    // `limit`.
    const auto deadline = deadline_after(limit);
    auto window = connection(deadline);
    if (!window) return false;
    if (!window->write_all(encode_window_message(kLinkMessageTag, utf8_to_utf16le(link)), deadline)) return false;
    auto answer = window->read_exact(1, deadline);
    // A window that closes without answering yields an empty string, which counts as not taken,
    // just like an answer of 0.
    return answer && answer->size() == 1 && (*answer)[0] == 1;
  }

  void ask_to_show(const ActivationContext& context, std::chrono::milliseconds limit) override {
    const auto deadline = deadline_after(limit);
    // Not answered; a window that does not read it simply stays hidden.
    if (auto window = connection(deadline)) {
      (void)window->write_all(encode_window_message(kActivateMessageTag, encode_activation(kActivateFlag, context)),
                              deadline);
    }
  }

 private:
  // The connection that found the window carries the first message; every
  // later one opens its own.
  std::optional<UnixStream> connection(SocketDeadline deadline) {
    // The exchange leaves an unopened stream behind, so the next call sees that the greeted
    // connection is spent.
    if (greeted_.is_open()) return std::exchange(greeted_, UnixStream());
    return open_window(target_, deadline);
  }

  LauncherWindowTarget target_;
  UnixStream greeted_;
};

// ---- The window's side ----

struct Connection {
  OwnedHandle fd;
  // Set once on accepting and not moved by progress, so a peer that sends a byte now and then
  // gains no time.
  std::chrono::steady_clock::time_point deadline;
  std::string pending_out;  // the hello, then the answer
  // Everything received so far; it is parsed from its start again after each read.
  std::string in;
  bool answered = false;  // close once the answer is out
};

class SocketLauncherWindowServer final : public LauncherWindowServer {
 public:
  SocketLauncherWindowServer(OwnedHandle fd, std::string hello, std::chrono::milliseconds limit)
      : fd_(std::move(fd)), hello_(std::move(hello)), limit_(limit) {}

  // The listening socket and every open connection. `serve` adds and closes connections, so take a
  // fresh list after each call; the handles stay owned here.
  std::vector<NativeHandle> handles() const override {
    std::vector<NativeHandle> out{fd_.get()};
    for (const auto& c : connections_) out.push_back(c.fd.get());
    return out;
  }

  void serve(const WindowMessageHandlers& handlers) override {
    accept_all();
    const auto now = std::chrono::steady_clock::now();
    // Erasing a connection closes its descriptor. Each one gets its turn before its deadline is
    // looked at, and this is the only place that looks, so `serve` must also be called when no
    // handle is ready for silent peers to be dropped.
    std::erase_if(connections_, [&](Connection& c) { return !advance(c, handlers) || now > c.deadline; });
  }

 private:
  void accept_all() {
    for (;;) {
      OwnedHandle client(
          retry_on_eintr([&] { return ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }));
      if (!client) {
        // A client that gave up while it waited in the queue.
        if (errno == ECONNABORTED) continue;
        // Mostly an empty queue, as the socket does not block; on another error accepting also
        // stops until the next `serve`.
        return;
      }
      // Beyond the cap the client is accepted and closed at once. Left in the queue it would keep
      // the listening handle readable and wake the owner again and again.
      if (connections_.size() >= kMaxWindowConnections) continue;
      connections_.push_back({std::move(client), std::chrono::steady_clock::now() + limit_, hello_, {}, false});
    }
  }

  // Moves one connection on; false when it is done or broken.
  bool advance(Connection& c, const WindowMessageHandlers& handlers) {
    if (!flush(c)) return false;
    // After the answer nothing more is read; the connection stays only while part of the answer is
    // unsent.
    if (c.answered) return !c.pending_out.empty();
    char buffer[4096];
    for (;;) {
      const ssize_t n = retry_on_eintr([&] { return ::recv(c.fd.get(), buffer, sizeof buffer, 0); });
      if (n > 0) {
        c.in.append(buffer, static_cast<std::size_t>(n));
        // With a whole message in hand, the connection is kept only if an answer is due and the
        // socket could not take all of it now.
        if (auto keep = take_message(c, handlers)) return *keep && flush(c) && !c.pending_out.empty();
        continue;
      }
      if (n == 0) return false;
      // No more data for the moment keeps the connection; another error drops it.
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }

  // None while the message is incomplete; else whether to keep the
  // connection for its answer.
  static std::optional<bool> take_message(Connection& c, const WindowMessageHandlers& handlers) {
    const WindowMessage message = parse_window_message(c.in);
    switch (message.kind) {
      case WindowMessage::Kind::kIncomplete:
        return std::nullopt;
      case WindowMessage::Kind::kLink:
        // Without a link handler the link counts as refused, and the client still gets its answer.
        return answer(c, handlers.link && handlers.link(message.link));
      case WindowMessage::Kind::kOversizedLink:
        // Refused on the length in the header alone, so an oversized payload is not collected
        // first.
        return answer(c, false);
      case WindowMessage::Kind::kActivate:
        if (handlers.activate) handlers.activate(message.flag, message.context);
        return false;
      case WindowMessage::Kind::kInvalid:
        return false;
    }
    return false;
  }

  static bool answer(Connection& c, bool taken) {
    // Goes behind any part of the hello still unsent, so the client reads the two in order.
    c.pending_out.push_back(taken ? '\1' : '\0');
    c.answered = true;
    return true;
  }

  // Writes what is pending without waiting; false when the peer is gone.
  static bool flush(Connection& c) {
    while (!c.pending_out.empty()) {
      // send may take only a part, and the rest stays pending. MSG_NOSIGNAL turns a write to a
      // closed peer into an error; without it SIGPIPE could end the process.
      const ssize_t n = retry_on_eintr(
          [&] { return ::send(c.fd.get(), c.pending_out.data(), c.pending_out.size(), MSG_NOSIGNAL); });
      if (n > 0) {
        c.pending_out.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      // A full socket buffer is no failure: this gives true with bytes still pending, so callers
      // check `pending_out` as well.
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
  }

  OwnedHandle fd_;
  std::string hello_;
  std::chrono::milliseconds limit_;
  std::vector<Connection> connections_;
};

}  // namespace

std::string window_hello_line(std::uint32_t root_id) {
  return std::string(kLauncherWindowClass) + " " + std::to_string(root_id) + "\n";
}

std::string encode_window_message(std::uint32_t tag, std::string_view payload) {
  std::string out;
  out.reserve(kWindowMessageHeaderBytes + payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((tag >> shift) & 0xFF));
  put_u32_le(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

std::string encode_activation(std::uint32_t flag, const ActivationContext& context) {
  std::string out;
  put_u32_le(out, flag);
  const std::string_view fields[] = {context.startup_id, context.activation_token};
  // With no usable field the payload is the flag alone, the short form that `read_activation`
  // accepts.
  if (!is_activation_field(fields[0]) && !is_activation_field(fields[1])) return out;
  for (std::string_view field : fields) {
    // An unusable field is sent with length 0 and not left out, as the reader tells the two apart
    // by position.
    if (!is_activation_field(field)) field = {};
    out.push_back(static_cast<char>(field.size() & 0xFF));
    out.push_back(static_cast<char>(field.size() >> 8));
    out.append(field);
  }
  return out;
}

std::string utf8_to_utf16le(std::string_view text) {
  const std::u16string units = utf8_to_utf16(text);
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t unit : units) {
    // Low byte first whatever the machine's byte order: U+20AC becomes AC 20.
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

std::string utf16le_to_utf8(std::string_view bytes) {
  // An odd last byte is dropped: five bytes make two units.
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  if (units.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // The first pass has no buffer and only measures, so an overflow status is the expected result.
  // Unpaired surrogates become U+FFFD.
  u_strToUTF8WithSub(nullptr, 0, &length, units.data(), static_cast<int32_t>(units.size()), 0xFFFD, nullptr,
                     &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  // ICU functions do nothing when the status passed in is already a failure, so the overflow has
  // to be cleared before the second pass.
  status = U_ZERO_ERROR;
  // The buffer has no room for a terminating zero; ICU reports that as a warning, which U_FAILURE
  // does not count.
  u_strToUTF8WithSub(out.data(), length, &length, units.data(), static_cast<int32_t>(units.size()), 0xFFFD,
                     nullptr, &status);
  if (U_FAILURE(status)) return {};
  return out;
}

WindowMessage parse_window_message(std::string_view received) {
  WindowMessage message;
  // This and the other returns for missing bytes leave `kind` at its default, which must be
  // kIncomplete for the server to go on reading.
  if (received.size() < kWindowMessageHeaderBytes) return message;
  const std::uint32_t tag = get_u32_be(received);
  const std::size_t count = get_u32_le(received.substr(4));
  const std::string_view payload = received.substr(kWindowMessageHeaderBytes);
  if (tag == kLinkMessageTag) {
    // Checked before the payload's size, so the verdict does not wait for the bytes to arrive.
    if (count > kMaxLinkMessageBytes) {
      message.kind = WindowMessage::Kind::kOversizedLink;
    } else if (payload.size() >= count) {
      message.kind = WindowMessage::Kind::kLink;
      message.link = utf16le_to_utf8(payload.substr(0, count));
    }
    return message;
  }
  if (tag == kActivateMessageTag && count >= kActivatePayloadBytes && count <= kMaxActivatePayloadBytes) {
    // The length was in range, so the message is merely unfinished. A length out of range falls
    // through to kInvalid, as does an unknown tag.
    if (payload.size() < count) return message;
    message.kind = read_activation(payload.substr(0, count), message) ? WindowMessage::Kind::kActivate
                                                                      : WindowMessage::Kind::kInvalid;
    return message;
  }
  message.kind = WindowMessage::Kind::kInvalid;
  return message;
}

std::unique_ptr<LauncherWindow> find_launcher_window(const LauncherWindowTarget& target,
                                                     std::chrono::milliseconds limit) {
  auto greeted = open_window(target, deadline_after(limit));
  // Null means that no window of this root answered in time.
  if (!greeted) return nullptr;
  return std::make_unique<SocketLauncherWindow>(target, std::move(*greeted));
}

Result<std::unique_ptr<LauncherWindowServer>> serve_launcher_window(const LauncherWindowTarget& target,
                                                                    std::chrono::milliseconds limit) {
  const std::filesystem::path path = socket_path(target);
  std::error_code ignored;
  // A failure here is not reported by itself; without the folder a later step fails and its error
  // is returned.
  std::filesystem::create_directories(path.parent_path(), ignored);
  // Has to live until bind is done, since a long path is reached through the folder descriptor it
  // holds.
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());

  OwnedHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(system_error("socket", errno));
  // A crashed launcher's socket file stays behind; anything else at the
  // path is not ours to remove.
  struct stat st {};
  // bind fails on a path that exists, even if nobody listens there. Only the file type is tested,
  // so the caller must have settled beforehand that no window is running.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  const auto* raw = reinterpret_cast<const sockaddr*>(&address->address);
  if (::bind(fd.get(), raw, sizeof(address->address)) != 0 || ::listen(fd.get(), kBacklog) != 0) {
    return std::unexpected(system_error(path.string(), errno));
  }
  return std::make_unique<SocketLauncherWindowServer>(std::move(fd), window_hello_line(target.root_id), limit);
}

}  // namespace orbel::platform
