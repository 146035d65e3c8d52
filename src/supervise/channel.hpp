#pragma once
// The engine channel of one run: the listening socket the engine connects
// to, one reader thread per connection turning its bytes into lines, the
// listener thread handing over later connections, and the writes back.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/engine_socket.hpp"
#include "supervise/status_file.hpp"

namespace orbel {

// ---------------------------------------------------------------------------
// Multi-producer queues between the channel's threads and the
// supervisor. A send fails once the receiver is gone; the receiver learns
// when every sender is gone.

template <class T>
class QueueState {
 public:
  std::mutex mutex;
  std::condition_variable ready;
  // Signalled when a value is taken or the receiver goes.
  std::condition_variable_any room;
  std::deque<T> items;
  std::size_t senders = 0;
  // Senders held back in send_bounded until there is room.
  std::size_t senders_waiting = 0;
  bool receiver_alive = true;
  // When given: set while values are queued, so the receiver can wait on it
  // together with other things.
  std::optional<platform::WaitEvent> has_values;

  void push_locked(T value) {
    items.push_back(std::move(value));
    if (has_values) has_values->set();
  }
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone; the value is then dropped.
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->push_locked(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

  // As send, but first waits while `limit` values are queued, so a fast
  // producer is held back. False also once `stop` is asked for; the value
  // is then dropped.
  bool send_bounded(T value, std::size_t limit, std::stop_token stop) const {
    if (!state_) return false;
    {
      std::unique_lock lock(state_->mutex);
      auto has_room = [&] { return !state_->receiver_alive || state_->items.size() < limit; };
      if (!has_room()) {
        ++state_->senders_waiting;
        state_->room.wait(lock, stop, has_room);
        --state_->senders_waiting;
      }
      if (!state_->receiver_alive || stop.stop_requested() || state_->items.size() >= limit) return false;
      state_->push_locked(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->ready.notify_all();
    state_.reset();
  }
  std::shared_ptr<QueueState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->items);
    state_->room.notify_all();
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  // From now on `event` is set while values are queued.
  void signal_values_with(platform::WaitEvent event) {
    std::lock_guard lock(state_->mutex);
    state_->has_values.emplace(std::move(event));
    if (!state_->items.empty()) state_->has_values->set();
  }
  // The event given to signal_values_with; none before.
  const platform::WaitEvent* values_event() {
    std::lock_guard lock(state_->mutex);
    return state_->has_values ? &*state_->has_values : nullptr;
  }

  // The next value, waiting up to `limit`; none when nothing came in time or
  // every sender is gone with nothing left.
  std::optional<T> receive_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, limit,
                           [&] { return !state_->items.empty() || state_->senders == 0; });
    return pop_locked();
  }

  bool senders_gone() {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->items.empty();
  }

  // Whether a sender is held back for want of room.
  bool sender_waits_for_room() {
    std::lock_guard lock(state_->mutex);
    return state_->senders_waiting > 0;
  }

 private:
  std::optional<T> pop_locked() {
    if (state_->items.empty()) return std::nullopt;
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    if (state_->items.empty() && state_->has_values) state_->has_values->reset();
    // All: readers wait for different room (a long line for an empty queue),
    // and the one woken must not be one that still cannot go on.
    state_->room.notify_all();
    return value;
  }
  std::shared_ptr<QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
  auto state = std::make_shared<QueueState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------
// Records

// Bytes read from a connection at a time.
inline constexpr std::size_t kPipeReadBufferBytes = 8192;
// A line longer than this closes its connection, so an engine that never
// ends its line cannot exhaust the launcher's memory.
inline constexpr std::size_t kMaxLineBytes = std::size_t{4} * 1024 * 1024;
// Lines of all connections queued for the supervisor at most; a reader
// waits for room, so an engine that writes faster than the supervisor
// reads is held back by its own writes.
inline constexpr std::size_t kMaxQueuedLines = 1024;
// A line longer than this waits until the queue is empty, so long lines
// never pile up: at most one of them and kMaxQueuedLines shorter ones wait.
inline constexpr std::size_t kLongLineBytes = 64 * 1024;
// Clients the first connection refuses before it gives up for the run.
inline constexpr int kFirstConnectionTries = 17;
// A write to the engine waits no longer than this, so a hung engine can
// never block its supervisor.
inline constexpr std::chrono::milliseconds kPipeWriteTimeout{2000};

inline constexpr std::string_view kNotConnectedText = "Pelora's host hasn't connected";

// One per run; shared by the spawn's child record, the listener, every
// connection and its reader. The socket goes away with the last holder.
struct PipeShared {
  PipeShared(platform::EngineSocketListener socket, platform::WaitEvent stop_event,
             platform::WaitEvent connected_event, ProcessTest in_job_test)
      : listener(std::move(socket)),
        pipe_name(listener.path().string()),
        stop(std::move(stop_event)),
        connected(std::move(connected_event)),
        in_job(std::move(in_job_test)) {}

