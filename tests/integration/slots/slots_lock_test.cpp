// The cross-process writer lock of slots.json: waiting, breaking a lock left
// behind, sweeping leftovers, and many writers at once.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/slots_lock.hpp"
#include "integration/instance/test_support.hpp"
#include "support/process_guard.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;
using testing_support::CapturedLog;
using testing_support::count_of;
using testing_support::read_text;
using testing::ProcessGuard;
using testing::TempFolder;

std::uint32_t ended_process_id() {
  ProcessGuard child = ProcessGuard::fork([] { return 0; });
  child.wait();
  return static_cast<std::uint32_t>(child.pid());
}

const std::uint32_t kSelf = static_cast<std::uint32_t>(::getpid());
constexpr std::uint32_t kLiveOther = 1;  // init never ends
constexpr SlotsLockTiming kShortWait{.wait_seconds = 0.3, .stale_seconds = kSlotsLockStaleSeconds, .pause_ms = 50};

class SlotsLockTest : public ::testing::Test {
 protected:
  // A lock folder as a writer leaves it, last modified `age` ago.
  void leave_lock(std::chrono::duration<double> age, std::optional<std::string> owner) {
    fs::create_directories(folder_);
    if (owner) std::ofstream(folder_ / "owner") << *owner;
    fs::last_write_time(folder_, fs::file_time_type::clock::now() -
                                     std::chrono::duration_cast<fs::file_time_type::duration>(age));
  }
  std::vector<std::string> names_in_root() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempFolder dir_;
  fs::path root_ = [this] {
    fs::create_directories(dir_.path() / "Orbel");
    return dir_.path() / "Orbel";
  }();
  fs::path folder_ = slots_lock_folder(root_);
  CapturedLog log_{dir_.path()};
};

