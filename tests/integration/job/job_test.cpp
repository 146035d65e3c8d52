// The engine's spawn and its job with real processes: what the engine starts
// with, that it runs nothing before its job is armed, and what happens to
// its tree when the launcher is killed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "core/json.hpp"
#include "core/log.hpp"
#include "integration/job/engine_fixture.hpp"
#include "support/roles.hpp"
#include "platform/child_process.hpp"
#include "platform/engine_process.hpp"
#include "supervise/containment.hpp"
#include "supervise/spawn.hpp"
#include "update/trial_job.hpp"

namespace orbel {
namespace {

using namespace orbel::testing;

// Reads until the end of the pipe, which comes once every process holding the write end has closed
// it or ended. A child that inherited the stream therefore keeps this waiting after the engine is
// gone. A read error also ends the loop, and what came before it is returned.
std::string read_all_output(platform::OutputPipe& pipe) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = pipe.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(EngineSpawn, StartsInItsOwnSessionWithOnlyItsStreamsItsEnvironmentAndFolder) {
  TempFolder temp("spawn");
  const fs::path& dir = temp.path();
  fs::path tree = dir / "tree";
  fs::create_directories(tree);
  fs::path exe = install_standin(dir / "engine" / "pelora-engine",
                                 "report " + (dir / "report.json").string() +
                                     "\nsay hello from the engine\nsay-err and its errors\nexit 0\n");
  // What the launcher itself has must not reach the engine: an ignored
  // SIGPIPE, a blocked signal, a descriptor without close-on-exec.
  struct sigaction old_pipe {};
  // An ignored signal stays ignored across an exec, while a handler is reset to the default.
  // SIG_IGN is therefore the setting that would reach the engine unless the spawn undoes it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  // The signal mask is inherited across fork and exec as well, so a blocked SIGUSR1 would stay
  // blocked in the engine.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  // Opened without O_CLOEXEC, so it would show up as a fourth entry in the engine's descriptor
  // list if the spawn let it through.
  int stray = ::open("/dev/null", O_RDONLY);

  // A sanitizer build of the stand-in would otherwise install its own
  // handlers before its first line runs.
  const std::string sanitizer = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0";
  // "Alpha" and "alpha" are two variables and both must arrive. A name holding an equals sign
  // can't be passed on faithfully, since "A=B=dropped" would read as A with the value "B=dropped",
  // so that entry is left out. The report is expected sorted without regard to case.
  EnvList env{{"PATH", "/usr/bin:/bin"}, {"Alpha", "1"},           {"ZED", "z"},
              {"alpha", "2"},            {"A=B", "dropped"},       {"ASAN_OPTIONS", sanitizer}};
  SpawnCommand command = standin_command(exe, tree, env);
  // The space must not split the argument: the report has to show it as one entry after the
  // program's path.
  command.arguments = {"pelora://open?x=1 y"};
  const auto jobs = std::make_shared<LauncherJob>();
  auto child = spawn_in_job(jobs, command, {});

  ::close(stray);
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // the later tests of this process with a blocked signal and an ignored SIGPIPE.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(child) << child.error().text;

  // Drained before waiting for the end, since an engine that fills the pipe would block in its
  // write and not exit.
  std::string output = read_all_output(*child->output);
  EXPECT_NE(output.find("hello from the engine\n"), std::string::npos);
  EXPECT_NE(output.find("and its errors\n"), std::string::npos);
  ASSERT_TRUE(child->process.wait_ended(std::chrono::seconds(20)));
  auto status = try_wait_engine(*child);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, ExitStatus::kExited);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(child->in_job);

  auto report = parse_json(read_text(dir / "report.json"));
  ASSERT_TRUE(report) << report.error().text;
  const Json& r = *report;
  // A session's id is the pid of the process that started it, so equality shows the engine leads a
  // session of its own.
  EXPECT_EQ(r["sid"].get<std::uint32_t>(), child->pid);
  EXPECT_EQ(r["pid"].get<std::uint32_t>(), child->pid);
  std::set<std::string> fds;
  for (const auto& [fd, target] : r["fds"].items()) fds.insert(fd);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(r["fds"]["0"], "/dev/null");
  // Both streams lead to the same pipe, which is why one read returned the normal output and the
  // errors.
  EXPECT_EQ(r["fds"]["1"], r["fds"]["2"]);
  EXPECT_TRUE(r["fds"]["1"].get<std::string>().starts_with("pipe:"));
  EXPECT_TRUE(r["signals_not_default"].empty()) << r["signals_not_default"].dump();
  EXPECT_TRUE(r["blocked_signals"].empty()) << r["blocked_signals"].dump();
  EXPECT_EQ(r["cwd"], tree.string());
  EXPECT_EQ(r["argv"], Json::array({exe.string(), "pelora://open?x=1 y"}));
  std::vector<std::string> seen_env = r["env"].get<std::vector<std::string>>();
  EXPECT_EQ(seen_env,
            (std::vector<std::string>{"Alpha=1", "alpha=2", "ASAN_OPTIONS=" + sanitizer, "PATH=/usr/bin:/bin",
                                      "ZED=z"}));
  drop_engine_child(*child);
}

// The first spawn makes the job and the second has to join it. The handle is compared before and
// after, and membership is asked across the two children.
TEST(EngineSpawn, ReusesTheJobAndFollowsTheRunningEngineInTheSlot) {
  TempFolder temp("slot");
  const fs::path& dir = temp.path();
  fs::path exe = install_standin(dir / "pelora-engine", "hang\n");
  const auto jobs = std::make_shared<LauncherJob>();
  auto first = spawn_in_job(jobs, standin_command(exe, dir), {});
  ASSERT_TRUE(first) << first.error().text;
  JobHandle job = jobs->job();
  auto second = spawn_in_job(jobs, standin_command(exe, dir), {});
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(jobs->job(), job);
  EXPECT_TRUE(jobs->armed());
  // Asked through the second child about the first one's pid, so it holds only if both share a
  // job. The launcher's own pid on the next line must not be in it.
  EXPECT_TRUE(is_in_group(*second, first->pid)) << "both engines are in the one job";
  EXPECT_FALSE(is_in_group(*second, ::getpid()));
  auto pids = jobs->engine_job_pids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), second->pid), pids.end());

  for (auto* c : {&*first, &*second}) {
    c->process.send(platform::ProcessSignal::kKill);
    c->process.wait_ended(std::chrono::seconds(20));
  }
  // Both engines are dead by now, so the job must list no pids although the first child has not
  // been dropped yet.
  drop_engine_child(*second);
  EXPECT_TRUE(jobs->engine_job_pids().empty());
  drop_engine_child(*first);
}

