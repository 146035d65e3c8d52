/*
 * Reaches the running executable through /proc/self/exe, which keeps leading to the same file
 * after its path is renamed or replaced.
 */
#include <sys/stat.h>

#include "platform/running_image.hpp"

namespace orbel::platform {

std::filesystem::path running_image_path() { return "/proc/self/exe"; }

std::optional<FileIdentity> running_image_identity() {
  struct stat st;
  if (::stat("/proc/self/exe", &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace orbel::platform
