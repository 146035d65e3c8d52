/*
 * Settles which launcher owns an install root and passes a later start's request to the owner.
 * When acquire_launcher_lock refuses, forward_to_running_launcher can look for the owner's window
 * by root and root_window_id, then send the links and the request to show. It sends the links as
 * given; filter_pelora_links is a separate step, which on_focus_request applies on arrival.
 */
#include "core/single_instance.hpp"

#include <chrono>
#include <memory>
#include <system_error>

#include "core/log.hpp"
#include "core/time.hpp"
#include "platform/launcher_window.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"

namespace orbel {

namespace {

constexpr std::size_t kMinPeloraLinkBytes = 9;
constexpr std::size_t kMaxPeloraLinkBytes = 4096;
constexpr std::string_view kPeloraScheme = "pelora://";
constexpr std::uint32_t kFnvOffset = 2166136261u;
constexpr std::uint32_t kFnvPrime = 16777619u;

char16_t fold_unit(char16_t u) {
  // Surrogate halves stay as they are, so letters outside the basic plane keep their case and
  // still tell roots apart.
  if (u >= 0xD800 && u <= 0xDFFF) return u;
  if (u < 0xC0) return (u >= u'A' && u <= u'Z') ? static_cast<char16_t>(u + 0x20) : u;
  // In Latin-1 the capitals 0xC0 to 0xDE sit 0x20 below their small letters, so 0xC4 becomes 0xE4.
  // 0xD7 is the multiplication sign and has no case.
  if (u <= 0xFF) return (u <= 0xDE && u != 0xD7) ? static_cast<char16_t>(u + 0x20) : u;
  // Full lower-case mapping; a character that lowers to more than one unit
  // (such as U+0130) stays as it is.
  return platform::unicode_lower_unit(u);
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
  for (char16_t unit : platform::utf8_to_utf16(root)) {
    // Each 16-bit unit is mixed in whole, with the product wrapping at 32 bits. Hashing byte by
    // byte would give other ids.
    hash = (hash ^ fold_unit(unit)) * kFnvPrime;
  }
  // Setting the low bit rules out 0, at the price that neighbours such as 6 and 7 both give 7.
  return hash | 1u;
}

std::vector<std::string> filter_pelora_links(const std::vector<std::string>& links) {
  std::vector<std::string> kept;
  for (const std::string& link : links) {
    if (link.size() < kMinPeloraLinkBytes || link.size() > kMaxPeloraLinkBytes) continue;
    if (!link.starts_with(kPeloraScheme)) continue;
    bool clean = true;
    for (unsigned char c : link) {
      // Bytes above 0x7F pass, so links may hold unescaped UTF-8 text.
      if (c <= 0x20 || c == 0x7F) {
        clean = false;
        break;
      }
    }
    if (clean) kept.push_back(link);
  }
  return kept;
}

void forward_to_running_launcher(const std::filesystem::path& root, const std::vector<std::string>& links,
                                 const ForwardTiming& timing, const platform::ActivationContext& activation) {
  const double deadline = seconds_since_start() + timing.search_seconds;
  const platform::LauncherWindowTarget target{root, root_window_id(root.string())};
  const std::chrono::milliseconds answer_limit(timing.answer_limit_ms);

  std::unique_ptr<platform::LauncherWindow> window;
  // The deadline is tested only after a failed search, so there is at least one try even with a
  // search time of 0.
  while (!(window = platform::find_launcher_window(target, answer_limit))) {
    if (seconds_since_start() > deadline) {
      log_line("launcher: the running launcher shows no window");
      return;
    }
    sleep_ms(timing.search_pause_ms);
  }

  for (const std::string& link : links) {
    // A link that is not taken is logged and skipped; the remaining links and the request to show
    // still go out.
    if (!window->hand_link(link, answer_limit)) {
      log_line("launcher: the running launcher didn't take the pelora:// link");
    }
  }
  window->ask_to_show(activation, answer_limit);

  log_line("launcher: another launcher owns " + root.string() + "; showed its window");
}

}  // namespace orbel
