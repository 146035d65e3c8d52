/*
 * Asks the system about the effective user's account and folders; each function stands alone and
 * reports failure through its return value.
 */
#include "platform/user_folders.hpp"

#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orbel::platform {

std::optional<std::filesystem::path> account_home_dir() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit, so the buffer doubles until it reaches 1 MiB: from 16384
    // bytes that is six more tries.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
  }
}

Result<void> create_private_dir(const std::filesystem::path& path) {
  if (mkdir(path.c_str(), 0700) == 0) return {};
  // Saved before stat can overwrite errno, so the error returned is the one mkdir gave.
  int err = errno;
  struct stat st {};
  if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(Error{system_error_text(err), err});
}

bool owned_by_current_user(const std::filesystem::path& path) {
  struct stat st {};
  // lstat judges a symbolic link itself, not its target.
  return lstat(path.c_str(), &st) == 0 && st.st_uid == geteuid();
}

}  // namespace orbel::platform
