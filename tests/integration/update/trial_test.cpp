/*
 * Tests how a staged launcher takes over from the one that started it: it accepts the lock and
 * pipe handed to it, reports that it is ready, waits for the earlier launcher to end and moves
 * itself to the installed place. Most tests play both sides inside one process, with real pipes,
 * file locks and forked children. The last one starts a copy of this program as the candidate
 * below a parent script. The hand-over result comes first and is passed to the ready report; where
 * the promotion runs on the trial thread, that thread is joined before the files are read.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/quiet_mode.hpp"
#include "core/trial_record.hpp"
#include "platform/process.hpp"
#include "supervise/setup_counts.hpp"
#include "supervise/spawn.hpp"
#include "supervise/supervisor.hpp"
#include "update/release_check.hpp"
#include "update/trial.hpp"
#include "support/eventually.hpp"
#include "support/roles.hpp"
#include "update_fixture.hpp"

namespace orbel::updatetest {
namespace {

// Prints 8 to match the version in the trial settings, and its text shows later whether the staged
// file reached the installed place.
constexpr char kStagedBody[] = "#!/bin/sh\necho 8\n";

// A descriptor owned by the test.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source is left with -1, so the descriptor is closed by one owner.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a move onto itself would close the descriptor it is meant to keep.
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership: the caller or the code it passes the number to has to close it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct PipeEnds {
  Fd read, write;
};

PipeEnds make_pipe() {
  int fds[2];
  // Close-on-exec keeps started programs from holding a pipe end open, which would stop the reader
  // from ever seeing the end.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  return {Fd(fds[0]), Fd(fds[1])};
}

Fd open_file(const fs::path& path, bool lock) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // A flock belongs to the open file description, not to the process, so a second open of the same
  // file competes even within this test. The non-blocking form turns such a clash into an
  // exception instead of a hang.
  if (lock && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("flock");
  return fd;
}

// A child that runs until its pipe closes; killed and reaped when dropped.
class WaitingChild {
 public:
  WaitingChild() {
    PipeEnds ends = make_pipe();
    pid_ = ::fork();
    if (pid_ == 0) {
      char byte;
      ::close(ends.write.release());
      // The child has closed its own copy of the write end, otherwise this read could never see
      // the end of the pipe. It returns 0 once the parent's end closes; an interrupted read is
      // repeated.
      while (::read(ends.read.get(), &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    // The parent keeps just the write end; its read end closes when the constructor returns.
    release_ = std::move(ends.write);
  }
  ~WaitingChild() {
    ::kill(pid_, SIGKILL);
    reap();
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Moves the descriptor into a local that closes it at once. The child then exits but stays a
  // zombie until it is reaped.
  void let_end() { Fd gone(release_.release()); }
  void reap() {
    // A test may reap early and the destructor reaps again, so the second call has to do nothing.
    if (reaped_) return;
    int status;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  Fd release_;
  bool reaped_ = false;
};

class Trial : public ::testing::Test, public UpdateFixture {
 protected:
  void SetUp() override {
    write_text(staged_launcher_path(layout), kStagedBody);
    settings_.version = 8;
    settings_.self_test = true;
    settings_.running_exe = staged_launcher_path(layout);
    // Counts the pauses between promotion tries instead of sleeping, which keeps the test of
    // repeated failures quick and lets it check their number.
    settings_.promote_pause = [this] { ++pauses_; };
    settings_.update = settings;
    // The same job object is used by hand_over, so the holding flag set while taking over is the
    // one that the trial code clears.
    settings_.launcher_job = launcher_job_;
  }
  void TearDown() override {
    // A trial thread still at work would use the folders and settings that go away with this
    // fixture.
    join_trial_thread();
  }
  std::string lock_path() const { return (layout.root / "launcher.lock").string(); }
  HandOver hand_over(int lock_fd, int pipe_fd) {
    LaunchOptions options;
    // Descriptors travel as plain numbers, as they would between processes. The last field is the
    // process id of the starting launcher; 0 means there is none to wait for.
    options.trial = TrialHandOver{static_cast<std::uint64_t>(lock_fd), static_cast<std::uint64_t>(pipe_fd), 0};
    return check_handed_over_lock(layout.root, options, *launcher_job_);
  }

  std::shared_ptr<LauncherJob> launcher_job_ = std::make_shared<LauncherJob>();
  TrialSettings settings_;
  int pauses_ = 0;
};

TEST_F(Trial, OnlyTheDescriptorThatHoldsTheLockIsTakenOver) {
  const fs::path lock = layout.root / "launcher.lock";
  struct Case {
    const char* name;
    // Descriptors put into the list stay open until the end of the row, for a lock that must be
    // held by somebody else during the check.
    std::function<Fd(std::vector<Fd>& keep)> handed;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"the locked descriptor", [&](std::vector<Fd>&) { return open_file(lock, true); }, true},
      {"a locked descriptor of another file",
       [&](std::vector<Fd>&) { return open_file(layout.root / "other.lock", true); }, false},
      {"a closed number",
       [&](std::vector<Fd>&) {
         Fd fd = open_file(lock, false);
         return Fd(fd.get());  // the number stays, the descriptor closes with `fd`
       },
       false},
      {"an open without the lock", [&](std::vector<Fd>&) { return open_file(lock, false); }, false},
      {"an open while another descriptor holds the lock",
       [&](std::vector<Fd>& keep) {
         // Same file and same process, but the lock sits on this other open, so the descriptor
         // handed over doesn't hold it.
         keep.push_back(open_file(lock, true));
         return open_file(lock, false);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log for each row, because the refusal message of an earlier row would otherwise
    // satisfy the search below.
    fs::remove(log_path);
    init_log(log_path, false);
    std::vector<Fd> keep;
    Fd handed = c.handed(keep);
    PipeEnds pipe = make_pipe();
    // The pipe end is given away for good, while the lock descriptor stays owned by the test until
    // the result shows who has it.
    HandOver result = hand_over(handed.get(), pipe.write.release());
    EXPECT_EQ(result.taken, c.taken);
    EXPECT_EQ(launcher_job_->holding_hand_over(), c.taken);
    EXPECT_EQ(log().find("launcher: the handle handed over isn't " + lock_path() + "; not using it") !=
                  std::string::npos,
              !c.taken)
        << log();
    if (c.taken) {
      // Once taken, the descriptor belongs to the result's lock; releasing it here prevents a
      // second close.
      EXPECT_EQ(result.lock.native_handle(), handed.release());
      EXPECT_TRUE(result.pipe.is_open());
    } else {
      EXPECT_FALSE(result.lock.held());
      // A refused hand-over closes the pipe: its reader sees the end.
      char byte;
      // Zero is the end of the pipe. With a write end still open anywhere, this read would block.
      EXPECT_EQ(::read(pipe.read.get(), &byte, 1), 0);
    }
    // The job is shared by the rows, so the flag is cleared to keep an accepted row from affecting
    // the next.
    launcher_job_->set_holding_hand_over(false);
  }
}

// The reader of the ready line is gone: the candidate lives on, promotes
// itself on the spot and starts its checks.
TEST_F(Trial, AGoneReaderLeavesTheCandidateRunning) {
  Fd lock = open_file(layout.root / "launcher.lock", true);
  PipeEnds pipe = make_pipe();
  HandOver taken = hand_over(lock.release(), pipe.write.release());
  ASSERT_TRUE(taken.taken);
  { Fd gone(pipe.read.release()); }
  // Names 8 as candidate and as refused. A successful promotion has to reset the whole record,
  // since a refused 8 left behind would make later update checks hold that version back.
  write_trial_record(layout, TrialRecord{.candidate = 8, .attempts = 2, .refused = 8});

  // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default; the
  // candidate has to survive it.
  report_ready_on_trial(taken, layout, settings_);
  EXPECT_NE(log().find("update: the launcher that started this one is gone"), std::string::npos);
  EXPECT_EQ(read_text(installed_launcher_path(layout)), kStagedBody);
  EXPECT_FALSE(fs::exists(staged_launcher_path(layout)));
  EXPECT_EQ(read_trial_record(layout), TrialRecord{});
  // Once only.
  report_ready_on_trial(taken, layout, settings_);
  EXPECT_EQ(log().find("gone"), log().rfind("gone"));
  // A pipe that was never opened reports failure rather than success.
  EXPECT_FALSE(send_trial_ready(platform::HandOverPipe()));
}

// The supervisor tells the trial at every ready of every run, after the
// quiet relaunch is over; the starting launcher reads one line all the same.
TEST_F(Trial, TheSupervisorsReadyReachesTheStartingLauncherOnce) {
  // The folder setting outlives this test, so the earlier value is kept and put back at the end.
  const fs::path counts_before = setup_counts_folder();
  use_setup_counts_folder(temp() / "counts");
  Fd lock = open_file(layout.root / "launcher.lock", true);
  PipeEnds pipe = make_pipe();
  HandOver taken = hand_over(lock.release(), pipe.write.release());
  ASSERT_TRUE(taken.taken);
  SupervisorState state;
  state.layout = layout;
  int told = 0;
  state.trial_ready = [&] {
    ++told;
    report_ready_on_trial(taken, layout, settings_);
  };
  set_quiet_mode(std::string("behind"));
  for (int run = 0; run < 2; ++run) {
    // New optionals for each run and shared by its two reports, which is how the second report is
    // recognised as a repeat. Two runs with two reports make four calls, yet the trial is told
    // twice.
    std::optional<double> ready_time, stable_deadline, self_test_deadline;
    for (int report = 0; report < 2; ++report) {
      mark_engine_ready(0, "test", "channel", state, false, ready_time, stable_deadline, self_test_deadline);
    }
  }
  EXPECT_EQ(told, 2);  // once per run
  // The promotion and its log line come from the trial thread, so it has to finish before either
  // is checked.
  join_trial_thread();
  std::string line;
  char buffer[16];
  // Reads until the end of the pipe, so a second "ready" line would show up here and a write end
  // left open would hang the test.
  for (ssize_t n; (n = ::read(pipe.read.get(), buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(line, "ready\n");  // and then the end: the candidate closed it
  const std::string text = log();
  const std::size_t quiet_over = text.find("supervisor: the quiet relaunch is over");
  const std::size_t told_line = text.find("update: Pelora is ready; 8 becomes the installed launcher");
  ASSERT_NE(quiet_over, std::string::npos) << text;
  ASSERT_NE(told_line, std::string::npos) << text;
  EXPECT_LT(quiet_over, told_line);
  EXPECT_EQ(told_line, text.rfind("update: Pelora is ready"));
  EXPECT_EQ(read_text(installed_launcher_path(layout)), kStagedBody);
  use_setup_counts_folder(counts_before);
}

TEST_F(Trial, PromotionIsDecidedByTheFileNotItsName) {
  // Another file under any name stays where it is.
  write_text(temp() / "elsewhere", kStagedBody);
  // The contents are identical to the staged file, so comparing text would wrongly accept it; what
  // counts is being the same file.
  settings_.running_exe = temp() / "elsewhere";
  EXPECT_FALSE(promote_staged_launcher(layout, settings_));
  EXPECT_NE(log().find("update: " + staged_launcher_path(layout).string() + " isn't this launcher (" +
                       (temp() / "elsewhere").string() + "); not moving it into place"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(staged_launcher_path(layout)));

  // The staged file under another name is this launcher.
  fs::create_hard_link(staged_launcher_path(layout), temp() / "other-name");
  settings_.running_exe = temp() / "other-name";
  EXPECT_TRUE(promote_staged_launcher(layout, settings_));
  EXPECT_EQ(read_text(installed_launcher_path(layout)), kStagedBody);
  EXPECT_NE(log().find("update: 8 is now the installed launcher " + installed_launcher_path(layout).string()),
            std::string::npos);
}

TEST_F(Trial, APromotionTargetThatIsAFolderGivesUpAfterTwentyTries) {
  // The file inside turns the installed path into a folder, and renaming a file onto a folder
  // fails with EISDIR each time.
  write_text(installed_launcher_path(layout) / "inside", "x");
  EXPECT_FALSE(promote_staged_launcher(layout, settings_));
  // Twenty tries have 19 gaps between them; there is no pause after the last one.
  EXPECT_EQ(pauses_, 19);
  EXPECT_NE(log().find("update: could not put 8 in place of " + installed_launcher_path(layout).string() +
                       " (error " + std::to_string(EISDIR) + "); running from " +
                       staged_launcher_path(layout).string() + " until the next start"),
            std::string::npos)
      << log();
  EXPECT_TRUE(fs::exists(staged_launcher_path(layout)));
}

TEST_F(Trial, WaitingForTheLauncherThatStartedThisOne) {
  WaitingChild previous;
  // The limit is in seconds, and 0.05 is logged as "0s" in whole seconds.
  wait_for_launcher_exit(previous.pid(), 0.05);
  EXPECT_NE(log().find("update: launcher " + std::to_string(previous.pid()) + " is still running after 0s"),
            std::string::npos);
  previous.let_end();
  // The child has been told to end but nobody has reaped it, so its process id still exists. A
  // zombie has to count as exited, or this would wait out the full 30 seconds.
  wait_for_launcher_exit(previous.pid(), 30);
  EXPECT_NE(log().find("update: launcher " + std::to_string(previous.pid()) + " has exited"), std::string::npos);
  previous.reap();
  const std::string before = log();
  wait_for_launcher_exit(previous.pid(), 30);  // gone: nothing to wait for, nothing said
  EXPECT_EQ(log(), before);
}

// A previous launcher slower than the limit is logged and still waited for.
TEST_F(Trial, TheHandOverWaitsPastItsLimitForTheEnd) {
  WaitingChild previous;
  // Set by hand, since this test skips the taking of the lock; finish_hand_over has to clear it,
  // but not before the previous launcher ends.
  launcher_job_->set_holding_hand_over(true);
  settings_.previous_limit = std::chrono::milliseconds(50);
  PipeEnds pipe = make_pipe();
  platform::HandOverPipe handed(pipe.write.release());
  std::jthread finishing([&] { finish_hand_over(handed, previous.pid(), settings_); });
  const std::string line = "update: the previous launcher is still running after 0s; taking Pelora once it exits";
  // On a miss the test goes on, so the previous launcher still ends and the thread can be joined.
  EXPECT_TRUE(testing::eventually([&] { return log().find(line) != std::string::npos; })) << log();
  char byte;
  EXPECT_EQ(::read(pipe.read.get(), &byte, 1), 0);  // the pipe was closed first
  // Passing the limit gives a log line and nothing more: the flag holds until the process is
  // really gone.
  EXPECT_TRUE(launcher_job_->holding_hand_over());
  previous.let_end();
  // Joined before the flag is read, so the check can't run ahead of the thread that clears it.
  finishing.join();
  EXPECT_FALSE(launcher_job_->holding_hand_over());
}

// The candidate's own side in the test below, played by a copy of this
// program that the test starts.
ORBEL_TEST_ROLE(TrialCandidate) {
  InstallLayout layout;
  // The variables have to be set by whoever starts this copy. The lock and pipe are decimal
  // descriptor numbers, which mean something here just because the descriptors were inherited
  // across the exec.
  layout.root = std::getenv("ORBEL_TRIAL_ROOT");
  init_log(layout.launcher_log(), false);
  LaunchOptions options;
  options.trial = TrialHandOver{std::stoull(std::getenv("ORBEL_TRIAL_LOCK")), std::stoull(std::getenv("ORBEL_TRIAL_PIPE")),
                                static_cast<std::uint32_t>(::getppid())};
  LauncherJob launcher_job;
  HandOver hand_over = check_handed_over_lock(layout.root, options, launcher_job);
  ASSERT_TRUE(hand_over.taken);
  TrialSettings settings;
  settings.version = 8;
  settings.self_test = true;
  // The real path of this process is the staged copy, which lets the promotion recognise the file
  // as its own.
  settings.running_exe = platform::running_exe_path();
  report_ready_on_trial(hand_over, layout, settings);
  // A repeated report on purpose: the parent must still receive a single "ready" line.
  report_ready_on_trial(hand_over, layout, settings);
  // The move happens on the trial thread after the parent exits; returning earlier would end the
  // process before it.
  join_trial_thread();
}

// Orphans of the test become its children, so the candidate is reaped here.
class SubreaperGuard {
 public:
  // The setting applies to the whole process, so the destructor turns it off for later tests.
  // Without it the orphaned candidate would go to another reaper and waitpid could not collect it.
  SubreaperGuard() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~SubreaperGuard() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

class ChildGuard {
 public:
  // Cleans up when an assertion leaves the test early. The parent is first in the list: once it is
  // reaped, the candidate has become a child of this process and can be waited for.
  ~ChildGuard() {
    for (pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      int status;
      ::waitpid(pid, &status, 0);
    }
  }
  std::vector<pid_t> pids;
};

TEST_F(Trial, ACandidateProcessTakesOverWaitsForItsParentAndPromotesItself) {
  SubreaperGuard subreaper;
  // Declared after the subreaper and so destroyed first, while orphans still come to this process.
  ChildGuard children;
  // Replaces the script from SetUp with this very program, so the staged launcher can play the
  // candidate role.
  fs::copy_file("/proc/self/exe", staged_launcher_path(layout), fs::copy_options::overwrite_existing);
  fs::permissions(staged_launcher_path(layout), fs::perms::owner_all);
  write_text(installed_launcher_path(layout), "the old launcher");
  write_trial_record(layout, TrialRecord{.candidate = 8, .attempts = 1, .refused = 8});

  PipeEnds to_parent = make_pipe();
  PipeEnds from_parent = make_pipe();
  const std::string script = std::string(ORBEL_SOURCE_DIR) + "/tests/integration/update/previous_launcher.py";
  const pid_t parent = ::fork();
  if (parent == 0) {
    ::dup2(to_parent.read.get(), 0);
    ::dup2(from_parent.write.get(), 1);
    // The role variable makes the staged copy run as the candidate; it passes through env and the
    // script to reach it.
    const std::string role = std::string(testing::kRoleVariable) + "=TrialCandidate";
    ::execl("/usr/bin/env", "env", role.c_str(), "python3", script.c_str(), layout.root.c_str(),
            staged_launcher_path(layout).c_str(), "--gtest_filter=Role.TrialCandidate", nullptr);
    ::_exit(127);
  }
  children.pids.push_back(parent);
  // Closes this side's copy of the write end, so that reading ends when the script goes away
  // instead of blocking.
  from_parent.write = Fd();
  // The stream takes over the descriptor and fclose closes it, hence the release.
  FILE* lines = ::fdopen(from_parent.read.release(), "r");
  char buffer[256];
  ASSERT_NE(std::fgets(buffer, sizeof buffer, lines), nullptr);
  // The first line is the candidate's process id; the second is, in hex, what arrived through the
  // hand-over pipe.
  const pid_t candidate = std::stoi(buffer);
  children.pids.push_back(candidate);
  ASSERT_NE(std::fgets(buffer, sizeof buffer, lines), nullptr);
  std::fclose(lines);
  EXPECT_EQ(std::string(buffer), "72656164790a\n");  // "ready\n", once, then the pipe closed

  // Its parent still runs, so the candidate has not moved.
  EXPECT_EQ(read_text(installed_launcher_path(layout)), "the old launcher");
  // Closing the write end ends the script's standard input, which is its cue to exit.
  to_parent.write = Fd();
  int status = 0;
  // The parent has to be collected first: the candidate becomes a child of this process only when
  // its parent has ended.
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_EQ(::waitpid(candidate, &status, 0), candidate);
  // Both are reaped, and their ids may be reused, so the guard must not send a signal to them.
  children.pids.clear();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(layout.root / "candidate.out");

  // Equal sizes show that the installed file is now the copied program and not the short text
  // written before.
  EXPECT_EQ(fs::file_size(installed_launcher_path(layout)), fs::file_size("/proc/self/exe"));
  EXPECT_FALSE(fs::exists(staged_launcher_path(layout)));
  EXPECT_EQ(read_trial_record(layout), TrialRecord{});
  const std::string candidate_log = read_text(layout.launcher_log());
  EXPECT_NE(candidate_log.find("update: Pelora is ready; 8 becomes the installed launcher once the launcher that "
                               "started it exits"),
            std::string::npos)
      << candidate_log;
  EXPECT_NE(candidate_log.find("update: 8 is now the installed launcher " + installed_launcher_path(layout).string()),
            std::string::npos);
}

}  // namespace
}  // namespace orbel::updatetest
