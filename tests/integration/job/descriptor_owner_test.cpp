/*
 * Checks that a descriptor or a held engine has one owner at a time and is closed or ended when
 * that owner lets go. RawPipe supplies a write end whose owner each case picks, and is_open then
 * asks the kernel about its number. The engine test applies the same rule to processes, with a pid
 * file as proof of which one ran its program.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "integration/job/engine_fixture.hpp"
#include "platform/engine_process.hpp"
#include "platform/handle.hpp"

namespace orbel {
namespace {

using platform::OwnedHandle;
using namespace orbel::testing;

// Reading the descriptor flags changes nothing and fails for a number that isn't open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends of a fresh pipe: the read end owned by the test, the write end
// raw so each case decides who owns it.
struct RawPipe {
  RawPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write = fds[1];
  }
  ~RawPipe() {
    // Skipped when an owner in the test has closed it already. The owners are declared after the
    // pipe, so they are destroyed before this runs.
    if (is_open(write)) ::close(write);
  }
  OwnedHandle read;
  int write = -1;
};

TEST(OwnedHandle, ClosesWhatItOwnsExactlyOnce) {
  {
    RawPipe pipe;
    { OwnedHandle owner(pipe.write); }
    EXPECT_FALSE(is_open(pipe.write)) << "dropped owner";
  }
  {
    RawPipe pipe;
    OwnedHandle first(pipe.write);
    OwnedHandle second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), pipe.write);
    EXPECT_TRUE(is_open(pipe.write)) << "a move closed what it moved";
    OwnedHandle& same = second;
    second = std::move(same);
    EXPECT_TRUE(is_open(pipe.write)) << "a move onto itself closed the handle";
    OwnedHandle third;
    third = std::move(second);
    EXPECT_TRUE(is_open(pipe.write));
    third.reset();
    EXPECT_FALSE(is_open(pipe.write)) << "reset";
  }
  {
    RawPipe pipe;
    OwnedHandle owner(pipe.write);
    const int given = owner.release();
    EXPECT_FALSE(owner.valid());
    EXPECT_TRUE(is_open(given)) << "release closed the handle it gave up";
  }
  {
    RawPipe first, second;
    OwnedHandle owner(first.write);
    owner = OwnedHandle(second.write);
    EXPECT_FALSE(is_open(first.write)) << "assignment kept the handle it replaced open";
    EXPECT_TRUE(is_open(second.write));
  }
}

TEST(HeldEngine, AssignedOverAnotherEndsTheOneItReplaces) {
  TempFolder temp("held-assign");
  const fs::path& dir = temp.path();
  const fs::path mark = dir / "ran";
  const fs::path exe = install_standin(dir / "pelora-engine", "pidfile " + mark.string() + "\n");
  const platform::EngineLaunch launch{exe, {exe.string()}, {"PATH=/usr/bin:/bin"}, dir};

  auto replaced = platform::start_held_engine(launch);
  ASSERT_TRUE(replaced) << replaced.error().text;
  auto kept = platform::start_held_engine(launch);
  ASSERT_TRUE(kept) << kept.error().text;
  const std::uint32_t replaced_pid = replaced->pid();
  const std::uint32_t kept_pid = kept->pid();

  // Both results are moved from, which leaves `held` as the only owner; the second move has to end
  // the first engine.
  platform::HeldEngine held = std::move(*replaced);
  held = std::move(*kept);
  EXPECT_TRUE(wait_until([&] { return !running(replaced_pid); })) << "the replaced engine was left waiting";
  EXPECT_EQ(held.pid(), kept_pid);
  // Only now may a program run. It adds one line to `mark`, so a second line would come from the
  // replaced engine.
  ASSERT_TRUE(held.release());
  ASSERT_TRUE(held.process.wait_ended(std::chrono::seconds(20)));
  const auto ran = read_pidfile(mark);
  ASSERT_EQ(ran.size(), 1u) << "only the engine kept may run its program";
  EXPECT_EQ(ran[0].pid, kept_pid);
}

}  // namespace
}  // namespace orbel
