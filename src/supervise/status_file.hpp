#pragma once
// The status file the engine writes in the root's run folder, so the launcher
// can judge its progress while the channel is silent.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/time.hpp"

namespace orbel {

// Whether a process id belongs to the engine's process group (its job).
using ProcessTest = std::function<bool(std::uint32_t pid)>;

struct EngineStatus {
  std::string phase;  // empty when the file names none
  std::uint32_t pid = 0;
  bool turn_running = false;
};

// A time in the status file counts for this long after it was written.
inline constexpr std::int64_t kStatusFreshMs = 30'000;

// "start-{run id}-{generation}.json" in the run folder.
std::filesystem::path status_file_path(const std::filesystem::path& run_folder,
                                       std::string_view run_id, std::uint64_t generation);

// The file's status, or none when it is missing, unreadable, not a JSON
// object, written for another generation, or names a process outside the
// engine's group.
std::optional<EngineStatus> read_status_file(const std::filesystem::path& path,
                                             std::uint64_t generation,
                                             const ProcessTest& is_in_group,
                                             std::uint64_t now_ms = unix_time_ms());

// Whether the time text under `key` of `object` is less than 30 seconds old
// at `now_ms`; a time ahead of the clock is fresh.
bool is_fresh_time(const Json& object, std::string_view key, std::uint64_t now_ms = unix_time_ms());

// The signed decimal number in the `width` bytes of `text` at `pos`; none
// when they do not lie on character boundaries or hold anything but an
// optional sign and digits.
std::optional<std::int64_t> parse_time_field(std::string_view text, std::size_t pos,
                                             std::size_t width);

}  // namespace orbel
