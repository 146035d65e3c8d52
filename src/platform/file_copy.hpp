#pragma once
// A durable copy of a whole file under a new name.

#include <filesystem>

#include "base/error.hpp"

namespace orbel::platform {

// Copies `from` (following links, so /proc/self/exe reads the running
// image) into a new file `to` made with `mode`, failing when `to` exists,
// and flushes it to disk before returning. A failed copy leaves `to` behind.
Result<void> copy_file_synced(const std::filesystem::path& from, const std::filesystem::path& to,
                              unsigned mode);

}  // namespace orbel::platform
