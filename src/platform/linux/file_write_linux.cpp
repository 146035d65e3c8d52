#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_write.hpp"

namespace orbel::platform {
namespace {

Result<void> errno_failure(std::string_view what, const fs::path& path) {
  int err = errno;
  return std::unexpected(system_error(std::string(what) + " " + path.string(), err));
}

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int open_fresh(const fs::path& path, unsigned mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<void> write_all(int fd, const std::byte* p, std::size_t left, const fs::path& path) {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure("write", path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// fsync of every entry below the open folder `dir`, depth first.
int sync_children(int dir) {
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* stream = ::fdopendir(copy);
  if (!stream) {
    int err = errno;
    ::close(copy);
    return err;
  }
  int result = 0;
  while (dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    int flags = (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0) | O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    OwnedFd child(::openat(dir, entry->d_name, flags));
    if (child.get() < 0) {
      result = errno;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (int err = sync_children(child.get())) result = err;
    }
    if (::fsync(child.get()) != 0) result = errno;
  }
  ::closedir(stream);
  return result;
}

}  // namespace

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> NewFile::create(const fs::path& path, unsigned mode) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = open_fresh(path, mode);
  if (fd_ < 0) return errno_failure("create", path);
  return {};
}

Result<void> NewFile::write(std::span<const std::byte> bytes) {
  return write_all(fd_, bytes.data(), bytes.size(), "");
}

Result<void> NewFile::sync_and_close() {
  int fd = fd_;
  fd_ = -1;
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(system_error("fsync", err));
  }
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(system_error("close", errno));
  return {};
}

Result<void> copy_to_new_file(const fs::path& from, const fs::path& to) {
  OwnedFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return errno_failure("open", from);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return errno_failure("stat", from);
  if (S_ISDIR(st.st_mode)) return std::unexpected(system_error("read " + from.string(), EISDIR));
  OwnedFd out(open_fresh(to, 0644));
  if (out.get() < 0) return errno_failure("create", to);

  // The kernel copies without a trip through user space where it can.
  bool kernel_copy = true;
  for (;;) {
    if (kernel_copy) {
      ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return errno_failure("copy", from);
      }
      kernel_copy = false;
    }
    std::byte buffer[1 << 16];
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure("read", from);
    }
    if (auto w = write_all(out.get(), buffer, static_cast<std::size_t>(n), to); !w) return w;
  }
  if (::fsync(out.get()) != 0) return errno_failure("fsync", to);
  return {};
}

Result<void> sync_file(const fs::path& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno_failure("open", path);
  if (::fsync(fd.get()) != 0) return errno_failure("fsync", path);
  return {};
}

Result<void> sync_tree(const fs::path& dir) {
  OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno_failure("open", dir);
  if (int err = sync_children(fd.get())) return std::unexpected(system_error("fsync " + dir.string(), err));
  if (::fsync(fd.get()) != 0) return errno_failure("fsync", dir);
  return {};
}

Result<void> set_file_mode(const fs::path& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) return errno_failure("chmod", path);
  return {};
}

bool is_regular_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace orbel::platform
