// Containment of real process trees started by the stand-in engine: own,
// git-named and foreign processes, processes that ignore SIGTERM, trees that
// keep forking, zombies.

#include <gtest/gtest.h>
#include <signal.h>

#include "integration/job/engine_fixture.hpp"
#include "supervise/containment.hpp"
#include "supervise/spawn.hpp"

namespace orbel {
namespace {

using namespace orbel::testing;

// Shortened waits. A process asked to end that does not ignore the request
// must be gone within its grace also on a loaded machine under the
// sanitizers, or it would be counted as one that had to be terminated.
ContainTimings fast_timings() {
  // Fields ending in _seconds take fractions of a second, those ending in _ms whole milliseconds,
  // so a wait of 0.5 in one is 500 in the other. Each poll interval must stay far below the wait
  // it divides: 10 ms against a grace of 1 s, 20 ms against 0.5 s for git.
  ContainTimings t;
  t.grace_seconds = 1.0;
  t.grace_poll_ms = 10;
  t.terminate_pass_ms = 10;
  t.git_wait_seconds = 0.5;
  t.git_poll_ms = 20;
  t.end_main_close_ms = 1000;
  t.end_main_kill_ms = 5000;
  t.close_grace_ms = 1000;
  return t;
}

// Each test gets its own folder, job and engine path. A test sets pids and writes its scripts
// first, then calls start, notes the log size, acts, and checks just the log text added since.
// Members are destroyed in reverse order, so the fixture lets go of the job before the folder is
// removed.
class Containment : public ::testing::Test {
 protected:
  void SetUp() override {
    log_file = test_log();
    dir = temp.path();
    own = dir / "own";
    engine = own / "pelora-engine";
    // Ownership is set by the folder and by the engine's path. Programs the tests install outside
    // the own folder, under "elsewhere" or "own-other", therefore count as foreign.
    jobs->set_own_programs({own}, {engine});
  }

  // Starts the engine with `script` and waits until `pidfile` has `count` lines.
  EngineChild start(const std::string& script, std::size_t count) {
    // The script is installed with the program, so "spawn self" can be given another script for
    // the child while the engine follows this one.
    install_standin(engine, script);
    auto child = spawn_in_job(jobs, standin_command(engine, dir), {});
    // EXPECT rather than ASSERT, since ASSERT returns without a value and can't be used in a
    // function that gives one. After a failed spawn the caller gets an empty EngineChild.
    EXPECT_TRUE(child) << child.error().text;
    if (!child) return EngineChild{};
    // Reads pids, so the test must have set it before calling start. If the lines don't come in
    // time the failure is recorded, but the child is still returned for the caller to end.
    EXPECT_TRUE(wait_until([&] { return read_pidfile(pids).size() >= count; }));
    // Dereferencing the result gives an lvalue, which a plain return would try to copy; the move
    // hands the child over to the caller.
    return std::move(*child);
  }

  std::string script(const std::string& name, const std::string& text) {
    write_text(dir / name, text);
    return (dir / name).string();
  }

  // The offset must come from log_size() on the same log; one past the end would make substr
  // throw.
  std::string log_since(std::size_t offset) const { return read_text(log_file).substr(offset); }
  std::size_t log_size() const { return read_text(log_file).size(); }

  // The pids stand in the order the processes wrote them, which is a race between them and not the
  // order of spawning.
  std::vector<std::uint32_t> pid_list() const {
    std::vector<std::uint32_t> list;
    for (const auto& l : read_pidfile(pids)) list.push_back(l.pid);
    return list;
  }

