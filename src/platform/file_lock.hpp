#pragma once
// An exclusive lock on a whole file, held through one open descriptor. The
// lock belongs to this process alone: children never inherit it, and it ends
// when the holder is dropped or the process ends in any way.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "base/error.hpp"

namespace orbel::platform {

class FileLock {
 public:
  FileLock() = default;
  // Takes over a descriptor that already holds the lock (a hand-over between
  // launchers); -1 gives an empty lock.
  static FileLock adopt(std::intptr_t native_handle);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }
  std::intptr_t native_handle() const { return fd_; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  friend struct FileLockAccess;
  int fd_ = -1;
};

struct FileLockFailure {
  // True when another holder has the lock; false when the file could not be
  // opened or locked for another reason (then `error` carries the system error).
  bool held_by_other = false;
  Error error;
};

// Opens (creating) the file and takes the lock without waiting.
Result<FileLock, FileLockFailure> try_lock_file(const std::filesystem::path& path);
// The same lock on an existing folder.
Result<FileLock, FileLockFailure> try_lock_folder(const std::filesystem::path& path);

}  // namespace orbel::platform
