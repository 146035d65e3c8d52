/*
 * Reads the X server time out of a startup id, builds this program's own ids in the same form, and
 * cuts the message ending a startup notification into fixed-size chunks. Ids made by
 * own_startup_id() can be read back by startup_id_time() if their time isn't zero.
 */
#include "platform/linux/startup_notification.hpp"

#include <string>

namespace orbel::platform {
namespace {

constexpr std::string_view kTimeMark = "_TIME";
constexpr std::uint64_t kMaxServerTime = 0xFFFFFFFF;

}  // namespace

std::optional<std::uint32_t> startup_id_time(std::string_view id) {
  // The last mark counts, since the text before it may hold "_TIME" as well.
  const std::size_t mark = id.rfind(kTimeMark);
  if (mark == std::string_view::npos) return std::nullopt;
  const std::string_view digits = id.substr(mark + kTimeMark.size());
  if (digits.empty()) return std::nullopt;
  std::uint64_t time = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    time = time * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked at each digit, so the 64-bit value can't overflow however many digits follow.
    if (time > kMaxServerTime) return std::nullopt;
  }
  // Zero is the protocol's "current time", which would name no moment.
  if (time == 0) return std::nullopt;
  return static_cast<std::uint32_t>(time);
}

std::string own_startup_id(std::uint32_t pid, std::uint64_t generation, std::uint32_t time) {
  return "orbel-" + std::to_string(pid) + "-" + std::to_string(generation) + std::string(kTimeMark) +
         std::to_string(time);
}

std::vector<StartupInfoChunk> startup_remove_chunks(std::string_view id) {
  std::string message = "remove: ID=";
  message.append(id);
  message.push_back('\0');
  std::vector<StartupInfoChunk> chunks;
  // The prefix takes 11 bytes, so a 9-character id makes 21 with the NUL: two chunks, the second
  // all NULs.
  for (std::size_t at = 0; at < message.size(); at += kStartupInfoChunkBytes) {
    StartupInfoChunk chunk{};
    message.copy(chunk.data(), kStartupInfoChunkBytes, at);
    chunks.push_back(chunk);
  }
  return chunks;
}

}  // namespace orbel::platform