// An exit code passes through as_code unchanged, and a signal becomes 128 plus its number: 128 + 9
// = 137 and 128 + 15 = 143.
TEST(EngineSpawn, ReportsHowTheEngineEnded) {
  struct Case {
    const char* script;
    ExitStatus::Kind kind;
    int code;
    int as_code;
  };
  const Case cases[] = {
      {"exit 3\n", ExitStatus::kExited, 3, 3},
      {"exit 75\n", ExitStatus::kExited, 75, 75},
      {"kill-self 9\n", ExitStatus::kSignaled, 9, 137},
      {"kill-self 15\n", ExitStatus::kSignaled, 15, 143},
  };
  TempFolder temp("exit");
  const fs::path& dir = temp.path();
  const auto jobs = std::make_shared<LauncherJob>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Overwrites the program of the round before. That works only because that engine has ended:
    // Linux refuses to open a running program's file for writing.
    fs::path exe = install_standin(dir / "pelora-engine", c.script);
    auto child = spawn_in_job(jobs, standin_command(exe, dir), {});
    ASSERT_TRUE(child) << child.error().text;
    ASSERT_TRUE(child->process.wait_ended(std::chrono::seconds(20)));
    auto status = try_wait_engine(*child);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, c.kind);
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(status->as_code(), c.as_code);
    drop_engine_child(*child);
  }
}

// Covers three points of failure: the working folder, the program and the opening of the channel.
// The first two both give ENOENT, so the code tells the system's reason but not which path was
// missing.
TEST(EngineSpawn, FailsWithTheSystemErrorWhenTheEngineCannotStart) {
  TempFolder temp("fail");
  const fs::path& dir = temp.path();
  fs::path exe = install_standin(dir / "pelora-engine", "exit 0\n");
  const auto jobs = std::make_shared<LauncherJob>();
  auto missing_folder = spawn_in_job(jobs, standin_command(exe, dir / "no-such-folder"), {});
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().code, ENOENT);
  auto missing_program = spawn_in_job(jobs, standin_command(dir / "no-such-engine", dir), {});
  ASSERT_FALSE(missing_program);
  EXPECT_EQ(missing_program.error().code, ENOENT);
  bool opened = false;
  ChannelStarter refusing;
  // Stands in for a channel that can't be opened. Its EPERM has to come out of spawn_in_job
  // unchanged, and `opened` proves that the failure came from here.
  refusing.open = [&](const std::string&, const JobHandle&) -> Result<ChannelParts> {
    opened = true;
    return fail("the socket's folder isn't private", EPERM);
  };
  auto refused = spawn_in_job(jobs, standin_command(exe, dir), refusing);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(opened);
  EXPECT_EQ(refused.error().code, EPERM);
}

// The ids of this process's children that have ended and not been reaped.
std::vector<std::uint32_t> own_zombies() {
  std::vector<std::uint32_t> zombies;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Process folders in /proc are named by number; this skips the others, such as "self" or
    // "sys".
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    const std::string stat = read_text(entry.path() / "stat");
    // The command name stands in parentheses and may itself contain one, so the last one is
    // searched for. In "42 (a) b) Z 7" it is the one after b; two characters further comes the
    // state Z and then the parent 7. Without one, the process has gone since the listing and is
    // skipped.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    unsigned ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %u", &state, &ppid) == 2 && state == 'Z' && ppid == self)
      zombies.push_back(static_cast<std::uint32_t>(std::stoul(name)));
  }
  return zombies;
}

TEST(EngineSpawn, AnEngineThatCannotStartLeavesNoProcessBehind) {
  TempFolder temp("reaped");
  const fs::path& dir = temp.path();
  fs::path exe = install_standin(dir / "pelora-engine", "exit 0\n");
  // Written as an ordinary text file and so without execute permission: it exists, but exec
  // refuses it.
  fs::path not_executable = dir / "not-executable";
  write_text(not_executable, "#!/bin/sh\n");
  struct Case {
    const char* what;
    SpawnCommand command;
  };
  const Case cases[] = {
      {"missing program", standin_command(dir / "no-such-engine", dir)},
      {"program not executable", standin_command(not_executable, dir)},
      {"missing folder", standin_command(exe, dir / "no-such-folder")},
  };
  const auto jobs = std::make_shared<LauncherJob>();
  // Compared with rather than expected to be empty, since an earlier test in this process may have
  // left a zombie of its own.
  const auto before = own_zombies();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Repeated so that a start which leaves its process behind only now and then is more likely to
    // show.
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(spawn_in_job(jobs, c.command, {}));
    EXPECT_EQ(own_zombies(), before) << "a failed start left its process unreaped";
  }
}

TEST(HeldEngine, RunsNothingOfItsOwnUntilReleased) {
  TempFolder temp("held");
  const fs::path& dir = temp.path();
  fs::path mark = dir / "ran";
  fs::path exe = install_standin(dir / "pelora-engine", "pidfile " + mark.string() + "\n");
  platform::EngineLaunch launch{exe, {exe.string()}, {"PATH=/usr/bin:/bin"}, dir};

  std::uint32_t dropped_pid = 0;
  {
    // Leaving this block drops the engine without a release. The check after it does not wait, so
    // the drop may return only once the process has ended.
    auto held = platform::start_held_engine(launch);
    ASSERT_TRUE(held) << held.error().text;
    dropped_pid = held->pid();
    EXPECT_TRUE(running(dropped_pid));
  }
  EXPECT_FALSE(running(dropped_pid));
  EXPECT_FALSE(fs::exists(mark)) << "an engine dropped before its release ran its program";

  // The counterpart: the same launch, released, does write the file, so its absence above was not
  // a script that can't run.
  auto held = platform::start_held_engine(launch);
  ASSERT_TRUE(held) << held.error().text;
  ASSERT_TRUE(held->release());
  ASSERT_TRUE(held->process.wait_ended(std::chrono::seconds(20)));
  EXPECT_TRUE(fs::exists(mark));
}

