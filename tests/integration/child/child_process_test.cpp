#include <fcntl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/exit_status.hpp"
#include "base/log_sink.hpp"
#include "platform/child_process.hpp"
#include "platform/job.hpp"
#include "platform/process.hpp"
#include "platform/process_list.hpp"
#include "platform/signals.hpp"
#include "support/eventually.hpp"
#include "support/process_guard.hpp"
#include "support/roles.hpp"
#include "support/temp_folder.hpp"

namespace orbel::platform {
namespace {

namespace fs = std::filesystem;

ChildSpec shell(std::string script) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", std::move(script)};
  spec.env = {"PATH=/usr/bin:/bin", "ONLY=this"};
  return spec;
}

TEST(RunChild, CapturesBothStreamsAtOnce) {
  // Each stream gets more than a pipe holds; reading one after the other
  // would leave the child blocked on the other.
  auto result = run_child(shell("head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2; "
                                "head -c 300000 /dev/zero | tr '\\0' o; exit 3"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, std::string(600000, 'o'));
  EXPECT_EQ(result->err, std::string(300000, 'e'));
  EXPECT_EQ(exit_description(result->status), "exit 3");
  EXPECT_FALSE(result->timed_out);
}

TEST(RunChild, ExactEnvironmentFolderAndInput) {
  const testing::TempFolder temp("child");
  const fs::path dir = temp.path();
  std::ofstream(dir / "in.txt") << "from a file";
  auto spec = shell("pwd; env | sort; cat");
  spec.cwd = dir;
  spec.stdin_file = dir / "in.txt";
  // A caller's own value for the runner's variable is never passed on.
  spec.env.push_back(std::string(kLauncherChildVariable) + "=1");
  // The runner's own names this launcher by its id and start time.
  const auto self = read_process(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  const std::string tag = std::to_string(self->pid) + ":" + std::to_string(self->start_time);
  auto result = run_child(spec);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, dir.string() + "\nONLY=this\n" + kLauncherChildVariable + "=" + tag +
                             "\nPATH=/usr/bin:/bin\nPWD=" + dir.string() + "\nfrom a file");

  auto no_input = run_child(shell("cat"));
  ASSERT_TRUE(no_input);
  EXPECT_EQ(no_input->out, "") << "standard input is /dev/null by default";
}

TEST(RunChild, OutputToFilesAndMerged) {
  const testing::TempFolder temp("child");
  const fs::path dir = temp.path();
  auto spec = shell("echo out; echo err >&2");
  spec.out = {ChildOutput::kFile, dir / "log"};
  spec.merge_err_into_out = true;
  ASSERT_TRUE(run_child(spec));
  spec.out.kind = ChildOutput::kAppendFile;
  ASSERT_TRUE(run_child(spec));
  std::ifstream in(dir / "log");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "out\nerr\nout\nerr\n");
}

TEST(RunChild, TimeLimitEndsTheWholeGroup) {
  const testing::TempFolder temp("child");
  const fs::path dir = temp.path();
  // A grandchild that would outlive its parent writes its pid, then sleeps.
  // On a loaded machine the shell may not have started it when the limit
  // passes; the limit then doubles until it had the time to.
  std::uint32_t grandchild = 0;
  for (auto limit = std::chrono::milliseconds(300); grandchild == 0; limit *= 2) {
    ASSERT_LE(limit, std::chrono::seconds(40)) << "the shell never started its grandchild";
    const fs::path pid_file = dir / ("grandchild-" + std::to_string(limit.count()));
    auto spec = shell("sleep 30 & echo $! > " + pid_file.string() + "; wait");
    spec.time_limit = limit;
    auto result = run_child(spec);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->timed_out);
    EXPECT_EQ(exit_description(result->status), "signal 9");
    std::ifstream in(pid_file);
    in >> grandchild;
  }
  // Killed, it is a zombie until init reaps it, which a loaded machine may
  // put off: either counts as ended.
  EXPECT_TRUE(testing::eventually([&] { return !read_process(grandchild); }));
}

