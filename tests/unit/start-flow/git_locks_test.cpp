// Git lock files left behind: which ones go, by age and size, with real files
// and real modification times; and a lock that a running git may hold stays.

#include "supervise/git_locks.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "integration/job/engine_fixture.hpp"
#include "platform/process_list.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;
using testing::count_of;
using testing::read_text;
using testing::write_text;

// Both the file times and the sweep's clock are derived from this fixed moment, so ages of 59 and
// 60 seconds stay exact however slowly the test runs.
constexpr std::int64_t kNow = 1'800'000'000;  // Unix seconds

// A negative age gives a time after kNow: -500 sets the file to kNow + 500. from_sys is needed
// because file_clock may count from another epoch than Unix time.
void set_age(const fs::path& file, std::int64_t age_seconds) {
  const auto when = std::chrono::sys_seconds(std::chrono::seconds(kNow - age_seconds));
  fs::last_write_time(file, std::chrono::file_clock::from_sys(when));
}

// Each test gets a tree with a real .git folder, while the sweep's clock and its search for a
// running git are replaced. The last test calls find_running_git itself.
class GitLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path = testing::test_log();
    tree = folder.path() / "app";
    fs::create_directories(tree / ".git");
    sweep.now = kNow;
    // The lambda reads `running` at each call, so a test can change the answer between two sweeps.
    // An empty value means that no git runs.
    sweep.running_git = [this](const fs::path&) { return running; };
    log_start = read_text(log_path).size();
  }
  fs::path lock(const std::string& name, std::size_t bytes, std::int64_t age) {
    const fs::path path = tree / ".git" / name;
    write_text(path, std::string(bytes, 'x'));
    // The age must be set after the write, since writing stamps the file with the real time.
    set_age(path, age);
    return path;
  }
  std::string log() { return read_text(log_path).substr(log_start); }

  testing::TempFolder folder{"git-locks"};
  fs::path log_path;
  std::size_t log_start = 0;
  fs::path tree;
  GitLockSweep sweep;
  std::optional<std::uint32_t> running;
};

TEST_F(GitLocks, AgeAndSizeDecide) {
  struct Case {
    std::size_t bytes;
    std::int64_t age;
    bool removed;
  };
  // Both limits include their own second: an empty lock goes at 60 s and stays at 59, one with
  // content goes at 1800 s and stays at 1799.
  const Case cases[] = {
      {0, 61, true},    {10, 61, false},  {10, 1800, true}, {0, 59, false},
      {0, 60, true},    {10, 1799, false}, {0, -500, false},  // written in the future: age 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, " + std::to_string(c.age) + "s");
    const fs::path path = lock("index.lock", c.bytes, c.age);
    // Moved on for each case, because the removal lines of earlier cases would otherwise break the
    // check for an empty log.
    log_start = read_text(log_path).size();
    sweep_git_locks(tree, sweep);
    EXPECT_EQ(!fs::exists(path), c.removed);
    if (c.removed) {
      EXPECT_EQ(count_of(log(), "git: removed .git/index.lock (" + std::to_string(c.bytes) + " bytes, " +
                                    std::to_string(c.age) + "s old) that a git which is gone left behind"),
                1u)
          << log();
    } else {
      EXPECT_EQ(log(), "");
    }
    // Clears away a lock that was kept. For one already removed, fs::remove just returns false.
    fs::remove(path);
  }
}

TEST_F(GitLocks, EveryNamedLockIsLookedAtAndNothingElse) {
  for (const char* name : {"packed-refs.lock", "HEAD.lock", "index.lock", "config.lock", "shallow.lock"}) {
    lock(name, 0, 3600);
  }
  // As empty and as old as the five locks above, so nothing but its name can keep it.
  const fs::path other = lock("ORIG_HEAD.lock", 0, 3600);
  fs::create_directories(tree / ".git" / "refs.lock");
  fs::create_directories(tree / ".git" / "config.lock.d");
  sweep_git_locks(tree, sweep);
  EXPECT_TRUE(fs::exists(other));
  const std::string l = log();
  const auto packed = l.find("packed-refs.lock");
  const auto shallow = l.find("shallow.lock");
  ASSERT_NE(packed, std::string::npos);
  ASSERT_NE(shallow, std::string::npos);
  EXPECT_LT(packed, shallow) << "in the listed order";
  EXPECT_EQ(count_of(l, "git: removed .git/"), 5u) << l;
}

