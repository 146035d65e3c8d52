/*
 * Copies one file's bytes into a newly created target and flushes them with fsync before reporting
 * success. Both descriptors close on every return path, and a failure after creation leaves the
 * target in place.
 */
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_copy.hpp"

namespace orbel::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// 16 MiB per call: a 40 MiB file can go as 16, 16 and 8, then a call returning 0 ends the loop.
constexpr std::size_t kChunk = 1 << 24;

}  // namespace

Result<void> copy_file_synced(const std::filesystem::path& from, const std::filesystem::path& to,
                              unsigned mode) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(system_error(from.string(), errno));
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (out.get() < 0) return std::unexpected(system_error(to.string(), errno));
  // The mode asked for, whatever the umask took away.
  if (::fchmod(out.get(), mode) != 0) return std::unexpected(system_error(to.string(), errno));
  for (;;) {
    // The null offset makes the kernel advance the input's own position, so each pass resumes
    // where the last stopped.
    ssize_t n = ::sendfile(out.get(), in.get(), nullptr, kChunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(to.string(), errno));
    }
  }
  if (::fsync(out.get()) != 0) return std::unexpected(system_error(to.string(), errno));
  return {};
}

}  // namespace orbel::platform