// The job must remember a session while a process lives in it, even after its engine was dropped,
// and forget it afterwards. A session id is a pid and can be given out again.
TEST(Job, ASessionIsForgottenOnceNoProcessIsLeftInIt) {
  TempFolder temp("forget");
  const fs::path& dir = temp.path();
  const std::string d = dir.string();
  write_text(dir / "child.script", "pidfile " + d + "/child\nhang\n");
  struct Case {
    const char* what;
    std::string script;
    bool leaves_child;
  };
  const auto jobs = std::make_shared<LauncherJob>();
  // The second engine waits for the child's pid file before it exits. Without that it could be
  // gone before the child had written the line read below.
  const Case cases[] = {
      {"engine alone", "exit 0\n", false},
      {"engine with a child that outlives it",
       "spawn self " + d + "/child.script\nwait-file " + d + "/child\nexit 0\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The file of an earlier round would satisfy the engine's wait-file at once and name the wrong
    // process.
    fs::remove(dir / "child");
    fs::path exe = install_standin(dir / "pelora-engine", c.script);
    auto child = spawn_in_job(jobs, standin_command(exe, dir), {});
    ASSERT_TRUE(child) << child.error().text;
    ASSERT_TRUE(child->process.wait_ended(std::chrono::seconds(20)));
    JobHandle job = child->job;
    ASSERT_TRUE(job);
    const std::uint32_t session = child->pid;
    // The engine has ended here but its child record has not been dropped, so the session still
    // has to be known.
    EXPECT_TRUE(job->has_session(session));
    drop_engine_child(*child);
    if (c.leaves_child) {
      auto left = read_pidfile(dir / "child");
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(job->has_session(session)) << "a session with a live process was forgotten";
      EXPECT_TRUE(job->contains(left[0].pid));
      const auto left_guard = ProcessGuard::other(left[0].pid);
      left_guard.kill();
      ASSERT_TRUE(wait_until([&] { return !running(left[0].pid); }));
      // More than a check: asking for the members is what makes the job notice that the session is
      // empty and forget it, which the expectation after this block relies on.
      EXPECT_TRUE(job->members().empty());
    }
    EXPECT_FALSE(job->has_session(session)) << "the job keeps a session whose id may be reused";
  }
}

// ---------------------------------------------------------------------------
// The launcher is a copy of this test program playing the role below, so that
// it can be killed without taking the test with it.

constexpr const char* kRoleDir = "ORBEL_JOB_TEST_ROLE_DIR";
// Either "armed" or "disarmed". A role that starts another role passes it on through its
// environment.
constexpr const char* kRoleMode = "ORBEL_JOB_TEST_ROLE_MODE";

// Another copy of this test program playing `role`, its output dropped.
ProcessGuard start_role(std::string_view role, const std::vector<std::string>& role_env) {
  // Command, arguments and environment are built before the fork and outlive it, so the new
  // process only has to open, duplicate and exec. That matters if another thread holds the
  // allocator's lock at the moment of the fork.
  RoleCommand command = role_command(role, role_env);
  auto argv = command.argv();
  auto envp = command.envp();
  return ProcessGuard::fork([&] {
    // Only standard output goes to /dev/null; standard error is left as inherited.
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails; 127 is the shell's code for a command that can't be run.
    return 127;
  });
}

// Starts an engine, tells the test the pids of the engine and of the job's keeper, and then waits
// to be killed. The disarm comes before the report, so the mode is in force when the test sees the
// file.
ORBEL_TEST_ROLE(Launcher) {
  fs::path dir(std::getenv(kRoleDir));
  const auto jobs = std::make_shared<LauncherJob>();
  auto child = spawn_in_job(jobs, standin_command(dir / "pelora-engine", dir), {});
  ASSERT_TRUE(child) << child.error().text;
  if (std::string(std::getenv(kRoleMode)) == "disarmed") resume_and_disarm(*child);
  // Written under another name and then renamed. A rename is atomic, so a test polling for
  // "launcher" finds the whole line in it.
  write_text(dir / "launcher.tmp",
             std::to_string(child->pid) + " " + std::to_string(jobs->job()->keeper_pid()) + "\n");
  fs::rename(dir / "launcher.tmp", dir / "launcher");
  // pause returns after a handled signal, hence the loop: the role ends only by being killed.
  for (;;) ::pause();
}

struct LauncherTree {
  ProcessGuard launcher;
  std::uint32_t engine = 0;
  // The process that watches the launcher on behalf of the job and acts when it is gone. Zero
  // means its pid was not read.
  std::uint32_t keeper = 0;
  std::vector<std::uint32_t> members;  // the engine and its children
  std::uint32_t leaver = 0;            // a child that started its own session
};

// Starts the launcher role and returns once every process of the tree has reported. The
// expectations here don't stop the test when a wait runs out, so the callers assert on the member
// count and the pids before they rely on them.
LauncherTree start_launcher(const fs::path& dir, const std::string& mode) {
  LauncherTree tree;
  std::string d = dir.string();
  // These children ignore the terminate signal, so a keeper that sent nothing stronger would leave
  // them running.
  write_text(dir / "child.script", "pidfile " + d + "/pids\nignore-term\nhang\n");
  write_text(dir / "leaver.script", "setsid\npidfile " + d + "/leaver\nhang\n");
  // The engine starts two plain children and one leaver, then adds its own pid. "pids" thus gets
  // three lines and "leaver" one, which is what the wait below counts.
  install_standin(dir / "pelora-engine", "spawn self " + d + "/child.script\nspawn self " + d +
                                             "/child.script\nspawn self " + d + "/leaver.script\npidfile " + d +
                                             "/pids\nhang\n");
  tree.launcher = start_role("Launcher", {std::string(kRoleDir) + "=" + d, std::string(kRoleMode) + "=" + mode});
  EXPECT_TRUE(wait_until([&] { return fs::exists(dir / "launcher"); })) << "the launcher didn't start its engine";
  std::istringstream(read_text(dir / "launcher")) >> tree.engine >> tree.keeper;
  // The pid files are made before their line is written: each counts once its line is in.
  EXPECT_TRUE(wait_until([&] { return read_pidfile(dir / "pids").size() == 3 && read_pidfile(dir / "leaver").size() == 1; }));
  for (const auto& l : read_pidfile(dir / "pids")) tree.members.push_back(l.pid);
  auto leaver = read_pidfile(dir / "leaver");
  if (!leaver.empty()) tree.leaver = leaver[0].pid;
  return tree;
}

// Waiting reaps the launcher too, so it is gone and not a zombie when the tests look at what the
// keeper does.
void kill_launcher(LauncherTree& tree) {
  tree.launcher.kill();
  tree.launcher.wait();
}

TEST(Job, KillingTheLauncherWhileArmedEndsTheEngineTreeButNotWhatLeftItsSession) {
  TempFolder temp("armed");
  const fs::path& dir = temp.path();
  LauncherTree tree = start_launcher(dir, "armed");
  // Taken before the assertions, so the guard exists even if one of them returns early. The same
  // goes for the guards of the disarmed test.
  const auto left_alive = ProcessGuard::other(tree.leaver);
  ASSERT_EQ(tree.members.size(), 3u);
  ASSERT_NE(tree.leaver, 0u);
  for (auto pid : tree.members) ASSERT_TRUE(running(pid));

  kill_launcher(tree);
  // The keeper acts on its own once the launcher is gone, so the result is polled for. Zombies
  // count as ended in running(), whoever reaps them.
  EXPECT_TRUE(wait_until([&] {
    return std::none_of(tree.members.begin(), tree.members.end(), [](std::uint32_t p) { return running(p); });
  })) << "the engine's tree outlived the launcher";
  EXPECT_TRUE(running(tree.leaver)) << "a process that left the engine's session was ended";
}

TEST(Job, AfterADisarmTheEngineTreeOutlivesTheLauncher) {
  TempFolder temp("disarmed");
  const fs::path& dir = temp.path();
  LauncherTree tree = start_launcher(dir, "disarmed");
  // After a disarm nothing else ends these processes, so the test takes a guard for each before
  // anything can fail.
  std::vector<ProcessGuard> outliving;
  for (auto pid : tree.members) outliving.push_back(ProcessGuard::other(pid));
  outliving.push_back(ProcessGuard::other(tree.leaver));
  ASSERT_EQ(tree.members.size(), 3u);
  ASSERT_NE(tree.keeper, 0u);

  kill_launcher(tree);
  // Once the keeper has seen the launcher go, it has done all it will do.
  EXPECT_TRUE(wait_until([&] { return !running(tree.keeper); }));
  for (auto pid : tree.members) EXPECT_TRUE(running(pid)) << pid;
}

TEST(Job, TheKeeperHoldsNoDescriptorOfTheLauncherAndOutlivesTerminalSignals) {
  TempFolder temp("keeper");
  // A descriptor like the launcher's lock: open, and not close-on-exec.
  int lock_like = ::open((temp.path() / "launcher.lock").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(lock_like, 0);
  auto job = platform::Job::create();
  ::close(lock_like);
  ASSERT_TRUE(job) << job.error().text;
  std::uint32_t keeper = (*job)->keeper_pid();
  fs::path fd_dir = "/proc/" + std::to_string(keeper) + "/fd";
  // The keeper may still be arranging its descriptors when create() returns, so this waits until 0
  // is /dev/null and 4 is gone. The error code form of read_symlink gives an empty path for a link
  // that vanishes in between instead of throwing.
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    return fs::exists(fd_dir / "0") && fs::read_symlink(fd_dir / "0", ec) == "/dev/null" && !fs::exists(fd_dir / "4");
  }));
  std::map<std::string, std::string> fds;
  for (const auto& entry : fs::directory_iterator(fd_dir)) {
    std::error_code ec;
    fds[entry.path().filename()] = fs::read_symlink(entry.path(), ec).string();
  }
  // Exactly four: the three standard streams on /dev/null and descriptor 3, the socket to the
  // launcher. An inherited lock descriptor would be a fifth, and would keep the lock held after
  // the launcher had ended.
  ASSERT_EQ(fds.size(), 4u);
  for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(fds[fd], "/dev/null") << fd;
  EXPECT_TRUE(fds["3"].starts_with("socket:"));

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::kill(static_cast<pid_t>(keeper), sig);
  // Asked after the signals were sent, so the job also has to be usable after them, not only have
  // a live keeper.
  ASSERT_TRUE((*job)->set_kill_on_close(false));
  EXPECT_TRUE(running(keeper));
  // Gives up the last handle to the job. The check after it does not wait, so the keeper has to be
  // gone when the handle is.
  job->reset();
  EXPECT_FALSE(running(keeper));
}

