#pragma once
// The engine's channel endpoint: a local stream socket that only the current
// user can reach, waits that a run-wide stop event ends at once, and the
// manual-reset events those waits use.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/handle.hpp"

namespace orbel::platform {

// The error text of every wait that the stop event ended; its kind is
// ErrorKind::kClosed.
inline constexpr std::string_view kChannelClosedText = "channel closed";

// A manual-reset event: clear at first, set once and then set for good.
// Every wait of this header can also end on one.
class WaitEvent {
 public:
  static Result<WaitEvent> create();

  void set() const;
  bool is_set() const;
  // Clears the event, for a waiter that waits on it again and again.
  void reset() const;

  NativeHandle native() const { return fd_.get(); }

 private:
  explicit WaitEvent(OwnedHandle fd) : fd_(std::move(fd)) {}
  OwnedHandle fd_;
};

// Waits without a time limit until one of the two events is set.
Result<void> wait_for_either(const WaitEvent& a, const WaitEvent& b);

// Where the run's socket goes.
struct EngineSocketPlace {
  // The preferred folder (the install root's run folder) and the socket's file name.
  std::filesystem::path folder;
  std::string name;
  // When folder/name does not fit a socket address, a private folder is made
  // under {runtime_folder}/orbel-{root_id}/ instead, or, when that does not
  // fit or cannot be made, {temp_folder}/orbel-{root_id}-XXXXXX.
  std::optional<std::filesystem::path> runtime_folder;
  std::filesystem::path temp_folder;
  std::string root_id;
};

// Removes the folders that listeners of the root `place.root_id` made in
// the fallback places and whose processes have ended (killed before their
// listener went away). A folder goes only when it is a real folder of this
// user, not a link, holding at least one entry and nothing but socket files
// whose names `left_by_ended` judges to be of a process that has ended; the
// run folder and the shared folder under the runtime folder stay.
void remove_left_socket_folders(const EngineSocketPlace& place,
                                const std::function<bool(std::string_view socket_name)>& left_by_ended);

// The system's temporary folder when TMPDIR names none.
inline constexpr std::string_view kSystemTempFolder = "/tmp";

// The longest socket path the system can bind.
inline constexpr std::size_t kMaxSocketPathBytes = 107;

class EngineSocketConnection;

// The run's listening socket. Its folder is private to this user (mode 0700,
// owned by us, no link), the socket itself 0600. The socket file and any
// folder made for it go away with the listener.
class EngineSocketListener {
 public:
  // Fails before any socket exists when the folder cannot be made private,
  // and when a live listener already serves the path. A stale socket file
  // left by an ended process is replaced.
  static Result<EngineSocketListener> create(const EngineSocketPlace& place);
  EngineSocketListener(EngineSocketListener&& other) noexcept;
  EngineSocketListener& operator=(EngineSocketListener&& other) noexcept;
  EngineSocketListener(const EngineSocketListener&) = delete;
  EngineSocketListener& operator=(const EngineSocketListener&) = delete;
  ~EngineSocketListener();

  const std::filesystem::path& path() const { return path_; }

  // Waits for the next client of this user; a peer of another user is
  // dropped unseen and the wait goes on. Fails with kChannelClosedText when
  // `stop` is set.
  Result<EngineSocketConnection> accept(const WaitEvent& stop) const;

 private:
  EngineSocketListener() = default;
  void release();
  OwnedHandle fd_;
  std::filesystem::path path_;
  std::filesystem::path made_folder_;  // removed at the end when we made it
};

// One accepted client. Closed when destroyed.
class EngineSocketConnection {
 public:
  EngineSocketConnection() = default;
  EngineSocketConnection(EngineSocketConnection&& other) noexcept;
  EngineSocketConnection& operator=(EngineSocketConnection&& other) noexcept;
  EngineSocketConnection(const EngineSocketConnection&) = delete;
  EngineSocketConnection& operator=(const EngineSocketConnection&) = delete;
  ~EngineSocketConnection();

  bool is_open() const { return fd_.valid(); }

  // The peer's process id as the system recorded it at connect; none when
  // unknown or 0.
  std::optional<std::uint32_t> peer_pid() const;

  // Some bytes into `buffer`; 0 at the end of the stream. Fails with
  // kChannelClosedText when `stop` is set.
  Result<std::size_t> read_some(std::span<char> buffer, const WaitEvent& stop) const;

  // Writes every byte, waiting at most `limit` in all for the peer to take
  // them. After a write that ran out of time, a write to a peer that still
  // takes nothing fails at once instead of waiting again. Returns how many
  // bytes went out along with a failure, so a caller can tell a cut message
  // from one never started.
  struct WriteFailure {
    Error error;
    std::size_t written = 0;
  };
  Result<void, WriteFailure> write_all(std::string_view bytes, const WaitEvent& stop,
                                              std::chrono::milliseconds limit) const;

  // Ends both directions: the peer sees the end of the stream, and our
  // pending and later reads and writes end.
  void shutdown_both() const;
  // Ends only our sending direction.
  void shutdown_send() const;

 private:
  friend class EngineSocketListener;
  explicit EngineSocketConnection(OwnedHandle fd) : fd_(std::move(fd)) {}
  OwnedHandle fd_;
  // Set when a write ran out of time: later writes fail at once until the
  // peer takes bytes again.
  mutable std::atomic<bool> stalled_{false};
};

}  // namespace orbel::platform
