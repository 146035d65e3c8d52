#pragma once
// Where the current user's folders are, and folders only that user may use.

#include <filesystem>
#include <optional>

#include "base/error.hpp"

namespace orbel::platform {

// The home folder of the account this process runs as, from the user
// database (not from the environment); none when it has no entry.
std::optional<std::filesystem::path> account_home_dir();

// Creates one folder that only the current user may enter (mode 0700).
// A folder already at the path is not an error.
Result<void> create_private_dir(const std::filesystem::path& path);

// True when the entry itself (not following a link) belongs to the user this
// process runs as.
bool owned_by_current_user(const std::filesystem::path& path);

}  // namespace orbel::platform