TEST(Job, AProgramThatNeverAskedForTheKeeperRoleCannotMakeOne) {
  // Were its image started as a keeper, it would make a job again, and wait
  // for a keeper of its own, until the start limit: the time limit catches
  // that as well as the answer does.
  platform::ChildSpec spec;
  // A separate program, because this test binary does run as a keeper when asked. It makes the
  // attempt itself and answers by exit code and output, which must name the call it left out.
  spec.argv = {JOB_UNCHECKED_EXE};
  spec.time_limit = std::chrono::seconds(20);
  auto ran = platform::run_child(spec);
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_FALSE(ran->timed_out);
  EXPECT_EQ(exit_description(ran->status), "exit 0") << ran->out << ran->err;
  EXPECT_NE(ran->out.find("run_job_keeper_if_started_as_one"), std::string::npos) << ran->out;
}

constexpr const char* kRoleSession = "ORBEL_JOB_TEST_ROLE_SESSION";
// Two different ordinary users, also used as group ids. Neither may signal the processes of the
// other, and both differ from root.
constexpr uid_t kLauncherUid = 65533;
constexpr uid_t kOtherUid = 65534;

// A launcher of an unprivileged user whose armed job holds a given session.
ORBEL_TEST_ROLE(UnprivilegedLauncher) {
  fs::path dir(std::getenv(kRoleDir));
  const char* session_text = std::getenv(kRoleSession);
  // The order matters: groups and group id are changed first, because after setuid the process no
  // longer has the right to change them.
  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_EQ(::setgid(kLauncherUid), 0);
  ASSERT_EQ(::setuid(kLauncherUid), 0);
  // Made after the change of user, so the keeper runs as that user too and is bound by the same
  // limits on signalling.
  auto job = platform::Job::create();
  ASSERT_TRUE(job) << job.error().text;
  ASSERT_TRUE((*job)->add_session(static_cast<std::uint32_t>(std::stoul(session_text))));
  ASSERT_TRUE((*job)->set_kill_on_close(true));
  write_text(dir / "launcher.tmp", std::to_string((*job)->keeper_pid()) + "\n");
  fs::rename(dir / "launcher.tmp", dir / "launcher");
  for (;;) ::pause();
}