TEST(RunChild, SignalEndAndDefaultDispositions) {
  // The launcher ignores SIGPIPE; its children must not inherit that.
  ::signal(SIGPIPE, SIG_IGN);
  auto result = run_child(shell("kill -PIPE $$"));
  ASSERT_TRUE(result);
  EXPECT_EQ(exit_description(result->status), "signal 13");
}

TEST(RunChild, DaemonHoldingOutputDoesNotHangTheCaller) {
  auto result = run_child(shell("echo started; (sleep 20 &) ; exit 0"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, "started\n");
  EXPECT_EQ(exit_description(result->status), "exit 0");
}

// The stop notice is process-wide: each test starts and ends without it.
class RunChildStop : public ::testing::Test {
 protected:
  void SetUp() override { clear_stop_notice_for_tests(); }
  void TearDown() override { clear_stop_notice_for_tests(); }
};

std::uint32_t pid_in(const fs::path& file) {
  std::uint32_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

TEST_F(RunChildStop, AStopRequestEndsTheRunningChildAndItsGroup) {
  struct Case {
    const char* name;
    const char* script;  // writes its grandchild's pid to "$0", then runs on
    const char* ended_by;
  };
  const Case cases[] = {
      {"ends on SIGTERM", "sleep 60 & echo $! > \"$0\"; wait", "signal 15"},
      // SIGTERM ignored by the child and its grandchild: killed once the grace is over.
      {"ignores SIGTERM", "trap '' TERM; sleep 60 & echo $! > \"$0\"; while :; do wait; done", "signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_stop_notice_for_tests();
    const testing::TempFolder temp("child");
    const fs::path marker = temp.path() / "grandchild";
    auto spec = shell(c.script);
    spec.argv.push_back(marker.string());
    std::optional<Result<ChildResult>> result;
    {
      std::jthread runner([&] { result.emplace(run_child(spec)); });
      ASSERT_TRUE(testing::eventually([&] { return pid_in(marker) != 0; }));
      EXPECT_FALSE(raise_stop_notice());
    }
    ASSERT_TRUE(result && *result);
    const ChildResult& ended = **result;
    EXPECT_TRUE(ended.stopped);
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(exit_description(ended.status), c.ended_by);
    const std::uint32_t grandchild = pid_in(marker);
    EXPECT_TRUE(testing::eventually([&] { return !read_process(grandchild); }));  // gone or a zombie
  }
}

TEST_F(RunChildStop, AChildStartedAfterTheStopIsEndedAtOnce) {
  EXPECT_FALSE(raise_stop_notice());
  EXPECT_TRUE(raise_stop_notice()) << "a stop is raised once and stays";
  auto result = run_child(shell("sleep 60"));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->stopped);
  EXPECT_EQ(exit_description(result->status), "signal 15");
}

TEST_F(RunChildStop, WithoutAStopNothingIsMarked) {
  auto result = run_child(shell("echo done"));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->stopped);
  EXPECT_EQ(result->out, "done\n");
}

// A launcher running one child: a copy of this test program playing the
// role below, so that it can be killed without taking the test with it.
constexpr const char* kRoleScript = "ORBEL_CHILD_TEST_SCRIPT";
constexpr const char* kRoleMarker = "ORBEL_CHILD_TEST_MARKER";
// Set: the keeper of the children's job is killed before the child runs.
constexpr const char* kRoleKeeperKilled = "ORBEL_CHILD_TEST_KEEPER_KILLED";

// Kills the keeper of the children's job, made by a first child, and waits
// for its end; gives its pid.
std::uint32_t kill_the_childrens_keeper() {
  auto first = run_child(shell("true"));
  EXPECT_TRUE(first) << first.error().text;
  const std::uint32_t keeper = children_job_keeper_pid();
  EXPECT_NE(keeper, 0u);
  testing::ProcessGuard guard = testing::ProcessGuard::other(keeper);
  EXPECT_TRUE(guard.kill());
  EXPECT_TRUE(guard.wait());
  return keeper;
}

ORBEL_TEST_ROLE(LauncherRunningAChild) {
  if (std::getenv(kRoleKeeperKilled) != nullptr) {
    kill_the_childrens_keeper();
    if (::testing::Test::HasFailure()) return;
  }
  auto spec = shell(std::getenv(kRoleScript));
  spec.argv.push_back(std::getenv(kRoleMarker));
  (void)run_child(spec);
}

bool running(const ProcessInfo& process) {
  auto now = read_process(process.pid);
  return now && now->start_time == process.start_time;
}

TEST(RunChild, AKilledLauncherTakesTheChildAndEverythingItStartedWithIt) {
  struct Case {
    const char* name;
    const char* script;  // writes its grandchild's pid to "$0", then runs on
    bool keeper_killed = false;
  };
  const Case cases[] = {
      {"in the child's group", "sleep 60 & echo $! > \"$0\"; wait"},
      // A job-control shell puts each background job in a group of its own.
      {"in a group of its own", "set -m; sleep 60 & echo $! > \"$0\"; wait"},
      {"ignoring SIGTERM and SIGHUP", "trap '' TERM HUP; sleep 60 & echo $! > \"$0\"; while :; do wait; done"},
      // The child runs in the job made in place of the one whose keeper ended.
      {"after the children's job keeper was killed", "sleep 60 & echo $! > \"$0\"; wait", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempFolder temp("child");
    const fs::path marker = temp.path() / "grandchild";
    std::vector<std::string> role_env = {std::string(kRoleScript) + "=" + c.script,
                                         std::string(kRoleMarker) + "=" + marker.string()};
    if (c.keeper_killed) role_env.push_back(std::string(kRoleKeeperKilled) + "=1");
    testing::RoleCommand command = testing::role_command("LauncherRunningAChild", role_env);
    auto argv = command.argv();
    auto envp = command.envp();
    testing::ProcessGuard launcher = testing::ProcessGuard::fork([&] {
      int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);
      ::execve(argv[0], argv.data(), envp.data());
      return 127;
    });
    ASSERT_TRUE(testing::eventually([&] { return pid_in(marker) != 0; }));
    auto grandchild = read_process(pid_in(marker));
    ASSERT_TRUE(grandchild);
    auto child = read_process(grandchild->ppid);
    ASSERT_TRUE(child);
    testing::ProcessGuard child_guard = testing::ProcessGuard::other(child->pid);
    testing::ProcessGuard grandchild_guard = testing::ProcessGuard::other(grandchild->pid);

    ASSERT_TRUE(launcher.kill());
    ASSERT_TRUE(launcher.wait());
    EXPECT_TRUE(testing::eventually([&] { return !running(*child) && !running(*grandchild); }))
        << "the child or its grandchild outlived the launcher";
  }
}

// Lines the runner reports while a test looks; the sink is the process's,
// so it is taken back when the test ends.
std::vector<std::string>& reported_lines() {
  static std::vector<std::string> lines;
  return lines;
}

struct ReportedLines {
  ReportedLines() {
    reported_lines().clear();
    set_log_sink([](std::string_view line) { reported_lines().emplace_back(line); });
  }
  ~ReportedLines() { set_log_sink(nullptr); }
  const std::vector<std::string>& lines() const { return reported_lines(); }
};

TEST(RunChild, AKeeperThatEndedIsReplacedAndTheNextChildRuns) {
  const ReportedLines log;
  const std::uint32_t killed = kill_the_childrens_keeper();
  ASSERT_FALSE(::testing::Test::HasFailure());

  // Each child runs, in a session of its own as a child in a job does; the
  // ended keeper is told once and replaced once.
  for (int i = 0; i < 2; ++i) {
    auto result = run_child(shell("cut -d ' ' -f 1,6 /proc/$$/stat"));
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(exit_description(result->status), "exit 0");
    std::uint32_t pid = 0, session = 0;
    std::istringstream(result->out) >> pid >> session;
    EXPECT_NE(pid, 0u);
    EXPECT_EQ(session, pid);
  }
  const std::uint32_t keeper = children_job_keeper_pid();
  EXPECT_NE(keeper, killed);
  auto now = read_process(keeper);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->comm, kJobKeeperRole);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"launcher: the children's job keeper ended (signal 9); made a new job"});
}

TEST(RunChild, MissingProgramIsAnError) {
  ChildSpec spec;
  spec.argv = {"/nonexistent/program"};
  auto result = run_child(spec);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text.find("/nonexistent/program: "), std::string::npos);
}

}  // namespace
}  // namespace orbel::platform
