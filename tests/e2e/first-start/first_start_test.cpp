// First starts of the built Orbel that go wrong from outside: one killed at
// each of its first file-system calls and at each step on the slots lock,
// two at once on one root, and one whose root is too deep for a socket
// address. Each must leave a start that reaches ready.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "e2e/entry/orbel_run.hpp"

namespace orbel::testing {
namespace {

constexpr auto kInstallLimit = std::chrono::seconds(120);
const std::string kReady = "supervisor: ready (channel)";
// scripts/setup installs it.
const fs::path kStrace = "/usr/bin/strace";

std::string log_of(const OrbelHome& home) { return read_text(home.log()); }

// The names a claim of the root left beside it.
std::vector<std::string> claims_beside(const OrbelHome& home) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(home.data())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".Orbel.tmp-")) found.push_back(name);
  }
  return found;
}

// A start that runs until it is ready, then is asked to stop: what every
// start after a broken one must manage.
void expect_start_reaches_ready(const OrbelHome& home, const std::map<std::string, std::string>& env = {}) {
  const std::size_t before = log_of(home).size();
  OrbelProcess next(home, {}, env);
  ASSERT_TRUE(wait_for([&] { return next.poll() || log_of(home).find(kReady, before) != std::string::npos; },
                       kInstallLimit))
      << log_of(home).substr(before);
  ASSERT_FALSE(next.poll()) << next.err();
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(kInstallLimit), 0) << log_of(home).substr(before);
  EXPECT_EQ(read_text(home.root() / "orbel-install.txt"), "Orbel private Windows desktop 1");
}

// The first start is killed at the n-th call of one kind (n = 1..count) in
// the launcher's own first thread, where the root is claimed, the log begins
// and the install runs on a start without a display.
struct KillCall {
  std::string call;
  int count;
};

void PrintTo(const KillCall& kill, std::ostream* out) { *out << kill.call << " x" << kill.count; }

class KilledFirstStart : public ::testing::TestWithParam<KillCall> {};

TEST_P(KilledFirstStart, LeavesARootTheNextStartTakes) {
  ASSERT_TRUE(fs::exists(kStrace)) << "run scripts/setup";
  const KillCall& kill = GetParam();
  for (int nth = 1; nth <= kill.count; ++nth) {
    SCOPED_TRACE(kill.call + " #" + std::to_string(nth));
    OrbelHome home;
    {
      OrbelProcess first(home, {}, {},
                         {kStrace.string(), "-o", "/dev/null", "-e",
                          "inject=" + kill.call + ":signal=SIGKILL:when=" + std::to_string(nth), ORBEL_EXE});
      ASSERT_EQ(first.wait(kInstallLimit), 128 + SIGKILL) << first.err();
    }
    expect_start_reaches_ready(home);
    EXPECT_EQ(claims_beside(home), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, KilledFirstStart,
                         ::testing::Values(KillCall{"mkdir", 4}, KillCall{"write", 4}, KillCall{"fsync", 4},
                                           KillCall{"rename", 4}, KillCall{"renameat2", 1}),
                         [](const auto& param_info) { return param_info.param.call; });

// A first start killed at the first call of each kind on the slots lock
// folder's name (made, looked at, moved into place, moved away again): what
// it leaves never holds the next start, which reaches ready at once and
// leaves nothing of the lock. A start that makes no such call runs on to
// ready and is asked to stop.
TEST(FirstStartKilledAtTheSlotsLock, LeavesNothingThatHoldsTheNextStart) {
  ASSERT_TRUE(fs::exists(kStrace)) << "run scripts/setup";
  const KillCall kills[] = {{"mkdir", 1}, {"newfstatat", 1}, {"renameat2", 1}, {"renameat2", 2}};
  for (const KillCall& kill : kills) {
    SCOPED_TRACE(kill.call + " #" + std::to_string(kill.count));
    OrbelHome home;
    const fs::path lock = home.root() / "slots.json.lock";
    {
      OrbelProcess first(home, {}, {},
                         {kStrace.string(), "-f", "-o", "/dev/null", "-P", lock.string(), "-e",
                          "inject=" + kill.call + ":signal=SIGKILL:when=" + std::to_string(kill.count), ORBEL_EXE});
      ASSERT_TRUE(wait_for([&] { return first.poll() || log_of(home).find(kReady) != std::string::npos; },
                           kInstallLimit));
      if (!first.poll()) {
        // The launcher under strace is its only child.
        std::ifstream children("/proc/" + std::to_string(first.pid()) + "/task/" + std::to_string(first.pid()) +
                               "/children");
        pid_t launcher = 0;
        ASSERT_TRUE(children >> launcher);
        ::kill(launcher, SIGTERM);
        EXPECT_EQ(first.wait(kInstallLimit), 0);
      } else {
        EXPECT_EQ(first.poll(), 128 + SIGKILL) << first.err();
      }
    }
    const std::size_t before = log_of(home).size();
    expect_start_reaches_ready(home);
    const std::string next = log_of(home).substr(before);
    EXPECT_EQ(next.find(lock.string() + " is held by another writer"), std::string::npos) << next;
    EXPECT_EQ(next.find("held it over 60 s"), std::string::npos) << next;
    for (const auto& e : fs::directory_iterator(home.root())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".slots.json.lock")) << e.path();
    }
  }
}

TEST(TwoFirstStarts, OneRunsAndTheOtherForwardsWithZero) {
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    OrbelHome home;
    OrbelProcess a(home, {});
    OrbelProcess b(home, {});
    // Without a display the forwarding start looks for the running one's
    // window until its search ends, then ends by itself.
    ASSERT_TRUE(wait_for([&] { return a.poll() || b.poll(); }, kInstallLimit)) << log_of(home);
    OrbelProcess& forwarder = a.poll() ? a : b;
    OrbelProcess& runner = a.poll() ? b : a;
    EXPECT_EQ(forwarder.poll(), 0) << forwarder.err();
    EXPECT_NE(forwarder.err().find("launcher: another launcher owns " + home.root().string() + "; exiting"),
              std::string::npos)
        << forwarder.err();
    ASSERT_TRUE(wait_for([&] { return runner.poll() || log_of(home).find(kReady) != std::string::npos; },
                         kInstallLimit))
        << log_of(home);
    ASSERT_FALSE(runner.poll()) << runner.err();
    runner.signal(SIGTERM);
    EXPECT_EQ(runner.wait(kInstallLimit), 0) << log_of(home);
    EXPECT_EQ(claims_beside(home), std::vector<std::string>{});
  }
}

// Without a runtime folder, a root this deep puts the run folder's socket
// past the longest socket address: the channel goes to a private folder in
// the temporary folder, which goes with the run.
TEST(LongRoot, WithoutARuntimeFolderReachesReady) {
  OrbelHome home(std::string(100, 'd'));
  ASSERT_GE(home.data().string().size(), 120u);
  expect_start_reaches_ready(home, {{"TMPDIR", home.dir().string()}});
  for (const auto& e : fs::directory_iterator(home.dir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("orbel-")) << e.path();
  }
}

}  // namespace
}  // namespace orbel::testing
