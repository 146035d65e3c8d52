/*
 * Carries one run's traffic with the engine through a listening socket, an accepting thread and
 * one reader thread per connection, which cuts bytes into queued lines. PipeShared ties them
 * together: its stop event ends socket waits, and its stop source ends waits for queue room. After
 * create_pipe_shared, the first connection accepts its client inside its reader's first read_pipe,
 * and only then does pipe_listener start accepting. Later connections go through the accept queue
 * to admit_connection, and spawn_connection_reader gives them an id and a reader.
 */
#include "supervise/channel.hpp"

#include <vector>

#include "base/utf8.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

namespace orbel {

namespace {

// Both are needed: the event wakes accepts, reads and writes, but a reader held back in
// send_bounded watches only the stop token.
void stop_shared(PipeShared& shared) {
  shared.stop.set();
  shared.stop_waits.request_stop();
}

bool is_closed_error(const Error& error) { return error.is(ErrorKind::kClosed); }

void log_first_refusal(std::optional<std::uint32_t> pid) {
  log_line("channel: refused a client " + client_description(pid) + " that isn't part of this start");
}

// The first connection takes its client here, on its first read: a client
// outside the engine's job is dropped and the next one awaited, a limited
// number of times, so a stray process cannot keep the engine out for good.
// Returns whether the connection now has its client.
bool connect_first_client(PipeConnection& connection) {
  PipeShared& shared = *connection.shared;
  if (shared.stop.is_set()) return false;
  // When the tries run out, `connected` stays unset, so pipe_listener accepts nobody and waits for
  // the stop.
  for (int attempt = 1; attempt <= kFirstConnectionTries; ++attempt) {
    auto client = shared.listener.accept(shared.stop);
    if (!client) return false;
    const auto pid = client->peer_pid();
    if (is_engine_client(shared, pid)) {
      // The socket must be in place before the release store, because write_pipe and
      // pipe_client_pid use it after an acquire load without taking the mutex. The event comes
      // last and lets pipe_listener start.
      connection.socket = std::move(*client);
      connection.connected.store(true, std::memory_order_release);
      shared.connected.set();
      return true;
    }
    log_first_refusal(pid);
    client->shutdown_both();
    if (shared.stop.is_set()) return false;
  }
  return false;
}

}  // namespace

constexpr std::string_view kPipeFilePrefix = "pelora-launcher-";

std::string pipe_file_name(std::uint32_t launcher_pid, std::uint64_t generation) {
  return std::string(kPipeFilePrefix) + std::to_string(launcher_pid) + "-" + std::to_string(generation);
}

void sweep_pipe_folders(std::uint32_t root_id) {
  const std::uint32_t self = platform::current_pid();
  // For "pelora-launcher-4312-7" the parsed pid is 4312. This launcher's own folders, names
  // without a readable pid, and pids now used by another live process are all kept.
  platform::remove_left_socket_folders(pipe_place({}, self, 0, root_id), [self](std::string_view name) {
    if (!name.starts_with(kPipeFilePrefix)) return false;
    name.remove_prefix(kPipeFilePrefix.size());
    const auto launcher = parse_u32(name.substr(0, name.find('-')));
    return launcher && *launcher != self && !platform::is_process_alive(*launcher);
  });
}

platform::EngineSocketPlace pipe_place(const std::filesystem::path& run_folder, std::uint32_t launcher_pid,
                                       std::uint64_t generation, std::uint32_t root_id) {
  platform::EngineSocketPlace place;
  place.folder = run_folder;
  place.name = pipe_file_name(launcher_pid, generation);
  if (auto runtime = platform::get_env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    place.runtime_folder = std::filesystem::path(*runtime);
  }
  place.temp_folder = platform::kSystemTempFolder;
  // An empty TMPDIR is not absolute either, so it also leaves the system folder in place.
  if (auto temp = platform::get_env("TMPDIR"); temp && std::filesystem::path(*temp).is_absolute()) {
    place.temp_folder = *temp;
  }
  place.root_id = std::to_string(root_id);
  return place;
}

Result<PipeSharedRef> create_pipe_shared(const platform::EngineSocketPlace& place, ProcessTest in_job) {
  auto stop = platform::WaitEvent::create();
  if (!stop) return std::unexpected(stop.error());
  auto connected = platform::WaitEvent::create();
  if (!connected) return std::unexpected(connected.error());
  // Created last, so a failure to make either event leaves no socket behind.
  auto listener = platform::EngineSocketListener::create(place);
  if (!listener) return std::unexpected(listener.error());
  return std::make_shared<PipeShared>(std::move(*listener), std::move(*stop), std::move(*connected),
                                      std::move(in_job));
}

PipeConnectionRef first_pipe_connection(const PipeSharedRef& shared) {
  return std::make_shared<PipeConnection>(shared);
}

void ChannelThreads::start(const PipeSharedRef& shared, std::function<void()> body) {
  // Held across both lists, so stop_and_join cannot take a thread without its channel and then
  // join one it never told to stop.
  std::lock_guard lock(mutex_);
  try {
    threads_.emplace_back(std::move(body));
  } catch (...) {
    fail_fast("channel: could not start a thread");
  }
  channels_.push_back(shared);
}

void ChannelThreads::stop_and_join() {
  std::vector<std::weak_ptr<PipeShared>> channels;
  std::vector<std::thread> threads;
  {
    // Swapping empties the members, so a second call, such as the destructor's, has nothing left
    // to join, and the joins run without the mutex.
    std::lock_guard lock(mutex_);
    channels.swap(channels_);
    threads.swap(threads_);
  }
  // A thread that still runs holds its channel, so each live one is stopped.
  for (const auto& weak : channels) {
    if (auto shared = weak.lock()) stop_shared(*shared);
  }
  for (auto& thread : threads) thread.join();
}

void start_pipe_listener(ChannelThreads& threads, AcceptSender accepted, PipeSharedRef shared) {
  threads.start(shared, [accepted = std::move(accepted), shared]() mutable {
    pipe_listener(std::move(accepted), std::move(shared));
  });
}

bool is_engine_client(const PipeShared& shared, std::optional<std::uint32_t> pid) {
  if (!pid) return false;
  const std::uint32_t engine = shared.engine_pid.load();
  // 0 means the spawn has not stored the engine's pid yet, so it must not match. Until then only
  // the job test can accept a client.
  if (engine != 0 && *pid == engine) return true;
  return shared.in_job && shared.in_job(*pid);
}

std::string client_description(std::optional<std::uint32_t> pid) {
  if (!pid) return "whose process can't be told";
  return "pid " + std::to_string(*pid);
}

void pipe_listener(AcceptSender accepted, PipeSharedRef shared) {
  // No later connection is taken before the first one has its client.
  if (!platform::wait_for_either(shared->connected, shared->stop) || shared->stop.is_set()) return;
  for (;;) {
    auto client = shared->listener.accept(shared->stop);
    if (!client) {
      if (!is_closed_error(client.error())) {
        log_line("channel: could not make another pipe instance: " + client.error().text);
      }
      return;
    }
    if (shared->stop.is_set()) return;
    // The client's membership is not checked here; that is left to admit_connection on the
    // receiving side.
    auto connection = std::make_shared<PipeConnection>(shared, std::move(*client));
    if (!accepted.send(std::move(connection))) return;
  }
}

std::optional<std::uint32_t> pipe_client_pid(const PipeConnection& connection) {
  if (!connection.connected.load(std::memory_order_acquire)) return std::nullopt;
  return connection.socket.peer_pid();
}

Result<std::size_t> read_pipe(PipeConnection& connection, std::span<char> buffer) {
  if (!connection.connected.load(std::memory_order_acquire)) {
    // The mutex stays held while the accept waits, so writers don't take it: they see `connected`
    // false and fail at once. The second check covers a reader that waited here while another one
    // connected.
    std::lock_guard lock(connection.mutex);
    if (!connection.connected.load(std::memory_order_acquire) && !connect_first_client(connection)) {
      return std::size_t{0};
    }
  }
  auto n = connection.socket.read_some(buffer, connection.shared->stop);
  if (!n && is_closed_error(n.error())) return std::size_t{0};
  return n;
}

Result<void> write_pipe(const PipeConnection& connection, std::string_view bytes,
                        std::chrono::milliseconds timeout) {
  if (bytes.empty()) return {};
  if (!connection.connected.load(std::memory_order_acquire)) return fail(std::string(kNotConnectedText));
  auto written = connection.socket.write_all(bytes, connection.shared->stop, timeout);
  if (written) return {};
  // A cut message would have the next one joined to it; the engine gets
  // the end of its input instead.
  if (written.error().written > 0) connection.socket.shutdown_send();
  return std::unexpected(written.error().error);
}

void disconnect_pipe(const PipeConnection& connection) {
  // A first connection still waiting for its client is not touched here; stop_channel ends that
  // wait.
  if (connection.connected.load(std::memory_order_acquire)) connection.socket.shutdown_both();
}

void stop_channel(PipeSharedRef& holder) {
  // Keeps the record alive while it is being stopped, even if the holder was its last reference.
  PipeSharedRef taken = std::move(holder);
  holder.reset();
  if (taken) stop_shared(*taken);
}

void pipe_connection_reader(LineSender lines, PipeConnectionRef connection, std::uint64_t id) {
  std::vector<char> buffer(kPipeReadBufferBytes);
  std::string pending;      // bytes read and not yet handed on
  // Saves searching old bytes again: with full 8192-byte reads, the third search of a 20000-byte
  // line starts at 16384.
  std::size_t scanned = 0;  // bytes of `pending` known to hold no "\n"
  bool at_end = false;

  enum class Sent { kOk, kRefused, kNobodyListens };
  auto deliver = [&](std::string line) {
    // UTF-8 is checked on whole lines, so a character split between two reads is not refused. The
    // size still includes a trailing "\r".
    if (line.size() > kMaxLineBytes || !is_valid_utf8(line)) return Sent::kRefused;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto stop = connection->shared->stop_waits.get_token();
    // A line of 65537 bytes gets limit 1 and waits for an empty queue; one of 65536 bytes only
    // waits while 1024 values are queued.
    const std::size_t limit = line.size() > kLongLineBytes ? 1 : kMaxQueuedLines;
    if (lines.send_bounded(ChannelEvent{ChannelEvent::kLine, id, std::move(line)}, limit, stop))
      return Sent::kOk;
    // Stopped while waiting for room: the connection ends as at the stop.
    return stop.stop_requested() ? Sent::kRefused : Sent::kNobodyListens;
  };

  for (;;) {
    Sent sent = Sent::kOk;
    const std::size_t newline = pending.find('\n', scanned);
    if (newline != std::string::npos) {
      if (newline > kMaxLineBytes) break;
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      // The rest has not been searched yet, and one read may bring several lines.
      scanned = 0;
      sent = deliver(std::move(line));
    } else {
      scanned = pending.size();
      // After a final unterminated line, `at_end` ends the loop on the next pass instead of
      // reading again.
      if (pending.size() > kMaxLineBytes || at_end) break;
      auto n = read_pipe(*connection, buffer);
      if (n && *n > 0) {
        pending.append(buffer.data(), *n);
        continue;
      }
      if (pending.empty()) break;
      // The stream ended in the middle of a line: that line still counts.
      at_end = true;
      sent = deliver(std::move(pending));
      // A moved-from string has unspecified content, and the next pass searches it.
      pending.clear();
    }
    if (sent == Sent::kRefused) break;
    if (sent == Sent::kNobodyListens) return;
  }
  // Sent without a limit, so the closing notice is queued even when the queue is full or a stop
  // was asked for; send_bounded would drop it then.
  lines.send(ChannelEvent{ChannelEvent::kClosed, id, {}});
}

std::uint64_t spawn_connection_reader(ChannelThreads& threads, LineSender lines, PipeConnectionRef connection,
                                      ConnectionRegistry& registry, std::uint64_t& next_id) {
  const std::uint64_t id = next_id++;
  // Registered before the reader starts, so its first event already finds the id. The registry and
  // `next_id` have no lock here, so calls must not overlap.
  registry.connections.insert_or_assign(id, connection);
  registry.latest = id;
  // Copied first, because the lambda below moves `connection` away.
  const PipeSharedRef shared = connection->shared;
  threads.start(shared, [lines = std::move(lines), connection = std::move(connection), id]() mutable {
    pipe_connection_reader(std::move(lines), std::move(connection), id);
  });
  return id;
}

// Applies the rule of is_engine_client, but with the caller's group test in place of the channel's
// `in_job`.
bool admit_connection(const PipeConnection& connection, const ProcessTest& is_in_group) {
  const auto pid = pipe_client_pid(connection);
  const std::uint32_t engine = connection.shared->engine_pid.load();
  if (pid && ((engine != 0 && *pid == engine) || (is_in_group && is_in_group(*pid)))) return true;
  if (pid) {
    log_line("channel: refused a connection from pid " + std::to_string(*pid) + ", which isn't part of this start");
  } else {
    log_first_refusal(pid);
  }
  disconnect_pipe(connection);
  return false;
}

void log_host_connected(std::uint64_t reconnections, std::uint32_t pid, std::uint64_t id) {
  // A count of 1 leaves out " again"; counts 2, pid 4312 and id 3 give "connected again (pid 4312,
  // connection 3)".
  log_line(std::string("channel: Pelora's host connected") + (reconnections >= 2 ? " again" : "") + " (pid " +
           std::to_string(pid) + ", connection " + std::to_string(id) + ")");
}

}  // namespace orbel