TEST(Job, AMemberTheKeeperMayNotSignalDoesNotKeepItScanning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
  TempFolder temp("unsignalable");
  const fs::path& dir = temp.path();
  // The launcher role writes its report into this folder after it has given up root, so other
  // users need write access.
  fs::permissions(dir, fs::perms::all);
  // One session with a member of the launcher's user and one of another
  // user, which the keeper may not signal. Each reports once it has taken
  // its user: a member the keeper finds still root's is one it may not
  // signal either, and it would end without ending it. Each closes its end
  // after its report, so a member that could not change its user ends the
  // wait.
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const auto take_user_and_report = [&](uid_t uid) {
    // Group before user, as setgid would be refused once root is given up. On failure the process
    // exits without a report, its end of the pipe closes, and the read in the test ends rather
    // than hanging.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    const pid_t self = ::getpid();
    (void)!::write(report[1], &self, sizeof self);
    ::close(report[1]);
    for (;;) ::pause();
  };
  // The session is started before the second fork, so both processes are in it. The leader takes
  // the other user, and the child takes the user the launcher will run as.
  ProcessGuard leader = ProcessGuard::fork([&] {
    ::setsid();
    if (::fork() == 0) take_user_and_report(kLauncherUid);
    take_user_and_report(kOtherUid);
    return 0;
  });
  ::close(report[1]);
  // A report this small is written whole: each read takes one.
  pid_t reported[2] = {0, 0};
  for (pid_t& pid : reported) ASSERT_EQ(::read(report[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ::close(report[0]);
  // The two reports can come in either order, so the leader is recognised by its pid and the
  // remaining one is the member the keeper may signal.
  ASSERT_TRUE(reported[0] == leader.pid() || reported[1] == leader.pid());
  const pid_t mine = reported[0] == leader.pid() ? reported[1] : reported[0];
  const auto mine_guard = ProcessGuard::other(static_cast<std::uint32_t>(mine));
  const auto other_user_member = static_cast<std::uint32_t>(leader.pid());

  ProcessGuard launcher = start_role("UnprivilegedLauncher", {std::string(kRoleDir) + "=" + dir.string(),
                                                               std::string(kRoleSession) + "=" +
                                                                   std::to_string(leader.pid())});
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "launcher"); })) << "the launcher didn't make its job";
  std::uint32_t keeper = 0;
  std::istringstream(read_text(dir / "launcher")) >> keeper;
  ASSERT_NE(keeper, 0u);
  const auto keeper_guard = ProcessGuard::other(keeper);
  launcher.kill();
  launcher.wait();

  // Three outcomes together: the member it may signal ends, the keeper ends too rather than
  // retrying for ever, and the other user's process is still running.
  EXPECT_TRUE(wait_until([&] { return !running(static_cast<std::uint32_t>(mine)); }))
      << "the keeper didn't end the member it may signal";
  EXPECT_TRUE(wait_until([&] { return !running(keeper); })) << "the keeper kept scanning for a member it can't end";
  EXPECT_TRUE(running(other_user_member));
}

// ---------------------------------------------------------------------------
// A session's id reused: the launcher's job keeps a session whose last
// process has just ended, and the next process of a new pid namespace is
// given that id and starts a session of its own.

constexpr const char* kRoleReuse = "ORBEL_JOB_TEST_ROLE_REUSE";
// Its values: whether the launcher asks its job about the new process
// before it is killed.
constexpr std::string_view kAskTheJob = "ask";
constexpr std::string_view kLeaveTheJob = "leave";

// Makes a file appear with its full content in one step. The other side polls for its existence
// and reads it at once, so writing under the final name could hand it a partial line.
void publish(const fs::path& file, const std::string& text) {
  write_text(file.string() + ".tmp", text);
  fs::rename(file.string() + ".tmp", file);
}

// A launcher whose engine ends and leaves a child in its session; it reports
// the session and, once another process has the session's id, what its job
// says of that process (the members are asked last: that forgets the
// session).
ORBEL_TEST_ROLE(LauncherOfAnEndedSession) {
  fs::path dir(std::getenv(kRoleDir));
  const auto jobs = std::make_shared<LauncherJob>();
  auto child = spawn_in_job(jobs, standin_command(dir / "pelora-engine", dir), {});
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_TRUE(child->process.wait_ended(std::chrono::seconds(20)));
  JobHandle job = child->job;
  ASSERT_TRUE(job);
  const std::uint32_t session = child->pid;
  // From here the session is kept only by the child that the engine left running in it.
  drop_engine_child(*child);
  // In order: session, keeper pid, whether the session is still known, whether the job is armed.
  // The bools are printed as 1 or 0.
  publish(dir / "launcher", std::to_string(session) + " " + std::to_string(job->keeper_pid()) + " " +
                                std::to_string(job->has_session(session)) + " " +
                                std::to_string(jobs->armed()) + "\n");
  // Longer than the default twenty seconds, because the driver first has to end the child and may
  // need several forks to hit the id.
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "reused"); }, 60));
  // Read before the members are asked, which would forget the session and make this false.
  const bool remembered = job->has_session(session);
  // Asked or not: a launcher that dies before it looks at its job again
  // still holds the ended session in its keeper.
  bool contained = false, listed = false;
  if (std::string_view(std::getenv(kRoleReuse)) == kAskTheJob) {
    // In the "leave" round neither question is put and both results stay false, the value the
    // driver expects in either round.
    contained = job->contains(session);
    auto members = job->members();
    listed = std::any_of(members.begin(), members.end(),
                         [&](const platform::ProcessInfo& p) { return p.pid == session; });
  }
  publish(dir / "checks",
          std::to_string(remembered) + " " + std::to_string(contained) + " " + std::to_string(listed) + "\n");
  for (;;) ::pause();
}

