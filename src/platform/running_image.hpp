#pragma once
// The running executable's own bytes.

#include <filesystem>
#include <optional>

#include "platform/fs.hpp"

namespace orbel::platform {

// A path that opens and stats the running executable's image, even when its
// file has since been renamed or replaced.
std::filesystem::path running_image_path();

// The device and inode of the file the running image was loaded from.
std::optional<FileIdentity> running_image_identity();

}  // namespace orbel::platform