TEST_F(SlotsLockTest, IsAFolderBesideTheFileNamingItsOwner) {
  auto lock = lock_slots(root_);
  ASSERT_TRUE(lock.has_value()) << lock.error().text;
  EXPECT_EQ(folder_, root_ / "slots.json.lock");
  EXPECT_EQ(read_text(folder_ / "owner"), std::to_string(kSelf) + "\n");
  EXPECT_EQ(read_slots_lock_owner(folder_), kSelf);
  release_slots_lock(*lock);
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(SlotsLockTest, ALockLeftBehindIsBrokenOnlyWhenItsWriterIsGoneOrItIsOld) {
  const std::uint32_t gone = ended_process_id();
  const std::string breaks_gone = "slots: " + folder_.string() + " was left by a writer that is gone; moved aside\n";
  const std::string breaks_old =
      "slots: " + folder_.string() + " was left by a writer that held it over 60 s; moved aside\n";
  const std::string held = folder_.string() + " is held by another writer";
  struct Case {
    std::string name;
    double age_seconds;
    std::optional<std::string> owner;
    SlotsLockTiming timing;
    std::string log_line;  // empty: nothing logged
    std::string error;     // empty: the lock is taken
  } cases[] = {
      {"ended owner", 1, std::to_string(gone) + "\n", {}, breaks_gone, ""},
      {"ended owner, also old", 61, std::to_string(gone) + "\n", {}, breaks_gone, ""},
      {"no owner, 61 s old", 61, std::nullopt, {}, breaks_old, ""},
      {"live owner, 61 s old", 61, std::to_string(kLiveOther) + "\n", {}, breaks_old, ""},
      {"own id, 61 s old", 61, std::to_string(kSelf) + "\n", {}, breaks_old, ""},
      {"no owner, just under 60 s old: waits until it is stale", 59.6, std::nullopt, {}, breaks_old, ""},
      {"no owner, 55 s old", 55, std::nullopt, kShortWait, "", held},
      {"live owner, fresh", 1, std::to_string(kLiveOther) + "\n", kShortWait, "", held},
      {"own id, fresh", 1, std::to_string(kSelf) + "\n", kShortWait, "", held},
      {"owner 0", 1, "0\n", kShortWait, "", held},
      {"owner not a number", 1, "12x\n", kShortWait, "", held},
      {"modified in the future", -120, std::nullopt, kShortWait, "", held},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    leave_lock(std::chrono::duration<double>(c.age_seconds), c.owner);
    const std::string before = log_.text();

    auto lock = lock_slots(root_, c.timing);
    const std::string added = log_.text().substr(before.size());

    if (c.error.empty()) {
      ASSERT_TRUE(lock.has_value()) << lock.error().text;
      EXPECT_EQ(read_slots_lock_owner(folder_), kSelf);
      release_slots_lock(*lock);
      EXPECT_FALSE(fs::exists(folder_));
    } else {
      ASSERT_FALSE(lock.has_value());
      EXPECT_EQ(lock.error().text, c.error);
      EXPECT_TRUE(lock.error().is(ErrorKind::kBusy)) << "a later try may succeed";
      EXPECT_TRUE(fs::exists(folder_));
    }
    EXPECT_EQ(added.empty() ? "" : added.substr(added.find(' ') + 1), c.log_line);
    EXPECT_EQ(names_in_root(), (c.error.empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{"slots.json.lock"}));
  }
}

TEST_F(SlotsLockTest, AReleaseLeavesALockThatAnotherWriterHasTakenSince) {
  auto lock = lock_slots(root_);
  ASSERT_TRUE(lock.has_value());
  // This writer overran the stale age and another broke its lock and took it.
  std::ofstream(folder_ / "owner", std::ios::trunc) << kLiveOther << "\n";
  release_slots_lock(*lock);
  EXPECT_EQ(read_slots_lock_owner(folder_), kLiveOther);
}

TEST_F(SlotsLockTest, TakingTheLockSweepsTemporaryFilesOfEndedWriters) {
  const std::string gone = std::to_string(ended_process_id());
  const std::string self = std::to_string(kSelf);
  const std::string live = std::to_string(kLiveOther);
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {".slots.json.tmp-" + gone + "-1765843200123", true},
      {".slots.json.tmp-" + gone, true},
      {".slots.json.tmp-+" + gone + "-1", true},
      {".slots.json.tmp-" + self + "-1765843200123", false},
      {".slots.json.tmp-" + live + "-1765843200123", false},
      {".slots.json.tmp--1", false},
      {".slots.json.tmp-x1-1", false},
      {"slots.json." + gone + ".tmp", true},
      {"slots.json." + gone + ".anything.tmp", true},
      {"slots.json." + self + ".tmp", false},
      {"slots.json." + live + ".x.tmp", false},
      {"slots.json..tmp", false},
      {"slots.json.abc.tmp", false},
      {"slots.json." + gone, false},
      {"slots.json." + gone + ".tmpx", false},
      {"other.json." + gone + ".tmp", false},
  };
  for (const Case& c : cases) std::ofstream(root_ / c.name) << "x";

  auto lock = lock_slots(root_);
  ASSERT_TRUE(lock.has_value());
  for (const Case& c : cases) EXPECT_EQ(fs::exists(root_ / c.name), !c.removed) << c.name;
}

// A writer killed at any point leaves no lock that the next one must wait
// out: the folder at the lock's name always holds its owner, while it is
// taken as while it is released. A writer takes and releases the lock
// until the lock has been seen held often enough; every sighting checks
// for the owner through the folder itself and then that the folder was
// still at the lock's name after that look.
TEST_F(SlotsLockTest, TheLockFolderNeverStandsWithoutItsOwner) {
  constexpr int kSightings = 20;
  constexpr int kMostRounds = 200000;
  const fs::path enough = dir_.path() / "enough";
  ProcessGuard writer = ProcessGuard::fork([&] {
    for (int round = 0; round < kMostRounds && !fs::exists(enough); ++round) {
      if (!lock_slots(root_)) return 1;
    }
    return 0;
  });

  int sightings = 0;
  int ownerless = 0;
  std::optional<int> writer_end;
  while (!(writer_end = writer.exit_code(std::chrono::milliseconds(0)))) {
    const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;
    struct stat owner {};
    struct stat looked {};
    struct stat now {};
    const bool has_owner = ::fstatat(dir, "owner", &owner, 0) == 0;
    const bool same = ::fstat(dir, &looked) == 0 && ::stat(folder_.c_str(), &now) == 0 &&
                      now.st_dev == looked.st_dev && now.st_ino == looked.st_ino;
    ::close(dir);
    if (!same) continue;
    if (!has_owner) ++ownerless;
    if (++sightings == kSightings) std::ofstream(enough) << "";
  }
  EXPECT_EQ(*writer_end, 0);
  EXPECT_EQ(ownerless, 0);
  EXPECT_GE(sightings, kSightings);
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_EQ(names_in_root(), std::vector<std::string>{}) << "nothing of the rounds stays";
}