TEST_F(GitLocks, LinksAreNeverFollowed) {
  // A .git that is a link, and a lock that is a link, are left alone.
  const fs::path elsewhere = folder.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path outside = elsewhere / "index.lock";
  write_text(outside, "");
  set_age(outside, 3600);
  // The real folder has to go first, as a link can't be created over an existing path.
  fs::remove_all(tree / ".git");
  fs::create_directory_symlink(elsewhere, tree / ".git");
  sweep_git_locks(tree, sweep);
  // An empty index.lock an hour old would be removed in a real .git folder, so its survival shows
  // that the link was not followed.
  EXPECT_TRUE(fs::exists(outside));

  // This removes the link and not the folder behind it, so `outside` is still there as the target
  // of the next link.
  fs::remove(tree / ".git");
  fs::create_directories(tree / ".git");
  fs::create_symlink(outside, tree / ".git" / "HEAD.lock");
  sweep_git_locks(tree, sweep);
  EXPECT_TRUE(fs::is_symlink(tree / ".git" / "HEAD.lock"));
  EXPECT_EQ(log(), "");
}

TEST_F(GitLocks, AStaleLockStaysWhileAGitRunsInTheTree) {
  const fs::path path = lock("index.lock", 0, 3600);
  running = 4242;
  sweep_git_locks(tree, sweep);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(count_of(log(), "git: .git/index.lock stays: git (pid 4242) still runs in " + tree.string()), 1u)
      << log();
  // The lock and its age are unchanged, so the second sweep differs from the first in this answer
  // alone.
  running.reset();
  sweep_git_locks(tree, sweep);
  EXPECT_FALSE(fs::exists(path));
}

// A real git waiting on its input, working in a folder below the tree.
class RunningGit {
 public:
  // Git reads from a pipe whose write end stays open here, so it waits for more input until the
  // destructor runs. If pipe() fails, both members keep -1 and the destructor does nothing.
  explicit RunningGit(const fs::path& cwd) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    // The child closes its own copy of the write end too, or it would never see the end of its
    // input. It leaves with _exit, so the test program's exit handlers don't run a second time.
    if (pid_ == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[0]);
      ::close(fds[1]);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execl("/usr/bin/git", "git", "hash-object", "--stdin", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[0]);
    input_ = fds[1];
  }
  ~RunningGit() {
    if (input_ >= 0) ::close(input_);
    // The check matters because kill(-1) would signal every process this user may signal. waitpid
    // then reaps the child, so no zombie is left in the process list.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Past its exec: what runs is git, in its folder.
  bool is_git() const {
    auto info = platform::read_process(pid());
    return info && info->image_name() == "git";
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

TEST_F(GitLocks, FindsARealGitWorkingInsideTheTreeOnly) {
  fs::create_directories(tree / "packages" / "desktop");
  fs::create_directories(folder.path() / "app-other");
  EXPECT_EQ(find_running_git(tree), std::nullopt);
  {
    RunningGit other(folder.path() / "app-other");
    // Before its exec the child is not yet git, and the check below would pass without proving
    // anything.
    ASSERT_TRUE(testing::wait_until([&] { return other.is_git(); }));
    EXPECT_EQ(find_running_git(tree), std::nullopt) << "a sibling folder with the same prefix is not inside";
  }
  RunningGit git(tree / "packages" / "desktop");
  ASSERT_TRUE(testing::wait_until([&] { return find_running_git(tree).has_value(); }));
  EXPECT_EQ(find_running_git(tree), git.pid());
}

}  // namespace
}  // namespace orbel
