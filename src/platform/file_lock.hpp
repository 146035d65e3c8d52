#pragma once
// An exclusive lock on a whole file, held through one open descriptor. The
// lock belongs to this process alone: children never inherit it, and it ends
// when the holder is dropped or the process ends in any way.

#include <filesystem>

#include "base/error.hpp"
#include "platform/handle.hpp"

namespace orbel::platform {

class FileLock {
 public:
  FileLock() = default;
  // Takes over a descriptor that already holds the lock (a hand-over between
  // launchers); kNoHandle gives an empty lock.
  static FileLock adopt(NativeHandle handle) { return FileLock(OwnedHandle(handle)); }

  bool held() const { return handle_.valid(); }
  NativeHandle native_handle() const { return handle_.get(); }

 private:
  explicit FileLock(OwnedHandle handle) : handle_(std::move(handle)) {}
  friend struct FileLockAccess;
  OwnedHandle handle_;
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
