/*
 * Checks the recovery record, kept as JSON on disk and as a copy in a RecoveryCache. load_recovery
 * reads the file on a cache's first use and answers from the cache afterwards; save_recovery
 * stamps the time, replaces the cached copy and writes the file. parse_recovery decides which
 * texts count as a record, while note_exit75 and add_fled_commit change the record passed to them
 * and drop its old entries.
 */
#include "supervise/recovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/files.hpp"
#include "core/install_root.hpp"
#include "platform/process.hpp"
#include "support/temp_folder.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;

class RecoveryFileTest : public ::testing::Test {
 protected:
  void SetUp() override { root = temp.path(); }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the next load.
  void write(const std::string& text) { std::ofstream(InstallLayout{root}.supervisor_recovery_json()) << text; }
  std::string file() { return read_file_bytes(InstallLayout{root}.supervisor_recovery_json()).value_or("<none>"); }

  testing::TempFolder temp{"recovery"};
  fs::path root;
  // The test framework builds a new fixture for each test, so every test starts with an unused
  // cache and its first load goes to the disk.
  RecoveryCache cache;
};

// Saving sets updated_at on the caller's own record, not just in the file, which is why the
// expected text can be built from r.
TEST_F(RecoveryFileTest, DefaultRecordIsWrittenByteExact) {
  Recovery r = load_recovery(cache, root);
  EXPECT_EQ(r, Recovery{});
  ASSERT_TRUE(save_recovery(cache, r, root));
  EXPECT_GT(r.updated_at, 0);
  EXPECT_EQ(file(),
            "{\n"
            "  \"format\": 1,\n"
            "  \"tried\": {},\n"
            "  \"fled\": [],\n"
            "  \"exit75Window\": {\n"
            "    \"commit\": \"\",\n"
            "    \"times\": []\n"
            "  },\n"
            "  \"lastFailure\": null,\n"
            "  \"updatedAt\": " + std::to_string(r.updated_at) + "\n"
            "}\n");
}

// Keys are sorted by byte value, not by insertion or alphabet: "B" (0x42) comes before "a" (0x61)
// and "b", and the two-byte letter starting with 0xc3 comes last. The negative time -5 is written
// as it is.
TEST_F(RecoveryFileTest, FullRecordIsWrittenWithTriedInByteOrder) {
  Recovery r;
  r.tried = {{"b111", 2}, {"a222", 1}, {"\xc3\xa9", 4}, {"B333", 3}};
  r.fled = {"c1", "c2"};
  r.exit75_window = {"c3", {-5, 1700000000000}};
  r.last_failure = FailureNote{"c4", "timeout", "host-connected", "2026-12-16T23:00:00.000Z"};
  ASSERT_TRUE(save_recovery(cache, r, root));
  EXPECT_EQ(file(),
            "{\n"
            "  \"format\": 1,\n"
            "  \"tried\": {\n"
            "    \"B333\": 3,\n"
            "    \"a222\": 1,\n"
            "    \"b111\": 2,\n"
            "    \"\xc3\xa9\": 4\n"
            "  },\n"
            "  \"fled\": [\n"
            "    \"c1\",\n"
            "    \"c2\"\n"
            "  ],\n"
            "  \"exit75Window\": {\n"
            "    \"commit\": \"c3\",\n"
            "    \"times\": [\n"
            "      -5,\n"
            "      1700000000000\n"
            "    ]\n"
            "  },\n"
            "  \"lastFailure\": {\n"
            "    \"commit\": \"c4\",\n"
            "    \"termination\": \"timeout\",\n"
            "    \"phase\": \"host-connected\",\n"
            "    \"at\": \"2026-12-16T23:00:00.000Z\"\n"
            "  },\n"
            "  \"updatedAt\": " + std::to_string(r.updated_at) + "\n"
            "}\n");
  // What was written reads back as the same record.
  RecoveryCache next_start;
  // A second cache forces a read from disk; the first would answer from memory and prove nothing
  // about the file.
  EXPECT_EQ(load_recovery(next_start, root), r);
}

// The cached value 2 outlives the 9 written behind its back, and the saved 5 replaces it even
// though the write fails.
TEST_F(RecoveryFileTest, FileIsReadOnceAndSavesReplaceTheCache) {
  write(R"({"tried":{"abc":2}})");
  EXPECT_EQ(load_recovery(cache, root).tried.at("abc"), 2u);
  write(R"({"tried":{"abc":9}})");
  EXPECT_EQ(load_recovery(cache, root).tried.at("abc"), 2u) << "another writer's change is not seen";

  Recovery r = load_recovery(cache, root);
  r.tried["abc"] = 5;
  fs::remove_all(root);
  // With a plain file under the folder's name, no path below it can be created.
  std::ofstream(root.string()) << "a file where the folder was";  // the write must fail
  auto saved = save_recovery(cache, r, root);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().code, 0) << "the system error number reaches the caller";
  EXPECT_EQ(load_recovery(cache, root).tried.at("abc"), 5u) << "the cache holds the new record anyway";
  fs::remove(root);
}

// A missing file is no error for the caller, who gets a default record.
TEST_F(RecoveryFileTest, MissingFileGivesTheDefault) {
  EXPECT_EQ(load_recovery(cache, root / "nowhere"), Recovery{});
}

