// The lock that keeps one launcher per install root, across real processes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/single_instance.hpp"
#include "support/process_guard.hpp"
#include "test_support.hpp"

extern char** environ;

namespace orbel {
namespace {

using testing::TempFolder;

// Each child takes the lock, reports 'L' (locked), 'H' (held by another) or
// 'E' (other failure), and keeps what it got until the parent lets it go.
void contend_in_children(const std::filesystem::path& lock_path, int children, std::string& reports) {
  int report[2];
  int release[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::vector<testing::ProcessGuard> contenders;
  for (int i = 0; i < children; ++i) {
    contenders.push_back(testing::ProcessGuard::fork([&] {
      ::close(report[0]);
      ::close(release[1]);
      auto lock = acquire_launcher_lock(lock_path);
      const char r = lock ? 'L' : (lock.error().held_by_other ? 'H' : 'E');
      (void)!::write(report[1], &r, 1);
      char ignored;
      (void)!::read(release[0], &ignored, 1);
      return 0;
    }));
  }
  ::close(report[1]);
  ::close(release[0]);
  reports.clear();
  char r;
  while (static_cast<int>(reports.size()) < children && ::read(report[0], &r, 1) == 1) reports.push_back(r);
  ::close(release[1]);
  for (auto& contender : contenders) contender.wait();
  ::close(report[0]);
}

TEST(LauncherLock, OfLaunchersStartedAtOnceExactlyOneHoldsTheRoot) {
  TempFolder dir;
  const auto lock_path = dir.path() / "root" / "launcher.lock";
  for (int round = 0; round < 20; ++round) {
    std::string reports;
    contend_in_children(lock_path, 4, reports);
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(testing_support::count_of(reports, "L"), 1) << "round " << round << ": " << reports;
    EXPECT_EQ(testing_support::count_of(reports, "H"), 3) << "round " << round << ": " << reports;
  }
}

TEST(LauncherLock, IsNotInheritedByChildProcesses) {
  TempFolder dir;
  const auto lock_path = dir.path() / "launcher.lock";
  auto lock = acquire_launcher_lock(lock_path);
  ASSERT_TRUE(lock.has_value());

  pid_t child = 0;
  char arg0[] = "sleep";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  testing::ProcessGuard sleeper = testing::ProcessGuard::child(child);

  // While the launcher runs, the root stays locked.
  auto second = platform::try_lock_file(lock_path);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().held_by_other);

  // None of the child's descriptors is the lock file.
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd", ec)) {
    std::error_code link_ec;
    EXPECT_NE(std::filesystem::read_symlink(fd.path(), link_ec), lock_path);
  }

  // Once the launcher lets go, the next launcher gets the root although the
  // child still runs.
  *lock = LauncherLock();
  auto next = acquire_launcher_lock(lock_path);
  EXPECT_TRUE(next.has_value());
  EXPECT_FALSE(sleeper.wait(std::chrono::milliseconds(0))) << "the child ended too early to show anything";
}

TEST(LauncherLock, ALockFileThatCannotBeOpenedIsReportedWithItsSystemError) {
  TempFolder dir;
  const auto lock_path = dir.path() / "launcher.lock";
  std::filesystem::create_directory(lock_path);

  auto lock = acquire_launcher_lock(lock_path);
  ASSERT_FALSE(lock.has_value());
  EXPECT_FALSE(lock.error().held_by_other);
  EXPECT_NE(lock.error().error.text.find("Is a directory"), std::string::npos) << lock.error().error.text;
}

TEST(LauncherLock, CreatesMissingFoldersAndKeepsAHandedOverLock) {
  TempFolder dir;
  const auto lock_path = dir.path() / "a" / "b" / "launcher.lock";
  auto first = acquire_launcher_lock(lock_path);
  ASSERT_TRUE(first.has_value());
  const auto handle = first->native_handle();

  // A handed-over lock is taken as it is, even though the file is locked.
  auto handed = acquire_launcher_lock(lock_path, std::move(*first));
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->native_handle(), handle);
  EXPECT_FALSE(platform::try_lock_file(lock_path).has_value());
}

}  // namespace
}  // namespace orbel
