// The channel as a run uses it: the stand-in engine spawned in its job,
// talking over the socket the spawn made for it, with a child of its own
// that connects too and one that left the job first.

#include <gtest/gtest.h>

#include "integration/job/engine_fixture.hpp"
#include "supervise/channel.hpp"
#include "supervise/containment.hpp"
#include "supervise/spawn.hpp"

namespace orbel {
namespace {

using namespace orbel::testing;

// A scripted run goes from spawn to teardown in one test. The scripts fix what each process sends
// and waits for, and the starter's callbacks tie the socket to the spawn. The listener then hands
// accepted connections over one queue, and the readers hand lines and closings over the other. The
// test body takes the supervisor's part: it admits or refuses each connection, keeps the admitted
// ones in the registry under their numbers and writes to them. The steps are in lockstep, since
// each process ends only after a line the test writes.
constexpr std::chrono::seconds kGuard{20};

TEST(StandInEngineChannel, EngineAndItsChildTalkAndADepartedChildIsRefused) {
  const fs::path log = test_log();
  const TempFolder temp("standin-channel");
  const fs::path dir = temp.path();
  const fs::path run = dir / "root" / "run";
  fs::create_directories(run.parent_path());
  // The file name must be built from the same 4242 and 1 that pipe_place gets below, because the
  // engine finds the socket only through this path in its environment.
  const std::string socket = (run / pipe_file_name(4242, 1)).string();

  write_text(dir / "inner.script", "pidfile " + (dir / "inner.pid").string() +
                                       "\nconnect\nsend {\"op\":\"startup\",\"phase\":\"from-inner\"}\n"
                                       "record " + (dir / "inner-lines.txt").string() + "\nread 1\n");
  // setsid comes before connect, so this process has already left when its connection is judged.
  write_text(dir / "outer.script", "setsid\npidfile " + (dir / "outer.pid").string() + "\nconnect\nread 1\n");
  const fs::path exe = install_standin(
      dir / "engine" / "pelora-engine",
      "connect\nsend-crlf {\"op\":\"ready\"}\nsend-long 9000\n"
      "spawn self " + (dir / "inner.script").string() + "\nspawn self " + (dir / "outer.script").string() +
          "\nrecord " + (dir / "engine-lines.txt").string() + "\non-quit exit 0\nwait-quit\n");

  // Stops the channel and joins its threads however the test ends.
  ChannelThreads threads;
  auto [accept_out, accept_in] = make_queue<PipeConnectionRef>();
  auto [lines_out, lines_in] = make_queue<ChannelEvent>();
  SpawnCommand command = standin_command(exe, dir, {{"PATH", "/usr/bin:/bin"}, {"PELORA_LAUNCHER_PIPE", socket}});
  command.pipe_name = socket;
  // The channel's part of the spawn, as the supervisor hands it over.
  // The job is known only once the spawn has it.
  auto job_seen = std::make_shared<JobHandle>();
  // The predicate shares job_seen with the open callback, so it sees the job assigned there; until
  // then the handle is null and the answer is false for any pid.
  auto made = create_pipe_shared(pipe_place(run, 4242, 1, 77), [job_seen](std::uint32_t pid) {
    const JobHandle job = *job_seen;
    return job && job->contains(pid);
  });
  ASSERT_TRUE(made) << made.error().text;
  PipeSharedRef shared = std::move(*made);
  ChannelStarter starter;
  starter.open = [&](const std::string&, const JobHandle& job) -> Result<ChannelParts> {
    *job_seen = job;
    return ChannelParts{shared, first_pipe_connection(shared)};
  };
  starter.start = [sender = accept_out, &threads](const PipeSharedRef& s, std::uint32_t pid) {
    // Stored before the listener starts, so its thread never runs without the engine's pid.
    s->engine_pid.store(pid);
    start_pipe_listener(threads, sender, s);
  };
  starter.stop = [](const PipeSharedRef& s) {
    PipeSharedRef holder = s;
    stop_channel(holder);
  };
  auto child = spawn_in_job(std::make_shared<LauncherJob>(), command, starter);
  // The open callback captured this variable by reference, so it can be emptied only after the
  // spawn. Kept, it would hold the channel alive and the expiry check at the end would fail.
  shared.reset();
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_TRUE(child->channel);
  EXPECT_EQ(child->channel->pipe_name, socket);

  ConnectionRegistry registry;
  std::uint64_t next_id = 1;
  ASSERT_EQ(spawn_connection_reader(threads, lines_out, child->first_connection, registry, next_id), 1u);

  auto next = [&]() {
    auto event = lines_in.receive_for(kGuard);
    if (!event) ADD_FAILURE() << "no channel event came";
    // On a timeout the placeholder carries connection 0, which matches neither 1 nor 2, so the
    // caller's checks fail too instead of reading an empty optional.
    return event.value_or(ChannelEvent{ChannelEvent::kClosed, 0, "<none>"});
  };
  ChannelEvent ready = next();
  EXPECT_EQ(ready.connection, 1u);
  // The script sent this line with CR LF; neither character may be left in the text.
  EXPECT_EQ(ready.text, "{\"op\":\"ready\"}");
  ChannelEvent noise = next();
  EXPECT_EQ(noise.connection, 1u);
  EXPECT_EQ(noise.text.size(), 9000u);
  EXPECT_TRUE(noise.text.starts_with("{\"op\":\"noise\""));
  EXPECT_EQ(pipe_client_pid(*child->first_connection), child->pid);

  // Both children connect; only the one still in the engine's job is taken.
  auto in_group = [&](std::uint32_t pid) { return is_in_group(*child, pid); };
  std::uint64_t reconnections = 0;
  std::uint32_t admitted_pid = 0;
  // The children may arrive in either order. A refused one takes no number, so the inner child
  // gets 2 either way; if both were admitted, the second would get 3 and fail the check.
  for (int i = 0; i < 2; ++i) {
    auto connection = accept_in.receive_for(kGuard);
    ASSERT_TRUE(connection) << "the listener handed nothing over";
    if (!admit_connection(**connection, in_group)) continue;
    admitted_pid = pipe_client_pid(**connection).value_or(0);
    std::uint64_t id = spawn_connection_reader(threads, lines_out, *connection, registry, next_id);
    log_host_connected(++reconnections, admitted_pid, id);
    EXPECT_EQ(id, 2u);
  }
  // The pid files are indexed with [0] below, so wait until each holds its one entry.
  ASSERT_TRUE(wait_until([&] { return read_pidfile(dir / "outer.pid").size() == 1; }));
  ASSERT_TRUE(wait_until([&] { return read_pidfile(dir / "inner.pid").size() == 1; }));
  const std::uint32_t inner = read_pidfile(dir / "inner.pid")[0].pid;
  const std::uint32_t outer = read_pidfile(dir / "outer.pid")[0].pid;
  EXPECT_EQ(admitted_pid, inner);
  const std::string log_text = read_text(log);
  EXPECT_EQ(count_of(log_text, "channel: refused a connection from pid " + std::to_string(outer) +
                                   ", which isn't part of this start\n"),
            1u);
  EXPECT_EQ(count_of(log_text, "channel: Pelora's host connected (pid " + std::to_string(inner) +
                                   ", connection 2)\n"),
            1u);

  ChannelEvent startup = next();
  EXPECT_EQ(startup.connection, 2u);
  EXPECT_EQ(startup.text, "{\"op\":\"startup\",\"phase\":\"from-inner\"}");

  // This line satisfies the inner script's "read 1", its last step, so the closing that follows is
  // the child's own exit.
  ASSERT_TRUE(write_pipe(*registry.connections.at(2), "{\"op\":\"focus\"}\n"));
  ChannelEvent inner_closed = next();
  EXPECT_EQ(inner_closed.kind, ChannelEvent::kClosed);
  EXPECT_EQ(inner_closed.connection, 2u);
  registry.connections.erase(2);

  ASSERT_TRUE(write_pipe(*registry.connections.at(1), "{\"op\":\"quit\"}\n"));
  ChannelEvent engine_closed = next();
  EXPECT_EQ(engine_closed.kind, ChannelEvent::kClosed);
  EXPECT_EQ(engine_closed.connection, 1u);
  ASSERT_TRUE(child->process.wait_ended(std::chrono::seconds(20)));

  // Read only after both processes have closed their connections, so the records include the last
  // line each was sent.
  EXPECT_NE(read_text(dir / "inner-lines.txt").find("{\"op\":\"focus\"}"), std::string::npos);
  EXPECT_NE(read_text(dir / "engine-lines.txt").find("{\"op\":\"quit\"}"), std::string::npos);

  // A weak pointer, taken while the child still holds the channel, so watching adds no owner. The
  // registry, the child and the first connection are then let go in turn, and expiry shows that
  // nothing else kept it.
  std::weak_ptr<PipeShared> watch = child->channel;
  registry.connections.clear();
  drop_engine_child(*child);
  child->first_connection.reset();
  EXPECT_TRUE(wait_until([&] { return watch.expired(); }));
  // The last holder may be a channel thread still running the destructor
  // that removes the socket file after the count reached zero.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(socket); }));
}

}  // namespace
}  // namespace orbel