// A record may be an object or an array. An object may lack fields and carry unknown ones, but may
// not repeat a key. An array goes by position and may stop early, but a seventh element is
// refused. The number limits sit just past the types: 4294967296 is 2^32, too big for 32 unsigned
// bits, and 9223372036854775808 is 2^63, too big for 64 signed bits.
TEST(RecoveryParse, AcceptedAndRefusedDocuments) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {R"({})", true},
      {R"({"format":7,"other":[1,{}]})", true},
      {R"([1,{"a":1},["x"]])", true},
      {R"([1,{},[],{"commit":"c","times":[1]},null,5])", true},
      {R"([1,{},[],{"commit":"c","times":[1]},null,5,6])", false},
      {R"({"lastFailure":{"commit":"c","termination":"t","phase":"p"}})", false},
      {R"({"lastFailure":null})", true},
      {R"({"exit75Window":{"commit":"c"}})", false},
      {R"({"exit75Window":{"times":[]}})", false},
      {R"({"exit75Window":{"commit":"c","times":[1.5]}})", false},
      {R"({"tried":{"a":-1}})", false},
      {R"({"tried":{"a":4294967296}})", false},
      {R"({"tried":null})", false},
      {R"({"fled":[1]})", false},
      {R"({"format":"1"})", false},
      {R"({"updatedAt":-1})", true},
      {R"({"updatedAt":9223372036854775808})", false},
      {R"({"format":1,"format":1})", false},
      {R"({} x)", false},
      {R"("text")", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_recovery(c.text).has_value(), c.accepted) << c.text;
  }
}

TEST(RecoveryParse, AFailureNoteLackingAFieldLosesTheWholeRecord) {
  // Such a file loads as the default record: the other fields go too.
  EXPECT_FALSE(parse_recovery(R"({"tried":{"a":3},"lastFailure":{"commit":"c","termination":"t","phase":"p"}})"));
  // An unfamiliar format number is kept as read and doesn't make the record invalid.
  auto r = parse_recovery(R"({"format":7,"tried":{"a":3}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->format, 7u);
  EXPECT_EQ(r->tried.at("a"), 3u);
}

// Each call adds its time and then judges the window: after 0, 10, 20 and 30 seconds it holds four
// times, and the fourth makes the verdict true. The call for "d" discards them all, so it counts
// as a first end.
TEST(NoteExit75, FourthEndWithinAMinuteIsAStorm) {
  Recovery r;
  const std::int64_t t0 = 1'000'000;
  EXPECT_FALSE(note_exit75(r, "c", t0));
  EXPECT_EQ(r.exit75_window.times.size(), 1u);
  EXPECT_FALSE(note_exit75(r, "c", t0 + 10'000));
  EXPECT_FALSE(note_exit75(r, "c", t0 + 20'000));
  EXPECT_TRUE(note_exit75(r, "c", t0 + 30'000));
  // Another commit starts the window over.
  EXPECT_FALSE(note_exit75(r, "d", t0 + 31'000));
  EXPECT_EQ(r.exit75_window.commit, "d");
  EXPECT_EQ(r.exit75_window.times, std::vector<std::int64_t>{t0 + 31'000});
}

// A time is dropped once it is 60,000 ms old. One that lies ahead of now, as after a clock change,
// has a negative age and is kept.
TEST(NoteExit75, WindowEdgeAtSixtySeconds) {
  struct Case {
    std::int64_t age_ms;
    bool kept;
  };
  const Case cases[] = {{59'999, true}, {60'000, false}, {-5'000, true} /* a later time stays */};
  for (const auto& c : cases) {
    Recovery r;
    const std::int64_t now = 5'000'000;
    r.exit75_window = {"c", {now - c.age_ms}};
    note_exit75(r, "c", now);
    // Two entries mean the old time survived beside the new one; one entry means it was dropped.
    EXPECT_EQ(r.exit75_window.times.size(), c.kept ? 2u : 1u) << c.age_ms;
    EXPECT_EQ(r.exit75_window.times.back(), now);
  }
  // Times far apart never overflow into the wrong verdict.
  Recovery r;
  // With now at 0, subtracting INT64_MIN doesn't fit in 64 signed bits. The test expects it to
  // count as old and INT64_MAX as a later time, which stays.
  r.exit75_window = {"c", {INT64_MIN, INT64_MAX}};
  note_exit75(r, "c", 0);
  EXPECT_EQ(r.exit75_window.times, (std::vector<std::int64_t>{INT64_MAX, 0}));
}

// The list is full after c0 to c31. Adding c5 again changes nothing, neither size nor order;
// adding "new" pushes out the oldest, c0, so c1 is in front.
TEST(AddFledCommit, BoundedToThirtyTwoAndNoDuplicates) {
  Recovery r;
  for (int i = 0; i < 32; ++i) add_fled_commit(r, "c" + std::to_string(i));
  add_fled_commit(r, "c5");
  EXPECT_EQ(r.fled.size(), 32u);
  EXPECT_EQ(r.fled[5], "c5") << "a listed commit keeps its place";
  add_fled_commit(r, "new");
  EXPECT_EQ(r.fled.size(), 32u);
  EXPECT_EQ(r.fled.front(), "c1");
  EXPECT_EQ(r.fled.back(), "new");
}

}  // namespace
}  // namespace orbel