// What a writer killed before its lock folder was in place left under the
// folder's temporary name goes once its writer has ended, and keeps no
// writer waiting.
TEST_F(SlotsLockTest, TemporaryLockFoldersOfEndedWritersAreSweptAndHoldNobody) {
  const std::string gone = std::to_string(ended_process_id());
  const std::string live = std::to_string(kLiveOther);
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {".slots.json.lock.tmp-" + gone + "-1765843200123", true},
      {".slots.json.lock.tmp-" + live + "-1765843200123", false},
      {".slots.json.lock.tmp-" + gone + "-17x", false},
      {".slots.json.lockx.tmp-" + gone + "-1", false},
  };
  for (const Case& c : cases) {
    fs::create_directories(root_ / c.name);
    std::ofstream(root_ / c.name / "owner") << gone << "\n";
  }

  auto lock = lock_slots(root_, kShortWait);
  ASSERT_TRUE(lock.has_value()) << lock.error().text;
  EXPECT_EQ(read_slots_lock_owner(folder_), kSelf);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(root_ / c.name), !c.removed) << c.name;
}

// Seven processes write at once, all finding the lock of a writer that died
// holding it; a reader meanwhile never sees a file that fails to read, every
// write either lands or says why it did not, and no two writers ever hold
// the lock together (each reads back what it wrote).
TEST_F(SlotsLockTest, ManyWritersAtOnceNeverLeaveABrokenFile) {
  constexpr int kWriters = 8;
  constexpr int kWritesEach = 6;
  const std::string first(40, 'f');
  ASSERT_TRUE(set_active_slot(root_, first, "app").has_value());

  // The first dies holding the lock, as a crashed writer would, before the
  // others start: they find its lock and must break it.
  ProcessGuard crashed = ProcessGuard::fork([&] {
    auto lock = lock_slots(root_);
    ::_exit(lock ? 0 : 3);  // with the lock still held
    return 0;
  });
  ASSERT_EQ(crashed.exit_code(), 0);
  ASSERT_TRUE(fs::exists(folder_));

  std::vector<ProcessGuard> writers;
  for (int w = 1; w < kWriters; ++w) {
    writers.push_back(ProcessGuard::fork([&] {
      const std::string commit(40, "0123456789abcdef"[w]);
      for (int i = 0; i < kWritesEach; ++i) {
        const std::string path = i % 2 == 0 ? "releases/" + commit : "app";
        auto written = set_active_slot(root_, commit, path);
        if (!written) {
          std::fprintf(stderr, "writer %d: %s\n", w, written.error().text.c_str());
          return 2;
        }
        if (written->active != commit || written->activePath != path) return 1;
        if (!write_known_good_slot(root_, commit)) return 2;
      }
      return 0;
    }));
  }

  int reads = 0;
  std::vector<bool> ended(writers.size(), false);
  while (std::find(ended.begin(), ended.end(), false) != ended.end()) {
    auto read = read_slots(root_);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    ASSERT_TRUE(read->has_value());
    ++reads;
    for (std::size_t w = 0; w < writers.size(); ++w) {
      if (ended[w]) continue;
      if (auto code = writers[w].exit_code(std::chrono::milliseconds(0))) {
        ended[w] = true;
        EXPECT_EQ(*code, 0) << "writer " << w + 1;
      }
    }
  }
  EXPECT_GT(reads, 0);

  auto last = read_slots(root_);
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_EQ(names_in_root(), std::vector<std::string>{"slots.json"});
}

}  // namespace
}  // namespace orbel
