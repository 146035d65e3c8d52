// Writers of slots.json: what each one writes, what it leaves alone, and the
// errors it returns.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/slots_lock.hpp"
#include "integration/instance/test_support.hpp"

namespace orbel {
namespace {

using testing_support::read_text;
using testing::TempFolder;

// Calls the writers of slots.json on a private root folder and checks the returned record, the
// error text and the bytes left on disk. put lays down a starting record directly, without the
// lock; a test then calls a writer and looks at the result through file or stored. Starting
// records carry an updatedAt of 1000, so a real write shows by a larger stamp, while a call that
// should change nothing must leave the bytes as they were.
const std::string A(40, 'a');
const std::string B(40, 'b');
const std::string C(64, 'c');

// The root folder is not created here, which lets the first test see a writer create it.
class SlotsWrites : public ::testing::Test {
 protected:
  void put(const Slots& s) const {
    std::filesystem::create_directories(root_);
    std::ofstream(root_ / "slots.json", std::ios::binary | std::ios::trunc) << slots_to_json(s) << "\n";
  }
  std::string file() const { return read_text(root_ / "slots.json"); }
  // The first star opens the Result and the second the optional record, so this may be used once
  // the file is known to exist and to read well.
  Slots stored() const { return **read_slots(root_); }

  TempFolder dir_;
  std::filesystem::path root_ = dir_.path() / "Orbel";
};

// Success becomes an empty string, so a write that wrongly succeeds cannot match a case's expected
// error.
template <class T>
std::string error_text(const Result<T>& result) {
  return result ? std::string() : result.error().text;
}

Slots record(std::string mode, std::string active, std::string path) {
  Slots s;
  s.mode = std::move(mode);
  s.active = std::move(active);
  s.activePath = std::move(path);
  s.updatedAt = 1000;
  return s;
}

TEST_F(SlotsWrites, AFirstWriteCreatesTheRootAndWritesTheFileByteForByte) {
  auto written = set_active_slot(root_, A, "app");
  ASSERT_TRUE(written.has_value()) << written.error().text;
  EXPECT_GT(written->updatedAt, 1700000000000);
  const std::string want = "{\n"
                           "  \"format\": 1,\n"
                           "  \"mode\": \"slot\",\n"
                           "  \"active\": \"" + A + "\",\n"
                           "  \"activePath\": \"app\",\n"
                           "  \"knownGood\": null,\n"
                           "  \"knownGoodPath\": null,\n"
                           "  \"baseRelease\": null,\n"
                           "  \"baseReleasePath\": null,\n"
                           "  \"customFallbackFrom\": null,\n"
                           "  \"updatedAt\": " + std::to_string(written->updatedAt) + "\n"
                           "}\n";
  EXPECT_EQ(file(), want);
  EXPECT_FALSE(std::filesystem::exists(slots_lock_folder(root_)));
}

TEST_F(SlotsWrites, SetActiveSlotThatChangesNothingWritesNothing) {
  Slots s = record("slot", A, "app");
  s.knownGood = B;
  s.knownGoodPath = "app";
  put(s);
  const std::string before = file();
  auto written = set_active_slot(root_, A, "app");
  ASSERT_TRUE(written.has_value()) << written.error().text;
  EXPECT_TRUE(slots_equal(*written, s));
  // Comparing bytes also covers the stamp: a rewrite of the same record would have replaced the
  // 1000.
  EXPECT_EQ(file(), before);
}

TEST_F(SlotsWrites, SetActiveSlotTurnsACustomRecordIntoASlotAndKeepsTheRest) {
  Slots s = record("custom", A, "app");
  s.customFallbackFrom = B;
  s.knownGood = B;
  s.knownGoodPath = "releases/" + B;
  s.baseRelease = C;
  s.baseReleasePath = "releases/" + C;
  put(s);
  auto written = set_active_slot(root_, B, "releases/" + B);
  ASSERT_TRUE(written.has_value()) << written.error().text;
  EXPECT_EQ(written->mode, "slot");
  EXPECT_EQ(written->active, B);
  EXPECT_EQ(written->activePath, "releases/" + B);
  // set_active_slot clears customFallbackFrom; switch_active_slot, tested next, carries it over.
  EXPECT_FALSE(written->customFallbackFrom.has_value());
  EXPECT_EQ(written->knownGood, B);
  EXPECT_EQ(written->baseReleasePath, "releases/" + C);
  EXPECT_GT(written->updatedAt, 1000);
  EXPECT_TRUE(slots_equal(stored(), *written));
}

// Unlike set_active_slot, a switch needs an existing record and fails without one. With a record,
// the path app leaves the mode custom as it was, while a releases path turns it into slot.
TEST_F(SlotsWrites, SwitchActiveSlot) {
  auto none = switch_active_slot(root_, A, "app");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text, "slots.json");
  EXPECT_FALSE(std::filesystem::exists(slots_lock_folder(root_)));