// The first process of a new pid namespace: it ends the session's last
// process, gives the next process the session's id, then kills the launcher.
ORBEL_TEST_ROLE(ReuseOfAnEndedSessionsId) {
  // Orphans in a pid namespace are handed to its first process. Only in that place can this role
  // reap the engine's child and so free the session's id.
  ASSERT_EQ(::getpid(), 1) << "runs only as the first process of a pid namespace";
  fs::path dir(std::getenv(kRoleDir));
  // Proof for the outer test that this role ran at all; an exit code of 0 alone would not show it.
  write_text(dir / "driver-ran", "");
  // No variables are given: the launcher gets the folder and the ask or leave choice from this
  // process's own environment.
  ProcessGuard launcher = start_role("LauncherOfAnEndedSession", {});
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "launcher"); })) << "the launcher didn't start its engine";
  std::uint32_t session = 0, keeper = 0;
  int kept = 0, armed = 0;
  std::istringstream(read_text(dir / "launcher")) >> session >> keeper >> kept >> armed;
  // One less than this is written below as the last pid used, and pid 1 is this process itself.
  ASSERT_GT(session, 1u);
  ASSERT_TRUE(kept) << "the session was forgotten while its child still ran";
  ASSERT_TRUE(armed);
  auto left = read_pidfile(dir / "child");
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(left[0].sid, session);

  // The child was orphaned to this process: once it is reaped no process is
  // left in the session, and its id is free.
  ::kill(static_cast<pid_t>(left[0].pid), SIGKILL);
  ASSERT_EQ(::waitpid(static_cast<pid_t>(left[0].pid), nullptr, 0), static_cast<pid_t>(left[0].pid));
  pid_t other = 0;
  // Another process in the namespace may fork between the write and the fork here and take the id.
  // A process that got a different pid is ended and reaped before the next try, up to twenty
  // times.
  for (int attempt = 0; attempt < 20 && static_cast<std::uint32_t>(other) != session; ++attempt) {
    if (other > 0) {
      ::kill(other, SIGKILL);
      ::waitpid(other, nullptr, 0);
    }
    int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(last, 0) << std::strerror(errno);
    // The kernel gives out the pid after the one stored here: for session 42, writing 41 makes the
    // next fork get 42.
    std::string text = std::to_string(session - 1);
    ASSERT_EQ(::write(last, text.data(), text.size()), static_cast<ssize_t>(text.size())) << std::strerror(errno);
    ::close(last);
    other = ::fork();
    // Starting a session gives it the id of its leader, so this one has exactly the number the job
    // still holds for the ended session.
    if (other == 0) {
      ::setsid();
      for (;;) ::pause();
    }
    ASSERT_GT(other, 0);
  }
  ASSERT_EQ(static_cast<std::uint32_t>(other), session) << "no new process got the session's id";
  // Until the child has run setsid it is still in this process's session, and the job would be
  // asked about the wrong situation.
  ASSERT_TRUE(wait_until([&] { return ::getsid(other) == other; }));
  publish(dir / "reused", std::to_string(other) + "\n");

  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "checks"); })) << "the launcher didn't look at its job";
  // These start at the values that fail, so an empty "checks" file can't pass.
  int remembered = 0, contained = 1, listed = 1;
  std::istringstream(read_text(dir / "checks")) >> remembered >> contained >> listed;
  EXPECT_TRUE(remembered) << "the session was forgotten before the job was asked about the new process";
  EXPECT_FALSE(contained) << "the job counts a process in a new session with a reused id as a member";
  EXPECT_FALSE(listed) << "the job lists a process in a new session with a reused id";

  launcher.kill();
  launcher.wait();
  // Once the keeper has seen the launcher go, it has done all it will do.
  EXPECT_TRUE(wait_until([&] { return !running(keeper); })) << "the keeper didn't end";
  EXPECT_TRUE(running(static_cast<std::uint32_t>(other))) << "the keeper ended a process that only got a reused id";
}

// Gives the role above a pid namespace of its own (and a user namespace when
// not root) with its own /proc; never returns. A reason to skip goes to
// `report` with exit code kNoNamespace.
constexpr int kNoNamespace = 77;

