/*
 * Builds a tag from a process id and its start time, and later reads one back to tell whether that
 * process has ended. The start time keeps a reused id from passing for the old process. A tag that
 * doesn't parse counts as not ended.
 */
#include "platform/linux/launcher_child_tag.hpp"

#include <unistd.h>

#include <charconv>
#include <optional>

#include "platform/process_list.hpp"

namespace orbel::platform {
namespace {

constexpr char kSeparator = ':';

template <typename Number>
std::optional<Number> decimal(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use, so the end check rejects "12x"; overflow
  // arrives as an error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string launcher_child_tag(std::uint32_t pid, std::uint64_t start_time) {
  return std::to_string(pid) + kSeparator + std::to_string(start_time);
}

std::string this_launcher_child_tag() {
  const auto self = static_cast<std::uint32_t>(::getpid());
  // Without its start time the tag names no launcher, so no later launcher
  // takes this one's children for an ended one's.
  const auto process = read_process(self);
  // A bare id has no separator, so tagging_launcher_ended returns false for it.
  return process ? launcher_child_tag(self, process->start_time) : std::to_string(self);
}

bool tagging_launcher_ended(std::string_view tag) {
  const auto separator = tag.find(kSeparator);
  if (separator == std::string_view::npos) return false;
  const auto pid = decimal<std::uint32_t>(tag.substr(0, separator));
  const auto start_time = decimal<std::uint64_t>(tag.substr(separator + 1));
  if (!pid || *pid == 0 || !start_time) return false;
  const auto launcher = read_process(*pid);
  return !launcher || launcher->start_time != *start_time;
}

}  // namespace orbel::platform
