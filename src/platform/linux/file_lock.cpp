#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/eintr.hpp"

namespace orbel::platform {

struct FileLockAccess {
  static FileLock make(OwnedHandle handle) { return FileLock(std::move(handle)); }
};

namespace {

Result<FileLock, FileLockFailure> lock_opened(const std::filesystem::path& path, int flags, mode_t mode) {
  OwnedHandle fd(retry_on_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
  if (!fd) return std::unexpected(FileLockFailure{false, system_error(path.string(), errno)});
  // flock, not fcntl: an fcntl lock would vanish as soon as any other
  // descriptor of this file in the process is closed.
  if (retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    const int err = errno;
    return std::unexpected(FileLockFailure{err == EWOULDBLOCK, system_error(path.string(), err)});
  }
  return FileLockAccess::make(std::move(fd));
}

}  // namespace

Result<FileLock, FileLockFailure> try_lock_file(const std::filesystem::path& path) {
  return lock_opened(path, O_RDWR | O_CREAT, 0600);
}

Result<FileLock, FileLockFailure> try_lock_folder(const std::filesystem::path& path) {
  return lock_opened(path, O_RDONLY | O_DIRECTORY, 0);
}

}  // namespace orbel::platform
