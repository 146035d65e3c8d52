#include "platform/file_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace orbel::platform {

struct FileLockAccess {
  static FileLock make(int fd) { return FileLock(fd); }
};

FileLock FileLock::adopt(std::intptr_t native_handle) {
  return FileLock(native_handle < 0 ? -1 : static_cast<int>(native_handle));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

Result<FileLock, FileLockFailure> lock_opened(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(FileLockFailure{false, system_error(path.string(), err)});
  }
  // flock, not fcntl: an fcntl lock would vanish as soon as any other
  // descriptor of this file in the process is closed.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(FileLockFailure{err == EWOULDBLOCK, system_error(path.string(), err)});
  }
  return FileLockAccess::make(fd);
}

}  // namespace

Result<FileLock, FileLockFailure> try_lock_file(const std::filesystem::path& path) {
  return lock_opened(path, O_RDWR | O_CREAT, 0600);
}

Result<FileLock, FileLockFailure> try_lock_folder(const std::filesystem::path& path) {
  return lock_opened(path, O_RDONLY | O_DIRECTORY, 0);
}

}  // namespace orbel::platform