  TempFolder temp{"contain"};
  const std::shared_ptr<LauncherJob> jobs = std::make_shared<LauncherJob>();
  fs::path log_file, dir, own, engine;
  fs::path pids = fs::path();
  void TearDown() override {
    // Whatever an assertion left running of the engine's trees ends with the test.
    if (JobHandle job = jobs->job()) {
      // The guard is a temporary that goes at the end of the statement, and its going is what ends
      // the member.
      for (const auto& member : job->members()) ProcessGuard::other(member.pid);
    }
  }
};

TEST_F(Containment, EndsOwnProcessesAndTerminatesThoseThatIgnoreTheRequestAfterTheGrace) {
  pids = dir / "pids";
  // ignore-term stands before pidfile: once the pid can be read, SIGTERM is already ignored, so
  // the test can't send its request too early.
  std::string kid = script("kid.script", "ignore-term\npidfile " + pids.string() + "\nhang\n");
  std::string polite = script("polite.script", "pidfile " + pids.string() + "\nhang\n");
  // The polite one is started before the engine ignores SIGTERM (an ignored
  // signal stays ignored in children).
  EngineChild child = start("spawn self " + polite + "\nspawn self " + kid + "\nignore-term\npidfile " +
                                pids.string() + "\nhang\n",
                            3);
  auto all = pid_list();
  ASSERT_EQ(all.size(), 3u);
  // Taken after the tree is up and just before the action, so lines from starting it, or from
  // earlier tests, aren't counted.
  std::size_t from = log_size();

  end_group(child, "test end", fast_timings());

  for (auto pid : all) EXPECT_FALSE(running(pid)) << pid;
  std::string log = log_since(from);
  for (auto pid : all)
    EXPECT_EQ(count_of(log, "containment: test end: asking " + std::to_string(pid) + " (pelora-engine) to end"), 1u)
        << log;
  // The engine and the kid ignore SIGTERM; the polite one ended within the grace.
  EXPECT_EQ(count_of(log, "didn't end within 3s; terminating it"), 2u) << log;
  EXPECT_EQ(count_of(log, "containment: test end: " + std::to_string(child.pid) +
                              " (pelora-engine) didn't end within 3s; terminating it"),
            1u);
  EXPECT_FALSE(jobs->armed());
  auto status = try_wait_engine(child);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, ExitStatus::kSignaled);
  // SIGKILL shows that the engine was terminated after the grace; had the request ended it, the
  // code would be SIGTERM.
  EXPECT_EQ(status->code, SIGKILL);
  drop_engine_child(child);
}

TEST_F(Containment, LetsGitFinishAndListsTheGitProcessesStillRunning) {
  pids = dir / "pids";
  // Installed inside the own folder on purpose: the git name must win over the folder, or this
  // process would be ended with the engine.
  fs::path git = install_standin(own / "git-helper", "");
  std::string git_script = script("git.script", "pidfile " + pids.string() + "\nhang\n");
  EngineChild child = start("spawn " + git.string() + " " + git_script + "\npidfile " + pids.string() + "\nhang\n", 2);
  auto all = pid_list();
  ASSERT_EQ(all.size(), 2u);
  // Either process may have written its pid first, so the git one is found as the one that isn't
  // the engine.
  std::uint32_t git_pid = all[0] == child.pid ? all[1] : all[0];
  std::size_t from = log_size();

  end_group(child, "quit", fast_timings());

  EXPECT_FALSE(running(child.pid));
  EXPECT_TRUE(running(git_pid)) << "a git process was ended";
  std::string log = log_since(from);
  EXPECT_EQ(count_of(log, "containment: quit: letting git finish (" + std::to_string(git_pid) + " git-helper)"), 1u)
      << log;
  EXPECT_EQ(count_of(log, "containment: 1 git process(es) still running 5s later (" + std::to_string(git_pid) +
                              " git-helper); leaving them so git releases its own locks"),
            1u)
      << log;
  EXPECT_EQ(count_of(log, "terminating it"), 0u) << log;
  drop_engine_child(child);
}

TEST_F(Containment, LeavesForeignProcessesRunningAndReportsEachOnce) {
  pids = dir / "pids";
  fs::path foreign_tool = install_standin(dir / "elsewhere" / "foreign-tool", "");
  // A folder whose name only begins like the own folder is not inside it.
  fs::path sibling_tool = install_standin(dir / "own-other" / "tool", "");
  // Run twice: by the sibling tool, and by the engine's program started from the foreign tool.
  // Both write to "under", which is why two lines are awaited there.
  std::string under = script("under.script", "pidfile " + (dir / "under").string() + "\nhang\n");
  std::string foreign =
      script("foreign.script", "pidfile " + (dir / "foreign").string() + "\nspawn " + engine.string() + " " + under +
                                   "\nhang\n");
  // Its parent ends at once: what it runs decides alone.
  std::string orphan_under = script("orphan-under.script", "pidfile " + pids.string() + "\nhang\n");
  std::string orphaning = script("orphaning.script", "pidfile " + (dir / "orphaning").string() + "\nspawn " +
                                                          engine.string() + " " + orphan_under + "\nexit 0\n");
  std::string kid = script("kid.script", "ignore-term\npidfile " + pids.string() + "\nhang\n");
  // Six processes stay: the engine, its kid and the orphan write to pids and are to end; the
  // foreign tool, the engine program below it and the sibling tool are to be left. An own program
  // under a living foreign parent thus counts as foreign.
  EngineChild child = start("spawn " + foreign_tool.string() + " " + foreign + "\nspawn " + sibling_tool.string() +
                                " " + under + "\nspawn " + foreign_tool.string() + " " + orphaning +
                                "\nspawn self " + kid + "\npidfile " + pids.string() + "\nhang\n",
                            3);
  // start waited just for the three lines in pids; the other files are filled by processes that
  // run at their own pace.
  ASSERT_TRUE(wait_until([&] {
    return read_pidfile(dir / "under").size() == 2 && read_pidfile(dir / "foreign").size() == 1;
  }));
  // Ending can take a while (a sanitizer's exit checks), and until it has
  // ended the orphan still has a foreign parent.
  ASSERT_TRUE(wait_until([&] {
    auto orphaning_pids = read_pidfile(dir / "orphaning");
    // The size is checked first, as the file may not have its line yet and index 0 would then be
    // out of range.
    return orphaning_pids.size() == 1 && !running(orphaning_pids[0].pid);
  }));
  std::vector<std::uint32_t> foreigners{read_pidfile(dir / "foreign")[0].pid};
  for (const auto& l : read_pidfile(dir / "under")) foreigners.push_back(l.pid);
  // The guards live until the test returns, so the processes that end_group is meant to leave
  // don't outlast it.
  std::vector<ProcessGuard> left_running;
  for (auto pid : foreigners) left_running.push_back(ProcessGuard::other(pid));
  auto owned = pid_list();
  ASSERT_EQ(owned.size(), 3u);
  std::size_t from = log_size();

  end_group(child, "failure", fast_timings());

  std::string log = log_since(from);
  for (auto pid : owned) EXPECT_FALSE(running(pid)) << pid << "\n" << log;
  for (auto pid : foreigners) {
    EXPECT_TRUE(running(pid)) << pid;
    // One line per pid, however often the job is looked at while it is being ended.
    EXPECT_EQ(count_of(log, "supervisor: pid " + std::to_string(pid) + " ("), 1u) << log;
  }
  EXPECT_EQ(count_of(log, "in pelora-engine's job isn't one of Pelora's own programs; leaving it"), 3u) << log;
  EXPECT_EQ(count_of(log, "supervisor: left 3 process(es) that aren't Pelora's own running"), 1u) << log;
  drop_engine_child(child);
}

TEST_F(Containment, FreezesAWholeTreeAndThawsIt) {
  pids = dir / "pids";
  std::string kid = script("kid.script", "pidfile " + pids.string() + "\nhang\n");
  EngineChild child = start("spawn self " + kid + "\nspawn self " + kid + "\npidfile " + pids.string() + "\nhang\n", 3);
  auto all = pid_list();
  ASSERT_EQ(all.size(), 3u);

  EXPECT_TRUE(suspend_group(child));
  // A stop signal takes effect a little after it is sent, so the state is polled: T is stopped,
  // and S below is sleeping again.
  for (auto pid : all) EXPECT_TRUE(wait_until([&] { return process_state(pid) == 'T'; })) << pid;
  resume_suspended(child);
  EXPECT_TRUE(child.frozen.empty());
  for (auto pid : all) EXPECT_TRUE(wait_until([&] { return process_state(pid) == 'S'; })) << pid;

  end_group(child, "test end", fast_timings());
  drop_engine_child(child);
}

TEST_F(Containment, ReportsATreeThatKeepsForkingAsNotFullyFrozen) {
  // A foreign helper, never frozen, starts one more git-named process (which
  // is always frozen) each time the test asks; the test asks at every pass,
  // so each pass finds a process it has not seen.
  pids = dir / "engine.pids";
  const fs::path kids = dir / "kids";
  const fs::path git = install_standin(dir / "elsewhere" / "git-kid", "");
  const std::string kid = script("kid.script", "pidfile " + kids.string() + "\nhang\n");
  std::string helper_script;
  // The helper blocks on go1, starts a git process, then blocks on go2, and so on up to go4. The
  // count must match the passes suspend_group makes, or a later pass would wait for a process that
  // never starts.
  for (int n = 1; n <= 4; ++n) {
    helper_script += "wait-file " + (dir / ("go" + std::to_string(n))).string() + "\nspawn " + git.string() + " " +
                     kid + "\n";
  }
  const fs::path helper = install_standin(dir / "elsewhere" / "helper", "");
  EngineChild child = start("spawn " + helper.string() + " " + script("helper.script", helper_script + "hang\n") +
                                "\npidfile " + pids.string() + "\nhang\n",
                            1);
  std::size_t passes = 0;
  // Stands in for the listing of the job. It releases the helper and returns the list once the new
  // process has written its pid and is in the job, so no pass can miss it.
  auto one_more_each_pass = [&] {
    ++passes;
    write_text(dir / ("go" + std::to_string(passes)), "");
    EXPECT_TRUE(wait_until([&] {
      auto started = read_pidfile(kids);
      return started.size() == passes && child.job->contains(started.back().pid);
    }));
    return job_processes(child.job);
  };

  EXPECT_FALSE(suspend_group(child, one_more_each_pass));
  EXPECT_EQ(passes, 4u);
  // One engine plus four git processes; the helper is in the job too, but being foreign it isn't
  // frozen.
  EXPECT_EQ(child.frozen.size(), 5u) << "the engine and each pass's new process";

  end_group(child, "test end", fast_timings());
  drop_engine_child(child);
}

TEST_F(Containment, FreezingIsSkippedWhenItIsNotUsable) {
  pids = dir / "pids";
  EngineChild child = start("pidfile " + pids.string() + "\nhang\n", 1);
  set_suspend_usable(false);
  EXPECT_FALSE(suspend_group(child));
  // The setting is not part of the fixture and would carry over to later tests, so it is put back
  // before anything is checked.
  set_suspend_usable(true);
  EXPECT_TRUE(child.frozen.empty());
  EXPECT_NE(process_state(child.pid), 'T');
  end_group(child, "test end", fast_timings());
  drop_engine_child(child);
}

TEST_F(Containment, NeverReportsZombiesAsSurvivors) {
  pids = dir / "pids";
  std::string quick = script("quick.script", "pidfile " + (dir / "quick").string() + "\nexit 0\n");
  // The kid ignores SIGTERM, so end_group has to go through its grace and terminate step while the
  // zombie is there.
  std::string kid = script("kid.script", "ignore-term\npidfile " + pids.string() + "\nhang\n");
  // The stand-in never reaps its children: the quick one stays a zombie.
  EngineChild child = start("spawn self " + quick + "\nspawn self " + kid + "\npidfile " + pids.string() + "\nhang\n", 2);
  // The file exists a moment before its line is written.
  ASSERT_TRUE(wait_until([&] { return read_pidfile(dir / "quick").size() == 1; }));
  std::uint32_t zombie = read_pidfile(dir / "quick")[0].pid;
  ASSERT_TRUE(wait_until([&] { return process_state(zombie) == 'Z'; }));
  auto listed = job_pid_list(child.job);
  EXPECT_EQ(std::find(listed.begin(), listed.end(), zombie), listed.end());
  std::size_t from = log_size();

  end_group(child, "test end", fast_timings());

  std::string log = log_since(from);
  // The blanks and the bracket keep the pid from matching inside a longer number.
  EXPECT_EQ(log.find(" " + std::to_string(zombie) + " ("), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "survive TerminateProcess"), 0u) << log;
  drop_engine_child(child);
}

