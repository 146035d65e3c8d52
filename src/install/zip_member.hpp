#pragma once
// One named entry of a ZIP archive put at a destination path, never leaving a
// half-written file under the destination's name.

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace orbel {

// The mode of an extracted executable.
inline constexpr unsigned kExecutableMode = 0755;

// Writes the entry stored under exactly `entry` (byte for byte) to
// "{destination}.partial" with `mode`, flushes it and renames it over the
// destination. The destination's folder must exist. An entry whose data runs
// past its declared size is refused as soon as it does, and its partial file
// removed; any other failed copy leaves the partial file. Nothing is logged.
Result<void> extract_zip_member(const std::filesystem::path& archive, std::string_view entry,
                                const std::filesystem::path& destination, unsigned mode = kExecutableMode);

}  // namespace orbel