// Runs in a forked process: enters the namespaces, forks the namespace's first process, which
// mounts /proc and turns into the role, and then waits to pass its exit code on.
[[noreturn]] void enter_namespaces(int report, const fs::path& log, const std::vector<std::string>& id_maps,
                                   char* const* argv, char* const* envp) {
  // Used on both sides of the fork below. In the inner process the exit code kNoNamespace reaches
  // the outer one through waitpid and is passed on, so the test sees a skip either way.
  auto give_up = [&](const char* why) {
    std::string text = std::string(why) + " (errno " + std::to_string(errno) + ")";
    (void)!::write(report, text.data(), text.size());
    ::_exit(kNoNamespace);
  };
  // An empty list means the test runs as root, which needs no user namespace to make the other
  // two.
  int flags = CLONE_NEWPID | CLONE_NEWNS | (id_maps.empty() ? 0 : CLONE_NEWUSER);
  if (::unshare(flags) != 0) give_up("the system refuses new namespaces");
  // In the order of id_maps. The setgroups file has to say "deny" first, or the kernel refuses an
  // unprivileged process's gid_map.
  const char* map_files[] = {"/proc/self/setgroups", "/proc/self/uid_map", "/proc/self/gid_map"};
  for (std::size_t i = 0; i < id_maps.size(); ++i) {
    int fd = ::open(map_files[i], O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, id_maps[i].data(), id_maps[i].size()) < 0) give_up("no user namespace ids");
    ::close(fd);
  }
  // unshare does not move its caller into the new pid namespace, only the children made
  // afterwards. This first one becomes its process 1.
  pid_t first = ::fork();
  if (first < 0) give_up("fork");
  if (first == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Without this the mount of /proc could spread to the system's own mount tree where mounts are
    // shared.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) give_up("no private mounts");
    // The inherited /proc still shows the pids of the outer namespace, while the role and its
    // keeper look processes up by their new ones.
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      give_up("can't mount /proc");
    // Opened only to learn whether it can be written. A system that forbids it leads to a skip
    // here instead of a failure in the role.
    int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (last < 0) give_up("/proc/sys/kernel/ns_last_pid can't be written");
    ::close(last);
    // The descriptor itself closes on exec, but the copies made by dup2 don't carry that flag, so
    // the role writes its output to the log.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) give_up("log");
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  // The role's exit code is passed through, and an end by signal becomes 128 plus the signal's
  // number, for example 137 for SIGKILL. The wait is repeated when a signal interrupts it.
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

void run_reuse_of_an_ended_sessions_id(std::string_view ask);

TEST(Job, AProcessGivenTheIdOfAnEndedSessionIsNoMemberAndOutlivesTheLauncher) {
  for (std::string_view ask : {kAskTheJob, kLeaveTheJob}) {
    SCOPED_TRACE(ask);
    run_reuse_of_an_ended_sessions_id(ask);
    // ASSERT and GTEST_SKIP return only from the function they stand in, so the loop has to stop
    // by itself. A failed EXPECT lets the second round run.
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  }
}

void run_reuse_of_an_ended_sessions_id(std::string_view ask) {
  TempFolder temp("reused-id");
  const fs::path& dir = temp.path();
  const std::string d = dir.string();
  write_text(dir / "child.script", "pidfile " + d + "/child\nhang\n");
  install_standin(dir / "pelora-engine", "spawn self " + d + "/child.script\nwait-file " + d + "/child\nexit 0\n");

  std::vector<std::string> id_maps;
  // Without root the test becomes root in a user namespace. For user 1000 the map is "0 1000 1":
  // id 0 inside is 1000 outside, for a range of one id.
  if (::geteuid() != 0) {
    id_maps = {"deny", "0 " + std::to_string(::geteuid()) + " 1", "0 " + std::to_string(::getegid()) + " 1"};
  }
  RoleCommand command = role_command("ReuseOfAnEndedSessionsId", {std::string(kRoleDir) + "=" + d,
                                                                  std::string(kRoleReuse) + "=" + std::string(ask)});
  // Built before the fork and alive until it returns, like in start_role, because the new process
  // hands these pointers to execve.
  auto argv = command.argv();
  auto envp = command.envp();
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const fs::path log = dir / "driver.log";
  // Killed, the namespace's first process ends with its parent, and
  // everything in the namespace with it.
  ProcessGuard outer = ProcessGuard::fork(
      [&]() -> int { enter_namespaces(report[1], log, id_maps, argv.data(), envp.data()); });
  ::close(report[1]);

  // Longer than any single wait in the role, the longest of which is sixty seconds, so a step that
  // gets stuck there normally reports its own reason first.
  const std::optional<int> ended = outer.wait(std::chrono::seconds(120));
  if (!ended) {
    outer.kill();
    outer.wait();
  }
  // The zero only fills in for a missing status; the assertion on `ended` below returns before it
  // could be taken for success.
  const int status = ended.value_or(0);
  std::string reason;
  char buf[256];
  // Ends when no process holds the write end any more. This process has closed its copy, the
  // role's closes on exec, and a hung outer process was killed above.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) reason.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  ASSERT_TRUE(ended) << "the test in its namespace hung\n" << read_text(log);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << reason;
  // A test program that finds no test to run can also exit with 0, so the marker is required
  // before the exit code is believed.
  ASSERT_TRUE(fs::exists(dir / "driver-ran")) << read_text(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test in its namespace failed\n" << read_text(log);
}

// A launcher whose job holds one process, in a session of its own, and
// which starts a candidate with the job handed down. It leaves the job armed
// the other way from what the candidate is to set, so the end shows whose
// setting held.
ORBEL_TEST_ROLE(LauncherHandingDownItsJob) {
  const fs::path dir(std::getenv(kRoleDir));
  const bool candidate_arms = std::string(std::getenv(kRoleMode)) == "armed";
  int started[2];
  ASSERT_EQ(::pipe(started), 0);
  // Forked before the job exists, so it has no copy of the job's channel that could keep the job
  // held after the launcher and the candidate are gone.
  const pid_t member = ::fork();
  if (member == 0) {
    ::setsid();
    (void)::write(started[1], "s", 1);
    ::close_range(3, ~0U, 0);
    for (;;) ::pause();
  }
  char byte;
  // The byte is sent after setsid, so the member's session exists by the time it is added to the
  // job.
  ASSERT_EQ(::read(started[0], &byte, 1), 1);
  auto job = platform::Job::create();
  ASSERT_TRUE(job) << job.error().text;
  ASSERT_TRUE((*job)->add_session(static_cast<std::uint32_t>(member)));
  // If the candidate is to arm, this leaves the job disarmed, and the other way round. A setting
  // that got lost would then give the wrong end in either mode.
  ASSERT_TRUE((*job)->set_kill_on_close(!candidate_arms));
  const int handed = ::dup((*job)->handle());  // not close-on-exec: the candidate inherits it
  // Blanks and a plus sign surround the number on purpose: descriptor 7 is handed over as " +7 ",
  // which the candidate has to accept.
  RoleCommand command = role_command("CandidateTakingTheJob", {std::string(kTrialJobVariable) + "= +" +
                                                               std::to_string(handed) + " "});
  auto argv = command.argv();
  auto envp = command.envp();
  const pid_t candidate = ::fork();
  // Output and errors go to a file that the test prints when a wait fails. The handed descriptor
  // stays open across the exec.
  if (candidate == 0) {
    const int out = ::open((dir / "candidate.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  write_text(dir / "launcher.tmp", std::to_string(member) + " " + std::to_string(candidate) + " " +
                                       std::to_string((*job)->keeper_pid()) + "\n");
  fs::rename(dir / "launcher.tmp", dir / "launcher");
  for (;;) ::pause();
}

// Takes over the job, sets it as the mode says and reports "held". After the launcher is gone it
// counts the members, which needs a keeper that still serves the job, and then waits to be killed.
ORBEL_TEST_ROLE(CandidateTakingTheJob) {
  const fs::path dir(std::getenv(kRoleDir));
  init_log(dir / "candidate.log", false);
  LauncherJob jobs;
  take_trial_job(jobs);
  // Taking the job removes the variable, so a program started later doesn't inherit a descriptor
  // number that means nothing to it.
  EXPECT_EQ(std::getenv(std::string(kTrialJobVariable).c_str()), nullptr);
  JobHandle held = jobs.held_job();
  ASSERT_TRUE(held);
  jobs.set_armed(std::string(std::getenv(kRoleMode)) == "armed");
  // Empty, so it needs no rename: only its existence counts.
  write_text(dir / "held", "");
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "launcher-gone"); }, 60));
  auto members = held->count_members();
  ASSERT_TRUE(members) << members.error().text;
  write_text(dir / "count.tmp", std::to_string(*members));
  fs::rename(dir / "count.tmp", dir / "count");
  for (;;) ::pause();
}