  platform::EngineSocketListener listener;
  // The full socket path; the engine finds it in PELORA_LAUNCHER_PIPE.
  std::string pipe_name;
  // Set once at the run's end: ends the listener, every pending wait and
  // every reader.
  platform::WaitEvent stop;
  // Asked for together with `stop`: ends a reader's wait for queue room.
  std::stop_source stop_waits;
  // Set once the first connection has accepted its client.
  platform::WaitEvent connected;
  // Whether a process is in the engine's job; empty when there is no job.
  ProcessTest in_job;
  // The engine's main process id, 0 until the spawn knows it.
  std::atomic<std::uint32_t> engine_pid{0};
};

using PipeSharedRef = std::shared_ptr<PipeShared>;

// One connection to the engine, shared by the supervisor's registry (which
// writes) and its reader. The first connection of a run starts unconnected
// and accepts its client on its first read.
struct PipeConnection {
  explicit PipeConnection(PipeSharedRef owner) : shared(std::move(owner)) {}
  PipeConnection(PipeSharedRef owner, platform::EngineSocketConnection accepted)
      : shared(std::move(owner)), socket(std::move(accepted)), connected(true) {}

  PipeSharedRef shared;
  // Set before `connected` becomes true and never changed afterwards.
  platform::EngineSocketConnection socket;
  // Guards the first connection's deferred accept.
  std::mutex mutex;
  std::atomic<bool> connected{false};
};

using PipeConnectionRef = std::shared_ptr<PipeConnection>;

struct ChannelEvent {
  enum Kind : std::uint8_t { kLine, kClosed } kind = kLine;
  std::uint64_t connection = 0;
  std::string text;  // the line without its terminator (kLine only)
};

using LineSender = Sender<ChannelEvent>;
using LineReceiver = Receiver<ChannelEvent>;
using AcceptSender = Sender<PipeConnectionRef>;
using AcceptReceiver = Receiver<PipeConnectionRef>;

// The supervisor's connections by id, and the one written to by default.
struct ConnectionRegistry {
  std::unordered_map<std::uint64_t, PipeConnectionRef> connections;
  std::optional<std::uint64_t> latest;
};

// The threads of one run's channel: its listener and a reader per
// connection. They end at the channel's stop; stop_and_join (also run when
// the owner goes) stops each channel they serve and waits for them all.
class ChannelThreads {
 public:
  ChannelThreads() = default;
  ~ChannelThreads() { stop_and_join(); }
  ChannelThreads(const ChannelThreads&) = delete;
  ChannelThreads& operator=(const ChannelThreads&) = delete;

