// A first install that does not get to its end: asked to stop at several of
// its moments it ends at once with 0, leaves nothing running and the next
// start completes it; on a disk too small for it, it says the disk is full.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/entry/orbel_run.hpp"
#include "platform/child_process.hpp"
#include "platform/process_list.hpp"

namespace orbel::testing {
namespace {

constexpr auto kInstallLimit = std::chrono::seconds(120);
constexpr const char* kReady = "supervisor: ready (channel)";

std::string log_of(const OrbelHome& home) { return read_text(home.log()); }

// Every process that runs from the root or works in the test's folder: the
// launcher's children (git, tar, bun, curl) and anything they started.
std::vector<std::uint32_t> left_running(const OrbelHome& home) {
  const std::string root = home.root().string();
  const std::string dir = home.dir().string();
  std::vector<std::uint32_t> pids;
  for (const auto& p : platform::list_processes()) {
    const auto cwd = platform::process_working_folder(p.pid);
    if (p.exe.starts_with(root) || (cwd && cwd->string().starts_with(dir))) pids.push_back(p.pid);
  }
  return pids;
}

TEST(InstallStop, AStopAtAnyMomentOfAFirstInstallEndsItWithZeroAndTheNextStartCompletesIt) {
  struct Moment {
    const char* logged;     // SIGTERM once the log shows this
    bool before_the_engine;  // the engine can't have started by then
  };
  const Moment moments[] = {
      {"install: verified and saved resource 202", true},
      {"install: using Orbel's git ", true},
      {"install: cloning ", true},
      {"install: downloading bun ", true},
      {"install: installing packages in ", false},
  };
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.logged);
    OrbelHome home;
    {
      OrbelProcess first(home, {});
      ASSERT_TRUE(wait_for([&] { return first.poll() || log_of(home).find(moment.logged) != std::string::npos; },
                           kInstallLimit))
          << log_of(home);
      first.signal(SIGTERM);
      EXPECT_EQ(first.wait(kInstallLimit), 0) << log_of(home);
    }
    const std::string stopped = log_of(home);
    EXPECT_EQ(logged_exit_code(stopped), 0) << stopped;
    if (moment.before_the_engine) {
      EXPECT_NE(stopped.find("launcher: stopped before Pelora started, as asked"), std::string::npos) << stopped;
      EXPECT_EQ(stopped.find(kReady), std::string::npos) << stopped;
    }
    EXPECT_TRUE(wait_for([&] { return left_running(home).empty(); }, std::chrono::seconds(20)))
        << "still running: " << left_running(home).size();

    const std::size_t before = stopped.size();
    OrbelProcess next(home, {});
    ASSERT_TRUE(wait_for([&] { return next.poll() || log_of(home).find(kReady, before) != std::string::npos; },
                         kInstallLimit))
        << log_of(home).substr(before);
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(kInstallLimit), 0) << log_of(home).substr(before);
  }
}

// Runs the built Orbel with its data folder on a tmpfs of `bytes`, mounted
// in a user and mount namespace of its own, so no privilege is needed. The
// log lies on that tmpfs; every line also goes to standard error.
class SmallDisk {
 public:
  static bool available(const OrbelHome& home) {
    platform::ChildSpec probe;
    probe.argv = {"/usr/bin/unshare", "-rm", "/bin/sh", "-c", "mount -t tmpfs -o size=1m orbel-probe \"$0\"",
                  home.dir().string()};
    probe.env = home.env();
    auto ran = platform::run_child(probe);
    return ran && ran->status.kind == ExitStatus::kExited && ran->status.code == 0;
  }

  static std::vector<std::string> argv(const OrbelHome& home, std::uint64_t bytes) {
    return {"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
            "mkdir -p \"$0\" && mount -t tmpfs -o size=" + std::to_string(bytes) + " orbel-small \"$0\" && exec \"$1\"",
            home.data().string(), ORBEL_EXE};
  }
};

TEST(InstallFullDisk, EveryStepThatRunsOutOfRoomSaysTheDiskIsFullAndNamesTheRoot) {
  {
    OrbelHome probe;
    if (!SmallDisk::available(probe)) GTEST_SKIP() << "no user namespace here to mount a small tmpfs in";
  }
  constexpr std::uint64_t kMiB = 1 << 20;
  // The launcher copies itself first; the room left after that decides which
  // later step runs out: the launcher's own copy, the model, the tool kit,
  // the bun archive, its extraction.
  const std::uint64_t launcher = fs::file_size(ORBEL_EXE);
  const std::uint64_t rooms[] = {0, 4 * kMiB, 12 * kMiB, 30 * kMiB, 80 * kMiB};
  for (const std::uint64_t room : rooms) {
    SCOPED_TRACE(room);
    OrbelHome home;
    OrbelProcess orbel(home, {}, {}, SmallDisk::argv(home, launcher + room));
    EXPECT_EQ(orbel.wait(kInstallLimit), 1) << orbel.err();
    const std::string err = orbel.err();
    EXPECT_NE(err.find("install: The disk is full, so Orbel can't be installed in " + home.root().string() +
                       ". Free up some space, then try again.\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << "the cause stays in the log: " << err;
    EXPECT_EQ(err.find("Check your connection"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace orbel::testing
