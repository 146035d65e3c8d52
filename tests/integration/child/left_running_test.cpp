// Ending what an earlier owner of a folder left running there: children the
// runner of an earlier launcher that has ended started that work in the
// folder or run a program from it end; others stay, the children of a
// launcher that still runs among them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "platform/child_process.hpp"
#include "platform/linux/launcher_child_tag.hpp"
#include "platform/process_list.hpp"
#include "support/eventually.hpp"
#include "support/process_guard.hpp"
#include "support/temp_folder.hpp"

namespace orbel::platform {
namespace {

namespace fs = std::filesystem;

bool running(const ProcessInfo& process) {
  auto now = read_process(process.pid);
  return now && now->start_time == process.start_time;
}

// Whose child runner a sleeper descends from, as its environment tells.
enum class Runner {
  kEndedLauncher,     // an earlier launcher that has ended
  kRunningLauncher,   // another launcher that still runs
  kReusedPid,         // a launcher whose id another process has since taken
  kThisLauncher,
  kNone,
};

// The launchers the tags name: stand-ins that run, or ran, as processes.
struct Launchers {
  std::string ended;
  std::string running;
  std::string reused;
};

std::string runner_setting(Runner runner, const Launchers& launchers) {
  const std::string name = std::string(kLauncherChildVariable) + "=";
  switch (runner) {
    case Runner::kEndedLauncher: return name + launchers.ended;
    case Runner::kRunningLauncher: return name + launchers.running;
    case Runner::kReusedPid: return name + launchers.reused;
    case Runner::kThisLauncher: return name + this_launcher_child_tag();
    case Runner::kNone: break;
  }
  return "-u" + std::string(kLauncherChildVariable);
}

// A process standing in for a launcher, until its guard goes.
testing::ProcessGuard stand_in_launcher(ProcessInfo& info) {
  auto launcher = testing::ProcessGuard::fork([] {
    for (;;) ::pause();
    return 0;
  });
  info = read_process(static_cast<std::uint32_t>(launcher.pid())).value_or(ProcessInfo{});
  return launcher;
}

// A sleeper no longer this process's child, in a session of its own (no
// terminal), working in `folder` and running `program`.
ProcessInfo start_sleeper(const fs::path& program, const fs::path& folder, const std::string& runner,
                          const fs::path& pid_file) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c",
               "setsid /bin/sh -c 'echo $$ > \"$1\"; cd \"$2\" && exec env \"$4\" \"$3\" 60' sh \"$@\" &",
               "sh", pid_file.string(), folder.string(), program.string(), runner};
  spec.env = {"PATH=/usr/bin:/bin"};
  spec.out.kind = ChildOutput::kDiscard;
  spec.err.kind = ChildOutput::kDiscard;
  auto ran = run_child(spec);
  EXPECT_TRUE(ran && ran->status.code == 0);
  std::optional<ProcessInfo> sleeper;
  EXPECT_TRUE(testing::eventually([&] {
    std::uint32_t pid = 0;
    std::ifstream(pid_file) >> pid;
    sleeper = pid != 0 ? read_process(pid) : std::nullopt;
    return sleeper && sleeper->exe == fs::canonical(program).string();
  }));
  return sleeper.value_or(ProcessInfo{});
}

TEST(LeftRunning, WhatWorksInTheFolderOrRunsFromItEndsAndNothingElse) {
  const testing::TempFolder temp("left-running");
  const fs::path root = temp.path() / "root";
  const fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directories(root / "app");
  fs::create_directories(root / "runtimes");
  fs::create_directories(elsewhere);
  // Named like the root, and another folder.
  const fs::path beside = root.string() + "-beside";
  fs::create_directories(beside);
  const fs::path sleep_in_root = root / "runtimes" / "sleep";
  fs::copy_file("/bin/sleep", sleep_in_root);
  fs::permissions(sleep_in_root, fs::perms::owner_all);

  struct Case {
    const char* name;
    fs::path program;
    fs::path folder;
    Runner runner;
    bool spared;  // named by the caller
    bool ends;
  };
  const Runner earlier = Runner::kEndedLauncher;
  const Case cases[] = {
      {"working in the folder", "/bin/sleep", root / "app", earlier, false, true},
      {"running a program from the folder", sleep_in_root, elsewhere, earlier, false, true},
      {"working in the folder itself", "/bin/sleep", root, earlier, false, true},
      {"working elsewhere", "/bin/sleep", elsewhere, earlier, false, false},
      {"working in a folder named like it", "/bin/sleep", beside, earlier, false, false},
      {"working in the folder, spared", "/bin/sleep", root / "app", earlier, true, false},
      {"the application's or the user's, in the folder", "/bin/sleep", root / "app", Runner::kNone, false, false},
      {"the user's, running a program from the folder", sleep_in_root, elsewhere, Runner::kNone, false, false},
      {"this launcher's own child's, in the folder", "/bin/sleep", root / "app", Runner::kThisLauncher, false, false},
      {"the child of a launcher that still runs, in the folder", "/bin/sleep", root / "app", Runner::kRunningLauncher,
       false, false},
      {"the child of a launcher whose id another process took, in the folder", "/bin/sleep", root / "app",
       Runner::kReusedPid, false, true},
  };
  // A launcher that ran and has ended, and one that runs; the one whose id
  // was taken over is named by the running one's id and another start time.
  Launchers launchers;
  ProcessInfo ended_launcher;
  {
    auto ended = stand_in_launcher(ended_launcher);
    ASSERT_NE(ended_launcher.pid, 0u);
    ASSERT_TRUE(ended.kill());
    ASSERT_TRUE(ended.wait());
  }
  ProcessInfo running_launcher;
  const auto live_launcher = stand_in_launcher(running_launcher);
  ASSERT_NE(running_launcher.pid, 0u);
  launchers.ended = launcher_child_tag(ended_launcher.pid, ended_launcher.start_time);
  launchers.running = launcher_child_tag(running_launcher.pid, running_launcher.start_time);
  launchers.reused = launcher_child_tag(running_launcher.pid, running_launcher.start_time + 1);

  std::vector<ProcessInfo> sleepers;
  std::vector<testing::ProcessGuard> guards;
  std::vector<std::uint32_t> spared;
  int n = 0;
  for (const auto& c : cases) {
    sleepers.push_back(start_sleeper(c.program, c.folder, runner_setting(c.runner, launchers),
                                     temp.path() / ("pid" + std::to_string(n++))));
    ASSERT_NE(sleepers.back().pid, 0u) << c.name;
    guards.push_back(testing::ProcessGuard::other(sleepers.back().pid));
    if (c.spared) spared.push_back(sleepers.back().pid);
  }
  auto ended = end_processes_in(root, spared, std::chrono::seconds(20));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const bool reported = std::any_of(ended.begin(), ended.end(), [&](const ProcessInfo& p) {
      return p.pid == sleepers[i].pid;
    });
    EXPECT_EQ(reported, cases[i].ends);
    EXPECT_EQ(!running(sleepers[i]), cases[i].ends);
  }
  EXPECT_EQ(ended.size(), 4u);
}

}  // namespace
}  // namespace orbel::platform