  Slots s = record("custom", A, "app");
  s.customFallbackFrom = C;
  put(s);
  auto to_app = switch_active_slot(root_, B, "app");
  ASSERT_TRUE(to_app.has_value()) << to_app.error().text;
  EXPECT_EQ(to_app->mode, "custom");
  EXPECT_EQ(to_app->active, B);
  EXPECT_EQ(to_app->customFallbackFrom, C);

  auto to_release = switch_active_slot(root_, C, "releases/" + C);
  ASSERT_TRUE(to_release.has_value()) << to_release.error().text;
  EXPECT_EQ(to_release->mode, "slot");
  EXPECT_EQ(to_release->customFallbackFrom, C);
}

TEST_F(SlotsWrites, KnownGoodMarksOnlyTheActiveCommitAndOnlyOnce) {
  // With no file there is nothing to mark: the call succeeds and creates none.
  EXPECT_TRUE(write_known_good_slot(root_, A).has_value());
  EXPECT_FALSE(std::filesystem::exists(root_ / "slots.json"));

  put(record("slot", A, "releases/" + A));
  const std::string before = file();
  // Marking a commit that is not the active one counts as success but writes nothing.
  EXPECT_TRUE(write_known_good_slot(root_, B).has_value());
  EXPECT_EQ(file(), before);

  ASSERT_TRUE(write_known_good_slot(root_, A).has_value());
  const Slots marked = stored();
  EXPECT_EQ(marked.knownGood, A);
  EXPECT_EQ(marked.knownGoodPath, "releases/" + A);
  EXPECT_GT(marked.updatedAt, 1000);

  const std::string after = file();
  ASSERT_TRUE(write_known_good_slot(root_, A).has_value());
  EXPECT_EQ(file(), after);
}

TEST_F(SlotsWrites, ARecordThatFailsValidationIsNotWritten) {
  put(record("slot", A, "app"));
  const std::string before = file();
  // A is paired with the release folder of B, and a path under releases must name the active
  // commit.
  auto written = set_active_slot(root_, A, "releases/" + B);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, "refusing to write slots.json: activePath");
  EXPECT_EQ(file(), before);
  EXPECT_FALSE(std::filesystem::exists(slots_lock_folder(root_)));
}

TEST_F(SlotsWrites, AnUnreadableFileIsNeverWrittenOver) {
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"{}", "slots.json is unreadable: not JSON"},
      {slots_to_json(record("slot", A, "releases/" + B)), "slots.json is unreadable: activePath"},
  };
  std::filesystem::create_directories(root_);
  for (const Case& c : cases) {
    std::ofstream(root_ / "slots.json", std::ios::binary | std::ios::trunc) << c.bytes;
    // The unary plus turns each lambda into a plain function pointer; without it the three would
    // have different types and could not share one braced list.
    for (auto write : {+[](const std::filesystem::path& r) { return error_text(set_active_slot(r, A, "app")); },
                       +[](const std::filesystem::path& r) { return error_text(write_known_good_slot(r, A)); },
                       +[](const std::filesystem::path& r) { return error_text(switch_active_slot(r, A, "app")); }}) {
      EXPECT_EQ(write(root_), c.error);
      EXPECT_EQ(file(), c.bytes);
    }
  }
}

TEST_F(SlotsWrites, ARootThatCannotHoldTheLockFolderGivesTheSystemError) {
  std::filesystem::create_directories(dir_.path());
  // With a plain file at the root's path, the lock folder below it cannot be made, and the
  // system's reason follows the folder's path in the error.
  std::ofstream(root_) << "a file where the root should be";
  auto written = set_active_slot(root_, A, "app");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, slots_lock_folder(root_).string() + ": Not a directory");
}

}  // namespace
}  // namespace orbel
