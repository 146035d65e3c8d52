#include "supervise/channel.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "support/files.hpp"
#include "support/process_guard.hpp"
#include "support/temp_folder.hpp"
#include "test_client.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;
using testing::count_of;
using testing::kHangGuardMs;
using testing::TempFolder;
using testing::TestClient;

constexpr std::chrono::milliseconds kHangGuard{kHangGuardMs};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_log(temp.path() / "launcher.log", false);
    run_folder = temp.path() / "run";
  }

  void TearDown() override {
    // Ends the run and waits until every reader has finished, so no thread
    // of this test outlives it.
    stop_channel(shared);
    while (!registry.connections.empty()) {
      auto event = lines_in.receive_for(kHangGuard);
      if (!event) break;
      if (event->kind == ChannelEvent::kClosed) registry.connections.erase(event->connection);
    }
    threads.stop_and_join();
  }

  platform::EngineSocketPlace place() const {
    platform::EngineSocketPlace p;
    p.folder = run_folder;
    p.name = pipe_file_name(4242, 7);
    return p;
  }

  // Makes the run's channel and starts what the spawn and the supervisor
  // start: the first connection's reader (connection 1) and the listener.
  void start_run() {
    auto made = create_pipe_shared(place(), [this](std::uint32_t pid) {
      std::lock_guard lock(allowed_mutex);
      return allowed.count(pid) > 0;
    });
    ASSERT_TRUE(made) << made.error().text;
    shared = *made;
    socket_path = shared->pipe_name;
    first = first_pipe_connection(shared);
    EXPECT_EQ(spawn_connection_reader(threads, lines_out, first, registry, next_id), 1u);
    start_pipe_listener(threads, accept_out, shared);
  }

  void allow(std::uint32_t pid) {
    std::lock_guard lock(allowed_mutex);
    allowed.insert(pid);
  }

  // A client inside the engine's job, connected.
  TestClient engine_client() {
    TestClient client = TestClient::start(socket_path);
    allow(client.pid());
    client.connect();
    EXPECT_TRUE(client.connected()) << client.connect_error();
    return client;
  }

  // The engine, connected as connection 1 and heard from, so the listener
  // is taking later clients.
  TestClient engine_on_first_connection() {
    TestClient client = engine_client();
    client.send("one\n");
    expect_line(1, "one");
    return client;
  }

  TestClient outsider() {
    TestClient client = TestClient::start(socket_path);
    client.connect();
    EXPECT_TRUE(client.connected()) << client.connect_error();
    return client;
  }

  std::size_t queued_by_a_flood(std::size_t padding_bytes, int lines);

  ChannelEvent next_event() {
    auto event = lines_in.receive_for(kHangGuard);
    if (!event) {
      ADD_FAILURE() << "no channel event came";
      return ChannelEvent{ChannelEvent::kClosed, 0, "<none>"};
    }
    if (event->kind == ChannelEvent::kClosed) registry.connections.erase(event->connection);
    return std::move(*event);
  }

  void expect_line(std::uint64_t id, const std::string& text) {
    ChannelEvent event = next_event();
    EXPECT_EQ(event.kind, ChannelEvent::kLine);
    EXPECT_EQ(event.connection, id);
    EXPECT_EQ(event.text.size(), text.size());
    EXPECT_TRUE(event.text == text) << event.text.substr(0, 200);
  }

  void expect_closed(std::uint64_t id) {
    ChannelEvent event = next_event();
    EXPECT_EQ(event.kind, ChannelEvent::kClosed) << event.text.substr(0, 200);
    EXPECT_EQ(event.connection, id);
  }

  // The next connection the listener hands over, admitted and registered as
  // the supervisor does it.
  std::uint64_t take_handed_over(std::uint64_t reconnections) {
    auto connection = accepted_in.receive_for(kHangGuard);
    if (!connection) {
      ADD_FAILURE() << "the listener handed nothing over";
      return 0;
    }
    EXPECT_TRUE(admit_connection(**connection, group()));
    auto pid = pipe_client_pid(**connection);
    EXPECT_TRUE(pid.has_value());
    std::uint64_t id = spawn_connection_reader(threads, lines_out, *connection, registry, next_id);
    log_host_connected(reconnections, pid.value_or(0), id);
    return id;
  }

  ProcessTest group() {
    return [this](std::uint32_t pid) {
      std::lock_guard lock(allowed_mutex);
      return allowed.count(pid) > 0;
    };
  }

  std::string log_text() const {
    std::ifstream in(temp.path() / "launcher.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempFolder temp;
  ChannelThreads threads;
  fs::path run_folder;
  fs::path socket_path;
  std::mutex allowed_mutex;
  std::set<std::uint32_t> allowed;

  std::pair<LineSender, LineReceiver> line_queue = make_queue<ChannelEvent>();
  LineSender& lines_out = line_queue.first;
  LineReceiver& lines_in = line_queue.second;
  std::pair<AcceptSender, AcceptReceiver> accept_queue = make_queue<PipeConnectionRef>();
  AcceptSender& accept_out = accept_queue.first;
  AcceptReceiver& accepted_in = accept_queue.second;

  PipeSharedRef shared;
  PipeConnectionRef first;
  ConnectionRegistry registry;
  std::uint64_t next_id = 1;
};

// ---------------------------------------------------------------------------
// Lines both ways

TEST_F(ChannelTest, EngineExchangesLinesBothWays) {
  start_run();
  EXPECT_EQ(registry.latest, 1u);
  TestClient engine = engine_client();

  const std::string head = "{\"op\":\"startup\",\"pad\":\"";
  const std::string long_line = head + std::string(9000 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(long_line.size(), 9000u);
  engine.send("{\"op\":\"ready\"}\r\n");
  engine.send(long_line + "\n");
  engine.send("{\"op\":");
  engine.send("\"focused\"}\n\nsecond\r\nthird\rx\n");
  expect_line(1, "{\"op\":\"ready\"}");
  expect_line(1, long_line);
  expect_line(1, "{\"op\":\"focused\"}");
  expect_line(1, "");
  expect_line(1, "second");
  expect_line(1, "third\rx");  // only a "\r" right before the "\n" is a line end

  EXPECT_EQ(pipe_client_pid(*first), engine.pid());
  ASSERT_TRUE(write_pipe(*first, "{\"op\":\"quit\"}\n"));
  EXPECT_EQ(engine.read_line(), "{\"op\":\"quit\"}\n");
  EXPECT_TRUE(write_pipe(*first, ""));

  // The last line of a stream counts without its terminator.
  engine.send("{\"op\":\"exiting\"}");
  { TestClient gone = std::move(engine); }
  expect_line(1, "{\"op\":\"exiting\"}");
  expect_closed(1);
  EXPECT_EQ(count_of(log_text(), "refused"), 0u);
}

TEST_F(ChannelTest, LaterConnectionsGetTheNextIdsAndAreLogged) {
  start_run();
  TestClient engine = engine_on_first_connection();

  TestClient second = engine_client();
  EXPECT_EQ(take_handed_over(1), 2u);
  TestClient third = engine_client();
  EXPECT_EQ(take_handed_over(2), 3u);
  EXPECT_EQ(registry.latest, 3u);

  third.send("from three\n");
  expect_line(3, "from three");
  second.send("from two\n");
  expect_line(2, "from two");
  ASSERT_TRUE(write_pipe(*registry.connections.at(2), "to two\n"));
  EXPECT_EQ(second.read_line(), "to two\n");

  const std::string log = log_text();
  EXPECT_EQ(count_of(log, "channel: Pelora's host connected (pid " + std::to_string(second.pid()) +
                              ", connection 2)\n"),
            1u)
      << log;
  EXPECT_EQ(count_of(log, "channel: Pelora's host connected again (pid " + std::to_string(third.pid()) +
                              ", connection 3)\n"),
            1u)
      << log;
}

TEST_F(ChannelTest, HandedOverOutsiderIsRefusedAndDisconnected) {
  start_run();
  TestClient engine = engine_on_first_connection();

  TestClient stranger = outsider();
  auto connection = accepted_in.receive_for(kHangGuard);
  ASSERT_TRUE(connection);
  EXPECT_FALSE(admit_connection(**connection, group()));
  connection.reset();
  EXPECT_TRUE(stranger.sees_end());
  EXPECT_EQ(count_of(log_text(), "channel: refused a connection from pid " + std::to_string(stranger.pid()) +
                                     ", which isn't part of this start\n"),
            1u);

  // The engine's own connection goes on.
  engine.send("two\n");
  expect_line(1, "two");
}

// ---------------------------------------------------------------------------
// Lines that end a connection

TEST_F(ChannelTest, InvalidUtf8ClosesOnlyItsConnection) {
  start_run();
  TestClient engine = engine_on_first_connection();
  TestClient second = engine_client();
  ASSERT_EQ(take_handed_over(1), 2u);

  second.send("{\"op\":\"r\xff\"}\n{\"op\":\"ready\"}\n");
  expect_closed(2);
  EXPECT_TRUE(second.sees_end());

  engine.send("{\"op\":\"ready\"}\n");
  expect_line(1, "{\"op\":\"ready\"}");
}

TEST_F(ChannelTest, LineLongerThanTheLimitClosesItsConnection) {
  start_run();
  TestClient engine = engine_client();
  const std::string at_limit(kMaxLineBytes, 'a');
  std::thread send_at_limit([&] { engine.send(at_limit + "\n"); });
  expect_line(1, at_limit);
  send_at_limit.join();

  // One byte over, terminated.
  TestClient over = engine_client();
  ASSERT_EQ(take_handed_over(1), 2u);
  std::thread send_over([&] { over.send(std::string(kMaxLineBytes + 1, 'b') + "\n"); });
  expect_closed(2);
  send_over.join();

  // A line that never ends: the connection closes without waiting for it.
  TestClient runaway = engine_client();
  ASSERT_EQ(take_handed_over(2), 3u);
  const std::string chunk(1 << 20, 'c');
  std::thread send_runaway([&] {
    while (runaway.send(chunk)) {
    }
  });
  expect_closed(3);
  send_runaway.join();  // ends once the closed connection is released

  engine.send("still here\n");
  expect_line(1, "still here");
}

// ---------------------------------------------------------------------------
// Who may connect

TEST_F(ChannelTest, OutsiderOnFirstConnectionIsRefusedAndTheNextClientTaken) {
  start_run();
  TestClient stranger = outsider();
  TestClient engine = engine_client();
  EXPECT_TRUE(stranger.sees_end());
  engine.send("{\"op\":\"ready\"}\n");
  expect_line(1, "{\"op\":\"ready\"}");
  EXPECT_EQ(pipe_client_pid(*first), engine.pid());
  const std::string log = log_text();
  EXPECT_EQ(count_of(log, "channel: refused a client pid " + std::to_string(stranger.pid()) +
                              " that isn't part of this start\n"),
            1u)
      << log;
}

TEST_F(ChannelTest, EngineMainProcessIsAcceptedWithoutAJob) {
  auto made = create_pipe_shared(place(), ProcessTest{});
  ASSERT_TRUE(made);
  shared = *made;
  socket_path = shared->pipe_name;
  first = first_pipe_connection(shared);
  TestClient engine = TestClient::start(socket_path);
  shared->engine_pid = engine.pid();
  spawn_connection_reader(threads, lines_out, first, registry, next_id);
  engine.connect();
  engine.send("hello\n");
  expect_line(1, "hello");
}

TEST_F(ChannelTest, FirstConnectionGivesUpAfterSeventeenRefusals) {
  start_run();
  std::vector<TestClient> strangers;
  for (int i = 0; i < kFirstConnectionTries; ++i) strangers.push_back(outsider());
  expect_closed(1);
  for (auto& stranger : strangers) EXPECT_TRUE(stranger.sees_end());
  EXPECT_EQ(count_of(log_text(), "channel: refused a client pid "), 17u);
  // No later connection is ever made for this run.
  EXPECT_FALSE(shared->connected.is_set());
  EXPECT_FALSE(write_pipe(*first, "{\"op\":\"quit\"}\n"));
}

TEST_F(ChannelTest, SixteenRefusalsStillLeaveTheEngineItsPlace) {
  start_run();
  std::vector<TestClient> strangers;
  for (int i = 0; i < kFirstConnectionTries - 1; ++i) strangers.push_back(outsider());
  TestClient engine = engine_client();
  engine.send("made it\n");
  expect_line(1, "made it");
  EXPECT_EQ(count_of(log_text(), "channel: refused a client pid "), 16u);
  EXPECT_TRUE(shared->connected.is_set());
}

TEST_F(ChannelTest, PeerOfAnotherUserIsDroppedUnseen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start_run();
  // Let the other user reach the socket, so only the peer check stands in
  // its way.
  fs::permissions(temp.path(), fs::perms(0755));
  fs::permissions(run_folder, fs::perms(0711));
  fs::permissions(socket_path, fs::perms(0666));

  TestClient nobody = TestClient::start(socket_path, 65534);
  allow(nobody.pid());  // even a process of the job: another user is never a peer
  nobody.connect();
  ASSERT_TRUE(nobody.connected()) << nobody.connect_error();
  EXPECT_TRUE(nobody.sees_end());

  TestClient engine = engine_on_first_connection();

  // The listener drops such a peer too: the next thing it hands over is the
  // engine's second connection.
  TestClient nobody_again = TestClient::start(socket_path, 65534);
  allow(nobody_again.pid());
  nobody_again.connect();
  ASSERT_TRUE(nobody_again.connected()) << nobody_again.connect_error();
  EXPECT_TRUE(nobody_again.sees_end());
  TestClient second = engine_client();
  auto connection = accepted_in.receive_for(kHangGuard);
  ASSERT_TRUE(connection);
  EXPECT_EQ(pipe_client_pid(**connection), second.pid());
  EXPECT_EQ(count_of(log_text(), "refused"), 0u);
}

// ---------------------------------------------------------------------------
// Writes and the end of the run

TEST_F(ChannelTest, WriteBeforeTheEngineConnectsFails) {
  start_run();
  auto written = write_pipe(*first, "{\"op\":\"quit\"}\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "Pelora's host hasn't connected");
  EXPECT_FALSE(pipe_client_pid(*first).has_value());
}

TEST_F(ChannelTest, WriteToAnEngineThatDoesNotReadEndsAtItsTimeLimit) {
  start_run();
  TestClient engine = engine_on_first_connection();

  const std::string flood(16 << 20, 'q');
  EXPECT_FALSE(write_pipe(*first, flood + "\n", std::chrono::milliseconds(50)));
  // The cut message is followed by the end of the stream, never by another
  // message joined to it.
  EXPECT_FALSE(write_pipe(*first, "{\"op\":\"quit\"}\n", std::chrono::milliseconds(50)));
  const std::string received = engine.read_to_end();
  EXPECT_TRUE(engine.ended());
  EXPECT_LT(received.size(), flood.size());
  EXPECT_EQ(received.find_first_not_of('q'), std::string::npos);

  // What the engine sends still arrives.
  engine.send("{\"op\":\"exiting\"}\n");
  expect_line(1, "{\"op\":\"exiting\"}");
}

TEST_F(ChannelTest, WritesToAnEngineThatStoppedReadingFailAtOnceUntilItReadsAgain) {
  start_run();
  TestClient engine = engine_on_first_connection();
  const std::string line = "{\"id\":7,\"ok\":false,\"op\":\"sign-result\"}\n";
  std::size_t taken = 0;
  while (write_pipe(*first, line, std::chrono::milliseconds(50))) ++taken;

  // Each of these would wait out its whole limit if the stall were not kept.
  auto later = std::async(std::launch::async, [&] {
    int failed = 0;
    for (int i = 0; i < 3; ++i) failed += write_pipe(*first, line, kHangGuard) ? 0 : 1;
    return failed;
  });
  ASSERT_EQ(later.wait_for(kHangGuard), std::future_status::ready) << "a write waited for a stalled engine";
  EXPECT_EQ(later.get(), 3);

  // Once the engine reads again, writes go through, and no line was cut.
  for (std::size_t i = 0; i < taken; ++i) ASSERT_EQ(engine.read_line(), line);
  EXPECT_TRUE(write_pipe(*first, line, kHangGuard));
  EXPECT_EQ(engine.read_line(), line);
}

// An engine floods the run with numbered lines, each followed by `padding`
// bytes, while nothing is taken; gives how many the reader queued.
std::size_t ChannelTest::queued_by_a_flood(std::size_t padding_bytes, int lines) {
  start_run();
  TestClient engine = engine_on_first_connection();
  const std::string padding(padding_bytes, 'p');
  std::string flood;
  for (int i = 0; i < lines; ++i) flood += std::to_string(1000000 + i) + padding + "\n";
  // Sent from a thread, since the engine's writes are expected to block.
  auto sender = std::async(std::launch::async, [&] { return engine.send(flood); });
  // Once the reader waits for room it queues nothing more; the stop ends it
  // without queueing another line, so what is queued then is all the reader
  // ever queued.
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (!lines_in.sender_waits_for_room() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(lines_in.sender_waits_for_room()) << "the reader queued the whole flood";
  stop_channel(shared);
  std::size_t queued = 0;
  for (;;) {
    ChannelEvent event = next_event();
    if (event.kind == ChannelEvent::kClosed) break;
    EXPECT_EQ(event.text, std::to_string(1000000 + static_cast<int>(queued)) + padding)
        << "a line was lost or reordered";
    ++queued;
  }
  // The engine's blocked write ends with the connection.
  disconnect_pipe(*first);
  EXPECT_EQ(sender.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_FALSE(sender.get());
  return queued;
}

TEST_F(ChannelTest, AnEngineWritingFasterThanTheSupervisorReadsIsHeldBack) {
  const std::size_t queued = queued_by_a_flood(0, 64 * static_cast<int>(kMaxQueuedLines));
  EXPECT_EQ(queued, kMaxQueuedLines) << "the reader stops at a full queue";
}

TEST_F(ChannelTest, LongLinesNeverPileUp) {
  EXPECT_EQ(queued_by_a_flood(kLongLineBytes, 32), 1u);
}

TEST_F(ChannelTest, StopAndTheSupervisorsEndFreeAReaderWaitingForRoom) {
  for (bool receiver_goes : {false, true}) {
    SCOPED_TRACE(receiver_goes ? "receiver gone" : "stopped");
    auto queue = make_queue<ChannelEvent>();
    auto made = create_pipe_shared(place(), [](std::uint32_t) { return true; });
    ASSERT_TRUE(made) << made.error().text;
    PipeSharedRef run = *made;
    std::weak_ptr<PipeConnection> reader_holds;
    {
      auto connection = first_pipe_connection(run);
      reader_holds = connection;
      ConnectionRegistry own;
      std::uint64_t id = 1;
      spawn_connection_reader(threads, queue.first, connection, own, id);
    }
    TestClient engine = TestClient::start(run->pipe_name);
    engine.connect();
    ASSERT_TRUE(engine.connected());
    std::string flood;
    for (std::size_t i = 0; i < 4 * kMaxQueuedLines; ++i) flood += "x\n";
    ASSERT_TRUE(engine.send(flood));
    if (receiver_goes) {
      LineReceiver gone = std::move(queue.second);
    } else {
      stop_channel(run);
    }
    // The reader lets go of its connection once its wait ended.
    for (int waited = 0; !reader_holds.expired() && waited < kHangGuardMs; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(reader_holds.expired()) << "the reader still waits for room";
    stop_channel(run);
  }
}

TEST_F(ChannelTest, StopEndsEveryWaitAtOnce) {
  start_run();
  TestClient engine = engine_on_first_connection();
  TestClient second = engine_client();
  ASSERT_EQ(take_handed_over(1), 2u);

  // A write the engine never takes, with no time limit to speak of.
  std::promise<Result<void>> write_result;
  auto write_done = write_result.get_future();
  std::thread writer([&] { write_result.set_value(write_pipe(*first, std::string(64 << 20, 'w'), std::chrono::hours(1))); });

  std::weak_ptr<PipeShared> watch = shared;
  stop_channel(shared);
  EXPECT_EQ(shared, nullptr);
  stop_channel(shared);  // a second call finds nothing

  ASSERT_EQ(write_done.wait_for(kHangGuard), std::future_status::ready);
  writer.join();
  auto written = write_done.get();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "channel closed");

  std::set<std::uint64_t> closed;
  for (int i = 0; i < 2; ++i) {
    ChannelEvent event = next_event();
    EXPECT_EQ(event.kind, ChannelEvent::kClosed);
    closed.insert(event.connection);
  }
  EXPECT_EQ(closed, (std::set<std::uint64_t>{1, 2}));
  EXPECT_FALSE(write_pipe(*first, "late\n"));

  // Once every holder let go, the listener has ended too and the socket file
  // is gone.
  first.reset();
  registry.connections.clear();
  for (int waited = 0; !watch.expired() && waited < kHangGuardMs; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(watch.expired());
  // The count reaches zero before the destructor that removes the file ends.
  for (int waited = 0; fs::exists(socket_path) && waited < kHangGuardMs; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(socket_path));
}

TEST_F(ChannelTest, StopEndsTheFirstConnectionsWaitForItsClient) {
  start_run();
  stop_channel(shared);
  expect_closed(1);
}

TEST_F(ChannelTest, ListenerEndsWhenTheSupervisorIsGone) {
  start_run();
  TestClient engine = engine_on_first_connection();
  { AcceptReceiver gone = std::move(accepted_in); }
  TestClient late = engine_client();
  EXPECT_TRUE(late.sees_end());
}

// ---------------------------------------------------------------------------
// The socket's place

class ChannelPlaceTest : public ::testing::Test {
 protected:
  TempFolder temp;
  platform::EngineSocketPlace place_in(const fs::path& folder) const {
    platform::EngineSocketPlace p;
    p.folder = folder;
    p.name = pipe_file_name(4242, 7);
    return p;
  }
  // Serves one run at `place`: the socket must be private and reachable by
  // the path the engine is told. Returns the socket's folder once the run
  // ended.
  fs::path serve_one_run(const platform::EngineSocketPlace& place) const {
    fs::path socket;
    {
      auto shared = create_pipe_shared(place, {});
      if (!shared) {
        ADD_FAILURE() << shared.error().text;
        return {};
      }
      socket = (*shared)->pipe_name;
      EXPECT_EQ(socket.filename(), "pelora-launcher-4242-7");
      EXPECT_EQ(mode_of(socket.parent_path()), 0700u);
      EXPECT_EQ(mode_of(socket), 0600u);
      TestClient client = TestClient::start(socket);
      client.connect();
      EXPECT_TRUE(client.connected()) << client.connect_error();
    }
    return socket.parent_path();
  }
};

TEST_F(ChannelPlaceTest, SocketIsPrivateAndGoesAwayWithTheRun) {
  const fs::path run = temp.path() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms(0755));
  {
    auto shared = create_pipe_shared(place_in(run), {});
    ASSERT_TRUE(shared) << shared.error().text;
    EXPECT_EQ((*shared)->pipe_name, (run / "pelora-launcher-4242-7").string());
    EXPECT_EQ(mode_of(run), 0700u);  // narrowed
    EXPECT_EQ(mode_of((*shared)->pipe_name), 0600u);
    EXPECT_TRUE(fs::is_socket((*shared)->pipe_name));
  }
  EXPECT_FALSE(fs::exists(run / "pelora-launcher-4242-7"));

  const fs::path fresh = temp.path() / "fresh";
  auto made = create_pipe_shared(place_in(fresh), {});
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(mode_of(fresh), 0700u);
}

TEST_F(ChannelPlaceTest, FolderThatCannotBeMadePrivateFailsBeforeAnySocket) {
  const fs::path target = temp.path() / "elsewhere";
  fs::create_directories(target);
  fs::create_directory_symlink(target, temp.path() / "linked");
  EXPECT_FALSE(create_pipe_shared(place_in(temp.path() / "linked"), {}));
  EXPECT_TRUE(fs::is_empty(target));

  std::ofstream(temp.path() / "file") << "x";
  EXPECT_FALSE(create_pipe_shared(place_in(temp.path() / "file"), {}));

  if (::geteuid() == 0) {
    const fs::path foreign = temp.path() / "foreign";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(create_pipe_shared(place_in(foreign), {}));
    EXPECT_TRUE(fs::is_empty(foreign));
  }
}

TEST_F(ChannelPlaceTest, StaleSocketIsReplacedAndLiveOneRefused) {
  const fs::path run = temp.path() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms(0700));
  const fs::path path = run / "pelora-launcher-4242-7";
  {
    // A socket file whose process has gone.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto live = create_pipe_shared(place_in(run), {});
  ASSERT_TRUE(live) << live.error().text;
  EXPECT_FALSE(create_pipe_shared(place_in(run), {}));
  EXPECT_TRUE(fs::is_socket(path));  // the live one was left alone

  // Something that is no socket is never taken for a stale one.
  live->reset();
  std::ofstream(path) << "keep";
  EXPECT_FALSE(create_pipe_shared(place_in(run), {}));
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST_F(ChannelPlaceTest, TooLongAPathMovesToThePrivateRuntimeFolder) {
  const fs::path deep = temp.path() / std::string(60, 'd') / std::string(60, 'e') / "run";
  fs::create_directories(deep.parent_path());
  auto place = place_in(deep);
  ASSERT_GT((deep / place.name).string().size(), platform::kMaxSocketPathBytes);

  EXPECT_FALSE(create_pipe_shared(place, {}));  // no runtime folder to go to

  const fs::path runtime = temp.path() / "xdg";
  fs::create_directories(runtime);
  place.runtime_folder = runtime;
  place.root_id = "3141592653";
  const fs::path made_folder = serve_one_run(place);
  EXPECT_EQ(made_folder.parent_path(), runtime / "orbel-3141592653");
  EXPECT_EQ(mode_of(runtime / "orbel-3141592653"), 0700u);
  EXPECT_FALSE(fs::exists(made_folder));
}

// Without a runtime folder that fits (unset, or itself too deep), the socket
// goes to a fresh private folder in the temporary folder, which goes away
// with the run.
TEST_F(ChannelPlaceTest, WithoutARuntimeFolderThatFitsTheSocketGoesToAFreshTemporaryFolder) {
  const fs::path deep = temp.path() / std::string(60, 'd') / std::string(60, 'e') / "run";
  const fs::path tmp = temp.path() / "tmp";
  fs::create_directories(tmp);
  struct Case {
    const char* name;
    std::optional<fs::path> runtime;
  };
  const Case cases[] = {
      {"no runtime folder", std::nullopt},
      {"runtime folder too deep", deep.parent_path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto place = place_in(deep);
    place.runtime_folder = c.runtime;
    place.temp_folder = tmp;
    place.root_id = "27";
    const fs::path made_folder = serve_one_run(place);
    EXPECT_EQ(made_folder.parent_path(), tmp);
    EXPECT_TRUE(made_folder.filename().string().starts_with("orbel-27-")) << made_folder;
    EXPECT_FALSE(fs::exists(made_folder));
    EXPECT_TRUE(fs::is_empty(tmp));
  }

  // A temporary folder too deep as well: the start fails, saying why.
  auto place = place_in(deep);
  place.temp_folder = deep.parent_path();
  auto refused = create_pipe_shared(place, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find(" is too long"), std::string::npos) << refused.error().text;
}

// A launcher killed during a run leaves its fallback folder, its socket still
// inside. The next start of the same root removes those whose launcher has
// ended, and nothing else: not a live launcher's, not one holding anything
// but such sockets, not another root's, not a link.
TEST_F(ChannelPlaceTest, TheStartSweepsFallbackFoldersOfEndedLaunchers) {
  const fs::path tmp = temp.path() / "tmp";
  const fs::path xdg = temp.path() / "xdg";
  const auto socket_file = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    ::close(fd);
  };
  const pid_t ended = [] {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }();
  const std::string dead = pipe_file_name(static_cast<std::uint32_t>(ended), 3);
  const std::string live = pipe_file_name(static_cast<std::uint32_t>(::getppid()), 3);
  struct Case {
    fs::path folder;
    std::vector<std::string> sockets;
    std::string other_file;  // a plain file beside them, when not empty
    bool removed;
  } cases[] = {
      {tmp / "orbel-27-aaaaaa", {dead}, "", true},
      {tmp / "orbel-27-bbbbbb", {dead, pipe_file_name(static_cast<std::uint32_t>(ended), 4)}, "", true},
      {xdg / "orbel-27" / "cccccc", {dead}, "", true},
      {tmp / "orbel-27-dddddd", {live}, "", false},
      {tmp / "orbel-27-eeeeee", {dead, live}, "", false},
      {tmp / "orbel-27-ffffff", {dead}, "note", false},
      {tmp / "orbel-27-gggggg", {}, "", false},
      {tmp / "orbel-27-hhhhhh", {"pelora-launcher-x-1"}, "", false},
      {tmp / "orbel-28-iiiiii", {dead}, "", false},
      {tmp / "orbel-27-jjjjjjj", {dead}, "", false},
      {xdg / "orbel-27" / "kkkkkk", {pipe_file_name(static_cast<std::uint32_t>(::getpid()), 3)}, "", false},
  };
  for (const Case& c : cases) {
    fs::create_directories(c.folder);
    for (const std::string& name : c.sockets) socket_file(c.folder / name);
    if (!c.other_file.empty()) std::ofstream(c.folder / c.other_file) << "x";
  }
  const fs::path elsewhere = temp.path() / "elsewhere";
  socket_file(elsewhere / dead);
  fs::create_directory_symlink(elsewhere, tmp / "orbel-27-llllll");

  // The start finds the places in its environment; a child of its own has one.
  testing::ProcessGuard start = testing::ProcessGuard::fork([&] {
    ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    sweep_pipe_folders(27);
    return 0;
  });
  ASSERT_EQ(start.exit_code(), 0);

  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(c.folder), !c.removed) << c.folder;
    if (c.removed) continue;
    EXPECT_EQ(testing::entry_names(c.folder).size(), c.sockets.size() + (c.other_file.empty() ? 0 : 1)) << c.folder;
  }
  EXPECT_TRUE(fs::is_directory(xdg / "orbel-27"));
  EXPECT_TRUE(fs::is_symlink(tmp / "orbel-27-llllll"));
  EXPECT_TRUE(fs::is_socket(elsewhere / dead));
}

}  // namespace
}  // namespace orbel
