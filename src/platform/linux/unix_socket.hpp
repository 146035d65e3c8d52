#pragma once
// Local stream sockets named by a path in the file system. Every wait of a
// client is bounded by a deadline, so a peer that hangs can only cost the
// caller the time it was prepared to give.

#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/handle.hpp"

namespace orbel::platform {

using SocketDeadline = std::chrono::steady_clock::time_point;

// The address of a socket path. A path longer than an address holds is
// reached through its folder's descriptor, which `folder` keeps open for as
// long as the address is used.
struct SocketAddress {
  sockaddr_un address{};
  OwnedHandle folder;
};
Result<SocketAddress> socket_address(const std::filesystem::path& path);

class UnixStream {
 public:
  UnixStream() = default;
  explicit UnixStream(OwnedHandle fd) : fd_(std::move(fd)) {}

  // Connects without waiting on a listener whose queue is full (that fails
  // at once).
  static Result<UnixStream> connect(const std::filesystem::path& path);

  bool is_open() const { return fd_.valid(); }
  NativeHandle native() const { return fd_.get(); }

  Result<void> write_all(std::string_view bytes, SocketDeadline deadline);

  // Exactly `count` bytes, or fewer when the peer closed its end first.
  Result<std::string> read_exact(std::size_t count, SocketDeadline deadline);

  // Bytes up to and without the first "\n"; whatever follows the line stays
  // for the next read. Fails when the peer closes first or sends more than
  // `max_bytes` without a line end.
  Result<std::string> read_line(std::size_t max_bytes, SocketDeadline deadline);

 private:
  OwnedHandle fd_;
};

}  // namespace orbel::platform
