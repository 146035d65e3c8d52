// First starts of the built Orbel that go wrong from outside: one killed at
// each of its first file-system calls and at each call on the slots lock,
// two at once on one root, and one whose root is too deep for a socket
// address. Each must leave a start that reaches ready.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/entry/orbel_run.hpp"

namespace orbel::testing {
namespace {

constexpr auto kInstallLimit = std::chrono::seconds(120);
// scripts/setup installs it.
const fs::path kStrace = "/usr/bin/strace";

std::string log_of(const OrbelHome& home) { return read_text(home.log()); }

// The launcher a tracer started: the tracer's only child.
std::optional<pid_t> only_child(pid_t tracer) {
  std::ifstream children("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children");
  pid_t child = 0;
  if (children >> child) return child;
  return std::nullopt;
}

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
  ASSERT_TRUE(wait_for([&] { return next.poll() || logged_ready(log_of(home), before); },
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

// A call on the slots lock: made under a temporary name beside it, filled
// with its owner, moved into place; on release moved away under another
// temporary name, emptied and removed.
struct LockCall {
  const char* step;
  std::string call;
  // On the temporary's name (of either kind), or on the lock's own.
  bool on_temporary;
  // The nth call of its kind on that name.
  int nth;
};

void PrintTo(const LockCall& call, std::ostream* out) { *out << call.step; }

// The calls of `kind` in a strace output written with -y, which names the
// file behind each descriptor.
std::vector<std::string> traced(const fs::path& trace, const std::string& kind) {
  std::vector<std::string> found;
  std::istringstream lines(read_text(trace));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(kind + "(")) found.push_back(line);
  }
  return found;
}

bool names_temporary(const std::string& line) { return line.find("/.slots.json.lock.tmp-") != std::string::npos; }

// A first start's calls of `kind` in its first thread (where it takes the
// lock), as strace writes them with -y.
std::vector<std::string> first_start_calls(const std::string& kind) {
  OrbelHome home;
  const fs::path trace = home.dir() / "trace";
  OrbelProcess first(home, {}, {}, {kStrace.string(), "-y", "-o", trace.string(), "-e", "trace=" + kind, ORBEL_EXE});
  EXPECT_TRUE(wait_for([&] { return first.poll() || logged_ready(log_of(home)); }, kInstallLimit)) << log_of(home);
  EXPECT_FALSE(first.poll()) << first.err();
  if (const auto launcher = only_child(first.pid())) ::kill(*launcher, SIGTERM);
  EXPECT_EQ(first.wait(kInstallLimit), 0) << log_of(home);
  return traced(trace, kind);
}

// A first start killed at one call on the slots lock: what it leaves never
// holds the next start, which reaches ready at once and leaves nothing of
// the lock. The kill must land on that call: a start that makes no such call
// fails the case. A temporary's name is new on each start, so its call is
// found by its place among its thread's calls of that kind in a start that
// ran to ready.
class FirstStartKilledAtTheSlotsLock : public ::testing::TestWithParam<LockCall> {};

TEST_P(FirstStartKilledAtTheSlotsLock, LeavesNothingThatHoldsTheNextStart) {
  ASSERT_TRUE(fs::exists(kStrace)) << "run scripts/setup";
  const LockCall& kill = GetParam();
  int when = kill.nth;
  if (kill.on_temporary) {
    const auto calls = first_start_calls(kill.call);
    int seen = 0;
    const auto at = std::ranges::find_if(calls, [&](const std::string& line) {
      return names_temporary(line) && ++seen == kill.nth;
    });
    ASSERT_NE(at, calls.end()) << "a start that ran to ready made no " << kill.call << " #" << kill.nth
                               << " on a temporary of the lock";
    when = static_cast<int>(at - calls.begin()) + 1;
  }

  OrbelHome home;
  const fs::path lock = home.root() / "slots.json.lock";
  const fs::path trace = home.dir() / "trace";
  std::vector<std::string> argv = {kStrace.string(), "-y", "-o", trace.string()};
  if (!kill.on_temporary) argv.insert(argv.end(), {"-P", lock.string()});
  argv.insert(argv.end(), {"-e", "trace=" + kill.call, "-e",
                           "inject=" + kill.call + ":signal=SIGKILL:when=" + std::to_string(when), ORBEL_EXE});
  {
    OrbelProcess first(home, {}, {}, argv);
    ASSERT_TRUE(wait_for([&] { return first.poll() || logged_ready(log_of(home)); }, kInstallLimit));
    if (!first.poll()) {
      if (const auto launcher = only_child(first.pid())) ::kill(*launcher, SIGTERM);
      first.wait(kInstallLimit);
      FAIL() << "the start ran to ready without its kill:\n" << read_text(trace);
    }
    ASSERT_EQ(first.poll(), 128 + SIGKILL) << first.err();
  }
  // The call it was killed at, before that call was made.
  const auto calls = traced(trace, kill.call);
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(when)) << read_text(trace);
  const std::string& killed = calls.back();
  EXPECT_TRUE(killed.ends_with("= ?")) << killed;
  EXPECT_TRUE(kill.on_temporary ? names_temporary(killed) : killed.find('"' + lock.string() + '"') != std::string::npos)
      << killed;
  EXPECT_TRUE(read_text(trace).ends_with("+++ killed by SIGKILL +++\n")) << read_text(trace);

  const std::size_t before = log_of(home).size();
  expect_start_reaches_ready(home);
  const std::string next = log_of(home).substr(before);
  EXPECT_EQ(next.find(lock.string() + " is held by another writer"), std::string::npos) << next;
  EXPECT_EQ(next.find("held it over 60 s"), std::string::npos) << next;
  for (const auto& e : fs::directory_iterator(home.root())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".slots.json.lock")) << e.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, FirstStartKilledAtTheSlotsLock,
                         ::testing::Values(LockCall{"LookedAt", "newfstatat", false, 1},
                                           LockCall{"Made", "mkdir", true, 1},
                                           LockCall{"Filled", "write", true, 1},
                                           LockCall{"Flushed", "fsync", true, 1},
                                           LockCall{"MovedIntoPlace", "renameat2", false, 1},
                                           LockCall{"MovedAway", "renameat2", false, 2},
                                           LockCall{"Emptied", "unlinkat", true, 1},
                                           LockCall{"Removed", "rmdir", true, 1}),
                         [](const auto& param_info) { return std::string(param_info.param.step); });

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
    ASSERT_TRUE(wait_for([&] { return runner.poll() || logged_ready(log_of(home)); },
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
