// A first install that does not get to its end: asked to stop at several of
// its moments it ends at once with 0, leaves nothing running and the next
// start completes it; on a disk too small for it, it says the disk is full.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/entry/orbel_run.hpp"
#include "platform/child_process.hpp"
#include "platform/process_list.hpp"

namespace orbel::testing {
namespace {

constexpr auto kInstallLimit = std::chrono::seconds(120);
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
      EXPECT_FALSE(logged_ready(stopped)) << stopped;
    }
    EXPECT_TRUE(wait_for([&] { return left_running(home).empty(); }, std::chrono::seconds(20)))
        << "still running: " << left_running(home).size();

    const std::size_t before = stopped.size();
    OrbelProcess next(home, {});
    ASSERT_TRUE(wait_for([&] { return next.poll() || logged_ready(log_of(home), before); },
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

  // `then` runs in the data folder ("$0") once it is mounted.
  static std::vector<std::string> argv(const OrbelHome& home, std::uint64_t bytes, const std::string& then = "") {
    return {"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
            "mkdir -p \"$0\" && mount -t tmpfs -o size=" + std::to_string(bytes) + " orbel-small \"$0\" && " + then +
                "exec \"$1\"",
            home.data().string(), ORBEL_EXE};
  }
};

// The install's entry logged just before `line`, without its time: what the
// step that failed told (a child's words may span lines).
std::string install_entry_before(const std::string& text, const std::string& line) {
  const std::size_t at = text.find(line);
  if (at == std::string::npos) return "";
  const std::size_t end = text.rfind('\n', at);  // the end of the entry before
  if (end == std::string::npos || end == 0) return "";
  const std::size_t begin = text.rfind(" install: ", end - 1);
  return begin == std::string::npos ? "" : text.substr(begin + 1, end - begin - 1);
}

TEST(InstallFullDisk, EveryStepThatRunsOutOfRoomSaysTheDiskIsFullAndNamesTheRoot) {
  {
    OrbelHome probe;
    if (!SmallDisk::available(probe)) GTEST_SKIP() << "no user namespace here to mount a small tmpfs in";
  }
  constexpr std::uint64_t kMiB = 1 << 20;
  // The launcher copies itself first; the room left after that decides which
  // later step runs out: the launcher's own copy, the model, the tool kit,
  // the bun archive, its extraction. The desktop entry's folder is a full
  // disk of its own. The line before the disk-full text tells which step.
  const std::uint64_t launcher = fs::file_size(ORBEL_EXE);
  const std::string full_menu =
      "mkdir \"$0/applications\" && mount -t tmpfs -o size=4k orbel-menu \"$0/applications\" && "
      "head -c 4096 /dev/zero > \"$0/applications/filler\" && ";
  enum Step { kLauncher, kEntry, kModel, kToolkit, kBun };
  struct Case {
    std::uint64_t room;
    std::string then;
    Step step;
  };
  const Case cases[] = {{0, "", kLauncher},           {80 * kMiB, full_menu, kEntry}, {4 * kMiB, "", kModel},
                        {12 * kMiB, "", kToolkit},    {30 * kMiB, "", kToolkit},      {80 * kMiB, "", kBun}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.room) + " " + c.then);
    OrbelHome home;
    // The start of the cause each step tells (the tool kit's either
    // archive's file, or its self-extractor's words).
    const std::string runtimes = "install: " + (home.root() / "runtimes").string() + "/";
    const std::vector<std::string> causes[] = {
        {"install: Couldn't install Orbel: "},
        {"install: " + (home.data() / "applications" / "Orbel.desktop").string() + ": "},
        {"install: Couldn't save " + (home.root() / "models" / "dictation").string() + "/"},
        {runtimes + "git-toolkit-", "install: could not unpack git "},
        {runtimes + ".bun-", runtimes + "bun-", "install: bun install failed: "}};
    OrbelProcess orbel(home, {}, {}, SmallDisk::argv(home, launcher + c.room, c.then));
    EXPECT_EQ(orbel.wait(kInstallLimit), 1) << orbel.err();
    const std::string err = orbel.err();
    const std::string full = "install: The disk is full, so Orbel can't be installed in " + home.root().string() +
                             ". Free up some space, then try again.\n";
    EXPECT_NE(err.find(full), std::string::npos) << err;
    const std::string cause = install_entry_before(err, full);
    EXPECT_TRUE(std::ranges::any_of(causes[c.step], [&](const std::string& s) { return cause.starts_with(s); }))
        << cause << "\n" << err;
    EXPECT_NE(cause.find("No space left on device"), std::string::npos) << "the cause stays in the log: " << err;
    EXPECT_EQ(err.find("Check your connection"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace orbel::testing
