#pragma once
// The system's name for an open file, pipe, socket, event or process, and
// the one type that owns such a name.

#include <utility>

namespace orbel::platform {

// A file descriptor here; a system handle on a platform that has them.
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;

// Closes `handle`; nothing to report, as no caller could act on a failure.
void close_native_handle(NativeHandle handle) noexcept;

// Owns one open handle and closes it when dropped.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(NativeHandle handle) noexcept : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  bool valid() const noexcept { return handle_ != kNoHandle; }
  explicit operator bool() const noexcept { return valid(); }
  NativeHandle get() const noexcept { return handle_; }

  // Gives the handle up without closing it.
  [[nodiscard]] NativeHandle release() noexcept { return std::exchange(handle_, kNoHandle); }

  // Closes the handle held (if any) and holds `handle` instead.
  void reset(NativeHandle handle = kNoHandle) noexcept {
    const NativeHandle old = std::exchange(handle_, handle);
    if (old != kNoHandle) close_native_handle(old);
  }

 private:
  NativeHandle handle_ = kNoHandle;
};

}  // namespace orbel::platform