  // Runs `body` on a thread of its own, which serves `shared`; a thread
  // that cannot start ends the process.
  void start(const PipeSharedRef& shared, std::function<void()> body);
  void stop_and_join();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<PipeShared>> channels_;
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------
// Setting up a run's channel (the spawn does this before the engine starts)

// "pelora-launcher-{launcher pid}-{generation}"
std::string pipe_file_name(std::uint32_t launcher_pid, std::uint64_t generation);

// Where a run's socket goes: the root's run folder, or, when that path is
// too long for a socket, a private folder under $XDG_RUNTIME_DIR, else one
// made fresh in $TMPDIR (or /tmp). The path
// the engine is told (PELORA_LAUNCHER_PIPE) is the created `pipe_name`.
platform::EngineSocketPlace pipe_place(const std::filesystem::path& run_folder, std::uint32_t launcher_pid,
                                       std::uint64_t generation, std::uint32_t root_id);

// Removes the fallback folders of this root's runs (`root_id` as in
// pipe_place) whose launchers have ended: those a launcher killed during a
// run left, its socket still inside. A folder of a launcher that runs stays.
void sweep_pipe_folders(std::uint32_t root_id);

// Makes the private socket, its events and the record. `in_job` may be
// empty. Fails before any socket exists when the folder cannot be made
// private or the path is taken by a live listener.
Result<PipeSharedRef> create_pipe_shared(const platform::EngineSocketPlace& place,
                                         ProcessTest in_job);

// The run's first connection: not connected until its reader's first read.
PipeConnectionRef first_pipe_connection(const PipeSharedRef& shared);

// Starts `pipe_listener` on a thread of `threads`.
void start_pipe_listener(ChannelThreads& threads, AcceptSender accepted, PipeSharedRef shared);

// ---------------------------------------------------------------------------
// Threads

// Once the first connection has its client, accepts every later client and
// sends it, connected, into `accepted`. Ends at the stop event, when the
// receiver is gone, or on an accept error.
void pipe_listener(AcceptSender accepted, PipeSharedRef shared);

// Reads the connection line by line into `lines` until the end of its
// stream, a read error, a line that is not UTF-8 or longer than
// kMaxLineBytes; then sends closed(id).
void pipe_connection_reader(LineSender lines, PipeConnectionRef connection, std::uint64_t id);

// Registers the connection under the next id (latest from now on) and starts
// its reader on a thread of `threads`; returns the id.
std::uint64_t spawn_connection_reader(ChannelThreads& threads, LineSender lines, PipeConnectionRef connection,
                                      ConnectionRegistry& registry, std::uint64_t& next_id);

// ---------------------------------------------------------------------------
// Primitives

// The client's process id; none when not connected or unknown.
std::optional<std::uint32_t> pipe_client_pid(const PipeConnection& connection);

// Some bytes into `buffer`; 0 is the end of the stream (also at the stop
// event). The first connection accepts its client here first.
Result<std::size_t> read_pipe(PipeConnection& connection, std::span<char> buffer);

// Writes all of `bytes`. Fails when the connection has no client yet, at the
// stop event ("channel closed"), and when the engine has not taken the bytes
// within `timeout`. A message cut by the time limit ends the sending
// direction, so nothing later is joined to the cut line.
Result<void> write_pipe(const PipeConnection& connection, std::string_view bytes,
                        std::chrono::milliseconds timeout = kPipeWriteTimeout);

// Ends the connection in both directions; the socket closes when its last
// holder lets go.
void disconnect_pipe(const PipeConnection& connection);

// Takes the holder out (a second call finds nothing), sets the stop event and
// releases the holder.
void stop_channel(PipeSharedRef& holder);

// The acceptance rule: the process id is known and is the engine's or in
// the engine's job.
bool is_engine_client(const PipeShared& shared, std::optional<std::uint32_t> pid);

// "pid {}" or "whose process can't be told"
std::string client_description(std::optional<std::uint32_t> pid);

// Checks a connection taken from the accept channel with `is_in_group`. A
// refused one is logged, disconnected, and false is returned; the caller
// then releases it without an id.
bool admit_connection(const PipeConnection& connection, const ProcessTest& is_in_group);

// "channel: Pelora's host connected{ again} (pid {}, connection {})", where
// `reconnections` counts the handed-over connections accepted so far, this
// one included.
void log_host_connected(std::uint64_t reconnections, std::uint32_t pid, std::uint64_t id);

}  // namespace orbel