TEST_F(Containment, OutsideAJobEndsTheMainProcessAloneAndKeepsAnEarlierExitCode) {
  pids = dir / "pids";
  EngineChild running_child = start("pidfile " + pids.string() + "\nhang\n", 1);
  // The child was started in the job; clearing the flag makes end_group treat it as one without.
  running_child.in_job = false;
  EXPECT_TRUE(is_in_group(running_child, running_child.pid));
  std::size_t from = log_size();
  end_group(running_child, "no job", fast_timings());
  EXPECT_EQ(count_of(log_since(from), "containment: no job: ending " + std::to_string(running_child.pid)), 1u);
  ASSERT_TRUE(running_child.exit_status);
  EXPECT_EQ(running_child.exit_status->kind, ExitStatus::kSignaled);
  EXPECT_EQ(running_child.exit_status->code, SIGTERM);
  drop_engine_child(running_child);

  // Otherwise the first engine's line would satisfy start at once, before the second engine had
  // written its own.
  fs::remove(pids);
  EngineChild ended = start("pidfile " + pids.string() + "\nexit 4\n", 1);
  ended.in_job = false;
  // The engine must have ended by itself first; then end_group has nothing to end and must keep
  // exit code 4 instead of reporting a signal.
  ASSERT_TRUE(ended.process.wait_ended(std::chrono::seconds(20)));
  from = log_size();
  end_group(ended, "no job", fast_timings());
  EXPECT_EQ(count_of(log_since(from), "ending"), 0u);
  ASSERT_TRUE(ended.exit_status);
  EXPECT_EQ(ended.exit_status->kind, ExitStatus::kExited);
  EXPECT_EQ(ended.exit_status->code, 4);
  drop_engine_child(ended);
}

TEST_F(Containment, ClosingGracefullyEndsAnEngineThatIgnoresTheRequestAfterItsGrace) {
  pids = dir / "pids";
  struct Case {
    const char* script;
    int signal;
  };
  // The same call gives two ends: with SIGTERM ignored the engine is killed once the grace is
  // over, and without that the request itself ends it.
  for (const Case& c : {Case{"ignore-term\n", SIGKILL}, Case{"", SIGTERM}}) {
    SCOPED_TRACE(c.script);
    fs::remove(pids);
    EngineChild child = start(std::string(c.script) + "pidfile " + pids.string() + "\nhang\n", 1);
    close_gracefully(child, fast_timings());
    ASSERT_TRUE(child.process.wait_ended(std::chrono::seconds(20)));
    auto status = try_wait_engine(child);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, ExitStatus::kSignaled);
    EXPECT_EQ(status->code, c.signal);
    drop_engine_child(child);
  }
}

}  // namespace
}  // namespace orbel