// The job a launcher hands down outlives that launcher while the candidate
// holds it, and the candidate's setting decides what its own end does.
TEST(Job, AJobHandedDownOutlivesItsLauncherAndEndsAsTheCandidateLeavesIt) {
  for (const std::string mode : {"armed", "disarmed"}) {
    SCOPED_TRACE(mode);
    TempFolder temp("handed-down-" + mode);
    const fs::path& dir = temp.path();
    ProcessGuard launcher =
        start_role("LauncherHandingDownItsJob", {std::string(kRoleDir) + "=" + dir.string(), std::string(kRoleMode) + "=" + mode});
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "launcher"); })) << "the launcher didn't start";
    std::uint32_t member_pid = 0, candidate_pid = 0, keeper_pid = 0;
    std::istringstream(read_text(dir / "launcher")) >> member_pid >> candidate_pid >> keeper_pid;
    ProcessGuard member = ProcessGuard::other(member_pid);
    ProcessGuard candidate = ProcessGuard::other(candidate_pid);
    ProcessGuard keeper = ProcessGuard::other(keeper_pid);
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "held"); })) << read_text(dir / "candidate.out");
    EXPECT_NE(read_text(dir / "candidate.log")
                  .find("launcher: holding the job of the launcher that started this one (1 process(es) in it)"),
              std::string::npos)
        << read_text(dir / "candidate.log");

    ASSERT_TRUE(launcher.kill());
    ASSERT_TRUE(launcher.wait());
    // Written after the launcher was waited for, so the candidate's count is sure to be made
    // without it.
    write_text(dir / "launcher-gone", "");
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "count"); })) << read_text(dir / "candidate.out");
    EXPECT_EQ(read_text(dir / "count"), "1") << "the job lost its member with the launcher that handed it down";

    // The candidate is the last holder of the job, so its end is what the keeper now acts on: it
    // ends the member if the candidate armed the job and leaves it running otherwise.
    ASSERT_TRUE(candidate.kill());
    ASSERT_TRUE(keeper.wait()) << "the keeper outlived the last launcher holding its job";
    if (mode == "armed") {
      EXPECT_TRUE(member.wait()) << "the job's member outlived the candidate";
    } else {
      EXPECT_TRUE(running(member_pid)) << "a disarmed job ended its member";
    }
  }
}

// Anything but a job keeper's channel is refused, left as it was and
// never written to; the variable is gone afterwards in every case.
TEST(Job, AHandedDownValueThatIsNoJobIsRefusedAndLeftAlone) {
  TempFolder temp("not-a-job");
  init_log(temp.path() / "launcher.log", false);
  const int file = ::open((temp.path() / "launcher.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  int talker[2];  // a local socket whose other end answers, but not as a keeper
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, talker), 0);
  // Leaves twelve bytes waiting at the other end, so a reader there gets an answer at once, only
  // not one a keeper would give.
  ASSERT_EQ(::write(talker[1], "hello there\n", 12), 12);
  int hung_up[2];  // one whose other end is gone
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hung_up), 0);
  ::close(hung_up[1]);
  // A number that was a valid descriptor a moment ago and has been closed.
  int closed = ::dup(file);
  ::close(closed);

  const std::string refused = "launcher: the job handed over isn't one; not using it";
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool logged;
  };
  // An unset or blank variable means no job was handed over and logs nothing. The other values
  // claim to be one and have to log the refusal. 99999999999 is larger than a 32-bit int can hold,
  // so it must not be cut down to some other number.
  const Case cases[] = {
      {"unset", std::nullopt, false},
      {"blank", " \t", false},
      {"not a number", "job", true},
      {"zero", "0", true},
      {"negative", "-3", true},
      {"beyond any descriptor", "99999999999", true},
      {"a closed descriptor", std::to_string(closed), true},
      {"a file", std::to_string(file), true},
      {"a pipe", std::to_string(pipe_ends[1]), true},
      {"a socket whose peer is no keeper", std::to_string(talker[0]), true},
      {"a socket whose peer is gone", std::to_string(hung_up[0]), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) ::setenv(std::string(kTrialJobVariable).c_str(), c.value->c_str(), 1);
    // The log grows over the rounds; only what is added after this point belongs to the case.
    const auto log_size = fs::file_size(temp.path() / "launcher.log");
    LauncherJob jobs;
    take_trial_job(jobs);
    EXPECT_EQ(std::getenv(std::string(kTrialJobVariable).c_str()), nullptr);
    EXPECT_FALSE(jobs.held_job());
    const std::string added = read_text(temp.path() / "launcher.log").substr(log_size);
    EXPECT_EQ(added.find(refused) != std::string::npos, c.logged) << added;
  }
  // Refused descriptors still belong to whoever opened them, so each has to be open after all the
  // cases.
  for (int fd : {file, pipe_ends[1], talker[0], hung_up[0]}) EXPECT_GE(::fcntl(fd, F_GETFD), 0) << fd << " was closed";
  EXPECT_EQ(fs::file_size(temp.path() / "launcher.lock"), 0u);
  // With no timeout, poll returns 0 only if there is nothing to read and no hang-up. The write end
  // is still open here, so a non-zero result would mean that bytes were written.
  pollfd written{pipe_ends[0], POLLIN, 0};
  EXPECT_EQ(::poll(&written, 1, 0), 0) << "something was written to the pipe";
  for (int fd : {file, pipe_ends[0], pipe_ends[1], talker[0], talker[1], hung_up[0]}) ::close(fd);
}

// A pid alone may come to name another process, so a handle is opened with pid and start time
// together. One tick off has to be refused, with the process left running, while the true pair
// opens and can be signalled.
TEST(ProcessHandle, RefusesAProcessWhoseStartTimeNoLongerMatches) {
  TempFolder temp("reuse");
  const fs::path& dir = temp.path();
  fs::path exe = install_standin(dir / "sleeper", "hang\n");
  platform::EngineLaunch launch{exe, {exe.string()}, {}, dir};
  auto held = platform::start_held_engine(launch);
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->release());
  auto info = platform::read_process(held->pid());
  ASSERT_TRUE(info);
  // A listing taken before the id was reused carries another start time.
  auto stale = platform::ProcessHandle::open(info->pid, info->start_time + 1);
  EXPECT_FALSE(stale);
  EXPECT_TRUE(running(held->pid()));
  auto current = platform::ProcessHandle::open(info->pid, info->start_time);
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->send(platform::ProcessSignal::kKill));
  EXPECT_TRUE(held->process.wait_ended(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace orbel
