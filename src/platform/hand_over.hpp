#pragma once
// What one launcher hands to the next when a candidate takes over: the
// descriptor that holds launcher.lock, the pipe the candidate answers on,
// and the previous launcher's process to wait for.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "platform/handle.hpp"

namespace orbel::platform {

// True when `handle` is an open descriptor of the file at `path` (the same
// device and inode) and it is the one that holds the file's exclusive lock.
bool handle_holds_file_lock(std::intptr_t handle, const std::filesystem::path& path);

// Keeps an inherited descriptor from reaching this process's own children.
void make_handle_private(std::intptr_t handle);

// The write end of a hand-over pipe; closed when dropped.
class HandOverPipe {
 public:
  HandOverPipe() = default;
  explicit HandOverPipe(std::intptr_t handle)
      : fd_(handle < 0 || handle > INT32_MAX ? kNoHandle : static_cast<NativeHandle>(handle)) {}

  bool is_open() const { return fd_.valid(); }
  // All bytes or false. A reader that is gone fails the write; it never
  // raises a signal that ends this process.
  bool write_all(const void* bytes, std::size_t size) const;
  void close() { fd_.reset(); }

 private:
  OwnedHandle fd_;
};

// Waits for the process with this id to end. None when it cannot be watched
// (it has gone or never was); true once it ended; false at the limit.
// A limit of none waits without end.
std::optional<bool> wait_for_process_end(std::uint32_t pid, std::optional<std::chrono::milliseconds> limit);

}  // namespace orbel::platform
