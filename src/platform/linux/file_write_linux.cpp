#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/eintr.hpp"
#include "platform/file_write.hpp"
#include "platform/fs.hpp"
#include "platform/linux/descriptor_io.hpp"

namespace orbel::platform {
namespace {

Result<void> errno_failure(std::string_view what, const fs::path& path) {
  int err = errno;
  return std::unexpected(system_error(std::string(what) + " " + path.string(), err));
}

// "{path}: {system error}": the copy's errors name the one of its two files
// that failed.
Result<void> file_failure(const fs::path& path) {
  int err = errno;
  return std::unexpected(Error(path.string() + ": " + system_error_text(err), err));
}

// The names given here are the launcher's own temporaries, so whatever
// stands at one goes first; a folder there (EISDIR from Linux, EPERM in
// POSIX's words) goes with its whole tree.
int open_fresh(const fs::path& path, unsigned mode) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == EISDIR || errno == EPERM) {
      remove_tree(path);
    } else if (errno != ENOENT) {
      return -1;
    }
  }
  return retry_on_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); });
}

Result<void> write_all(int fd, const std::byte* p, std::size_t size, const fs::path& path) {
  if (int err = write_fully(fd, p, size)) {
    errno = err;
    return errno_failure("write", path);
  }
  return {};
}

// fsync of every entry below the open folder `dir`, depth first.
int sync_children(int dir) {
  OwnedHandle copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!copy) return errno;
  DIR* stream = ::fdopendir(copy.get());
  if (!stream) return errno;
  (void)copy.release();  // the stream owns it now
  int result = 0;
  while (dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    int flags = (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0) | O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    OwnedHandle child(::openat(dir, entry->d_name, flags));
    if (!child) {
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

Result<void> NewFile::create(const fs::path& path, unsigned mode) {
  path_ = path;
  fd_.reset(open_fresh(path, mode));
  if (!fd_) return errno_failure("create", path);
  return {};
}

Result<void> NewFile::write(std::span<const std::byte> bytes) {
  return write_all(fd_.get(), bytes.data(), bytes.size(), path_);
}

Result<void> NewFile::sync_and_close() {
  OwnedHandle fd = std::move(fd_);
  if (::fsync(fd.get()) != 0) return errno_failure("fsync", path_);
  // EINTR from close still closed the descriptor.
  if (::close(fd.release()) != 0 && errno != EINTR) return errno_failure("close", path_);
  return {};
}

Result<void> copy_to_new_file(const fs::path& from, const fs::path& to, std::uint64_t size_limit) {
  OwnedHandle in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return file_failure(from);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return file_failure(from);
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return file_failure(from);
  }
  OwnedHandle out(open_fresh(to, 0644));
  if (!out) return file_failure(to);

  // The kernel copies without a trip through user space where it can. With
  // a limit, no step asks for more than one byte past it.
  constexpr std::uint64_t kKernelStep = 1 << 30;
  std::uint64_t copied = 0;
  auto step = [&](std::uint64_t most) {
    return size_limit == 0 ? most : std::min(most, size_limit - std::min(copied, size_limit) + 1);
  };
  bool kernel_copy = true;
  for (;;) {
    if (size_limit > 0 && copied > size_limit) {
      errno = EFBIG;
      return file_failure(from);
    }
    if (kernel_copy) {
      const ssize_t n = retry_on_eintr(
          [&] { return ::copy_file_range(in.get(), nullptr, out.get(), nullptr, step(kKernelStep), 0); });
      if (n > 0) {
        copied += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) break;
      // Whatever the reason, the plain reads and writes below go on from
      // here and tell which of the two files failed.
      kernel_copy = false;
    }
    std::byte buffer[1 << 16];
    const ssize_t n = retry_on_eintr([&] { return ::read(in.get(), buffer, step(sizeof buffer)); });
    if (n == 0) break;
    if (n < 0) return file_failure(from);
    copied += static_cast<std::uint64_t>(n);
    if (int err = write_fully(out.get(), buffer, static_cast<std::size_t>(n))) {
      errno = err;
      return file_failure(to);
    }
  }
  if (::fsync(out.get()) != 0) return file_failure(to);
  return {};
}

Result<void> sync_file(const fs::path& path) {
  OwnedHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno_failure("open", path);
  if (::fsync(fd.get()) != 0) return errno_failure("fsync", path);
  return {};
}

Result<void> sync_tree(const fs::path& dir) {
  OwnedHandle fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno_failure("open", dir);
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
