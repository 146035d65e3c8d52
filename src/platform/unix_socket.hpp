#pragma once
// A client connection to a local stream socket named by a path in the file
// system. Every wait is bounded by a deadline, so a peer that hangs can only
// cost the caller the time it was prepared to give.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/handle.hpp"

namespace orbel::platform {

using SocketDeadline = std::chrono::steady_clock::time_point;

class UnixStream {
 public:
  UnixStream() = default;

  // Connects without waiting on a listener whose queue is full (that fails
  // at once). A path longer than a socket address holds is reached through
  // its folder.
  static Result<UnixStream> connect(const std::filesystem::path& path);

  bool is_open() const { return fd_.valid(); }

  Result<void> write_all(std::string_view bytes, SocketDeadline deadline);

  // Exactly `count` bytes, or fewer when the peer closed its end first.
  Result<std::string> read_exact(std::size_t count, SocketDeadline deadline);

  // Bytes up to and without the first "\n". Fails when the peer closes first
  // or sends more than `max_bytes` without a line end.
  Result<std::string> read_line(std::size_t max_bytes, SocketDeadline deadline);

 private:
  explicit UnixStream(OwnedHandle fd) : fd_(std::move(fd)) {}
  OwnedHandle fd_;
};

}  // namespace orbel::platform
