#include "core/single_instance.hpp"

#include <unicode/ustring.h>

#include <chrono>
#include <system_error>

#include "core/log.hpp"
#include "core/time.hpp"
#include "platform/unix_socket.hpp"

namespace orbel {

namespace {

constexpr std::size_t kMinPeloraLinkBytes = 9;
constexpr std::size_t kMaxPeloraLinkBytes = 4096;
constexpr std::string_view kPeloraScheme = "pelora://";
constexpr std::size_t kMaxHelloBytes = 256;
constexpr std::uint32_t kFnvOffset = 2166136261u;
constexpr std::uint32_t kFnvPrime = 16777619u;

std::u16string utf8_to_utf16(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), length, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

char16_t fold_unit(char16_t u) {
  if (u >= 0xD800 && u <= 0xDFFF) return u;
  if (u < 0xC0) return (u >= u'A' && u <= u'Z') ? static_cast<char16_t>(u + 0x20) : u;
  if (u <= 0xFF) return (u <= 0xDE && u != 0xD7) ? static_cast<char16_t>(u + 0x20) : u;
  // Full lower-case mapping; a character that lowers to more than one unit
  // (such as U+0130) stays as it is.
  UChar in[1] = {u};
  UChar out[4];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strToLower(out, 4, in, 1, "", &status);
  if (U_FAILURE(status) || length != 1) return u;
  return out[0];
}

void put_u32_le(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

platform::SocketDeadline deadline_in_ms(std::uint64_t ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

// A connection to the window of this root, its hello read and checked. A
// socket left behind by a launcher that crashed refuses the connection, and a
// window of another root answers with another identity: both count as no window.
std::optional<platform::UnixStream> open_window(const std::filesystem::path& socket, std::uint32_t root_id,
                                                platform::SocketDeadline deadline) {
  auto stream = platform::UnixStream::connect(socket);
  if (!stream) return std::nullopt;
  auto hello = stream->read_line(kMaxHelloBytes, deadline);
  if (!hello || *hello + "\n" != window_hello_line(root_id)) return std::nullopt;
  return std::move(*stream);
}

bool send_link(const std::filesystem::path& socket, std::uint32_t root_id, std::string_view link,
               const ForwardTiming& timing) {
  const auto deadline = deadline_in_ms(timing.answer_limit_ms);
  auto window = open_window(socket, root_id, deadline);
  if (!window) return false;
  if (!window->write_all(encode_window_message(kLinkMessageTag, utf8_to_utf16le(link)), deadline)) return false;
  auto answer = window->read_exact(1, deadline);
  return answer && answer->size() == 1 && (*answer)[0] == 1;
}

}  // namespace

Result<LauncherLock, LauncherLockRefusal> acquire_launcher_lock(const std::filesystem::path& lock_path,
                                                                       std::optional<LauncherLock> handed_over) {
  if (handed_over) return std::move(*handed_over);
  std::error_code ignored;
  std::filesystem::create_directories(lock_path.parent_path(), ignored);
  return platform::try_lock_file(lock_path);
}

std::uint32_t root_window_id(std::string_view root) {
  std::uint32_t hash = kFnvOffset;
  for (char16_t unit : utf8_to_utf16(root)) {
    hash = (hash ^ fold_unit(unit)) * kFnvPrime;
  }
  return hash | 1u;
}

std::vector<std::string> filter_pelora_links(const std::vector<std::string>& links) {
  std::vector<std::string> kept;
  for (const std::string& link : links) {
    if (link.size() < kMinPeloraLinkBytes || link.size() > kMaxPeloraLinkBytes) continue;
    if (!link.starts_with(kPeloraScheme)) continue;
    bool clean = true;
    for (unsigned char c : link) {
      if (c <= 0x20 || c == 0x7F) {
        clean = false;
        break;
      }
    }
    if (clean) kept.push_back(link);
  }
  return kept;
}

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

std::string utf8_to_utf16le(std::string_view text) {
  std::string out;
  for (char16_t unit : utf8_to_utf16(text)) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

void forward_to_running_launcher(const std::filesystem::path& root, const std::vector<std::string>& links,
                                 const ForwardTiming& timing) {
  const double deadline = seconds_since_start() + timing.search_seconds;
  const std::uint32_t root_id = root_window_id(root.string());
  const std::filesystem::path socket = root / kLauncherWindowSocket;

  while (!open_window(socket, root_id, deadline_in_ms(timing.answer_limit_ms))) {
    if (seconds_since_start() > deadline) {
      log_line("launcher: the running launcher shows no window");
      return;
    }
    sleep_ms(timing.search_pause_ms);
  }

  for (const std::string& link : links) {
    if (!send_link(socket, root_id, link, timing)) {
      log_line("launcher: the running launcher didn't take the pelora:// link");
    }
  }

  std::string flag;
  put_u32_le(flag, kActivateFlag);
  const auto deadline_activate = deadline_in_ms(timing.answer_limit_ms);
  if (auto window = open_window(socket, root_id, deadline_activate)) {
    // Not answered; a window that does not read it simply stays hidden.
    (void)window->write_all(encode_window_message(kActivateMessageTag, flag), deadline_activate);
  }

  log_line("launcher: another launcher owns " + root.string() + "; showed its window");
}

}  // namespace orbel
