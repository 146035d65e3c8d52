/*
 * These tests cover strict JSON parsing and writing, and file helpers that write, rename, remove
 * and read inside real temporary folders. Each file test makes its own folder, so none depends on
 * what another left behind. Failure cases check the state of the disk as well as the returned
 * error: the old target must still be there, and no temporary file may remain. The tables of cases
 * put the accepted and the refused forms side by side.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "platform/fs.hpp"
#include "support/temp_folder.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;

using testing::TempFolder;

TEST(ParseJson, StrictReading) {
  EXPECT_TRUE(parse_json(R"({"a":1,"b":[true,null]})"));
  EXPECT_FALSE(parse_json(R"({"a":1} x)")) << "trailing text";
  EXPECT_FALSE(parse_json(R"({"a":1,})"));
  EXPECT_FALSE(parse_json(""));
  EXPECT_TRUE(parse_json(" \t\r\n{\"a\":1}\n\r\t "));
  EXPECT_FALSE(parse_json("\xEF\xBB\xBF{\"a\":1}")) << "byte-order mark";
  // JSON allows only space, tab, line feed and carriage return between tokens, so a form feed is
  // refused although C's isspace accepts it.
  EXPECT_FALSE(parse_json("\f{\"a\":1}")) << "form feed";
  EXPECT_TRUE(parse_json(R"({"a":1,"a":2})")) << "duplicates pass unless refused";
  // The repeated key sits in an inner object, which shows that the check is not limited to the top
  // level.
  auto dup = parse_json(R"({"x":{"a":1,"a":2}})", {.refuse_duplicate_keys = true});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().text.find("duplicate key \"a\""), std::string::npos);
  EXPECT_TRUE(parse_json(R"([{"a":1},{"a":2}])", {.refuse_duplicate_keys = true})) << "same key in sibling objects";
}

TEST(ParseJson, NestingLimit) {
  // The text is well formed at any depth, for example "[[]]" for 2, so a refusal can only come
  // from the limit.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)));
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1)));
  EXPECT_FALSE(parse_json(nested(100000))) << "a deep document is refused, not a stack overflow";
}

TEST(ParseJson, ExactIntegerKinds) {
  // The values sit at the edges of the integer types: u is 2^64 - 1, the largest unsigned 64-bit
  // value; big is 2^32, one more than 32 bits hold; i is 2^63, one above the signed maximum.
  auto doc = *parse_json(R"({"u":18446744073709551615,"n":-1,"f":1.0,"big":4294967296,"i":9223372036854775808})");
  EXPECT_TRUE(json_is_u64(doc["u"]));
  EXPECT_FALSE(json_is_u64(doc["n"]));
  EXPECT_TRUE(json_is_i64(doc["n"]));
  EXPECT_FALSE(json_is_u64(doc["f"])) << "1.0 is not an integer";
  EXPECT_FALSE(json_is_i64(doc["f"]));
  EXPECT_FALSE(json_is_u32(doc["big"]));
  EXPECT_FALSE(json_is_i64(doc["i"]));
}

TEST(JsonWriters, InsertionOrderCompactAndPretty) {
  Json doc;
  // The keys are added out of alphabetical order, so a writer that sorted them would fail both
  // comparisons.
  doc["zeta"] = 1;
  doc["alpha"] = nullptr;
  doc["list"] = Json::array({1, "two"});
  EXPECT_EQ(json_compact(doc), R"({"zeta":1,"alpha":null,"list":[1,"two"]})");
  EXPECT_EQ(json_pretty(doc), "{\n  \"zeta\": 1,\n  \"alpha\": null,\n  \"list\": [\n    1,\n    \"two\"\n  ]\n}");
}

TEST(WriteFileAtomic, CreatesFoldersReplacesAndLeavesNoTemporary) {
  TempFolder dir;
  fs::path target = dir.path() / "a" / "b" / "state.json";
  // Neither "a" nor "b" exists yet, so the first write has to create both; the second finds a file
  // to replace.
  ASSERT_TRUE(write_file_atomic(target, "one"));
  ASSERT_TRUE(write_file_atomic(target, "two"));
  EXPECT_EQ(read_file_bytes(target), "two");
  std::vector<std::string> names;
  // Directory iteration also lists names with a leading dot, so a temporary left behind would
  // appear here.
  for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
}

// All the threads share one process id, so that part of a temporary's name cannot keep their files
// apart. Eight threads with 50 writes each make 400 writes to one target, and each must succeed.
TEST(WriteFileAtomic, ManyWritersInOneMillisecondAllLand) {
  TempFolder dir;
  fs::path target = dir.path() / "busy.json";
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread repeats its own letter 100 times, so bytes from two writes in one file would
        // show as two letters.
        if (!write_file_atomic(target, std::string(100, static_cast<char>('a' + t)))) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  auto bytes = read_file_bytes(target);
  ASSERT_TRUE(bytes);
  // Which thread writes last is not fixed, so the expected text is built from the first byte
  // found.
  EXPECT_EQ(*bytes, std::string(100, (*bytes)[0])) << "never a mix of two writes";
}

TEST(WriteFileAtomic, FailureLeavesTargetAndNoTemporary) {
  TempFolder dir;
  fs::path target = dir.path() / "t";
  fs::create_directories(target / "occupied");  // a non-empty folder cannot be replaced by a file
  std::ofstream(target / "occupied" / "x") << "x";
  auto written = write_file_atomic(target, "new");
  EXPECT_FALSE(written);
  EXPECT_TRUE(fs::is_directory(target));
  // The target's own name must be the only entry, so the failed write has removed its temporary.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "t");
}

// A name counts only if it has a leading dot, a non-empty name, the infix, a process id, a hyphen
// and a second number that ends it. Both numbers are digits only, so a sign is refused, and the id
// must fit 32 bits: 4294967295 passes, one more does not.
TEST(WriteFileAtomic, ItsTemporaryNamesAndNoOthersTellTheirWriter) {
  const struct {
    std::string name;
    std::optional<std::uint32_t> writer;
  } cases[] = {
      {".slots.json.tmp-4242-1765000000123", 4242},
      {".a.tmp-1-2", 1},
      {".model.tmp-9.vmdl.tmp-77-5", 77},  // the last infix counts
      {".x.tmp-4294967295-1", 4294967295u},
      {".x.tmp-4294967296-1", std::nullopt},  // no process id
      {"slots.json.tmp-4242-1", std::nullopt},  // no leading dot
      {"..tmp-1-2", std::nullopt},  // no name
      {".x.tmp-12", std::nullopt},
      {".x.tmp-12-", std::nullopt},
      {".x.tmp--5", std::nullopt},
      {".x.tmp-+1-5", std::nullopt},
      {".x.tmp-1-5.partial", std::nullopt},
      {".x.tmp-1-5-6", std::nullopt},
      {"state.json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(atomic_write_temp_owner(c.name), c.writer) << c.name;
}

TEST(RenameNoReplace, RefusesEveryExistingTargetAndMovesOtherwise) {
  // The checked form is what runs on file systems without an atomic
  // no-replace rename; both must give the same answers.
  using Rename = Result<void> (*)(const fs::path&, const fs::path&);
  const std::pair<const char*, Rename> renames[] = {{"atomic", &rename_no_replace},
                                                    {"checked", &platform::rename_checked_noreplace}};
  // Each kind of target can slip past a simpler approach. A plain POSIX rename lets a folder
  // replace an empty folder, and an existence check that follows links reports a dangling link as
  // absent.
  enum class Target { kNone, kEmptyFolder, kFile, kDanglingLink };
  for (const auto& [name, rename] : renames) {
    for (Target target : {Target::kNone, Target::kEmptyFolder, Target::kFile, Target::kDanglingLink}) {
      TempFolder dir;
      const fs::path from = dir.path() / "from", to = dir.path() / "to";
      fs::create_directories(from);
      // This file shows whether the folder moved with its contents or stayed whole at its old
      // place.
      std::ofstream(from / "owner") << "1";
      if (target == Target::kEmptyFolder) fs::create_directories(to);
      if (target == Target::kFile) std::ofstream(to) << "x";
      if (target == Target::kDanglingLink) fs::create_symlink(dir.path() / "nowhere", to);

      auto moved = rename(from, to);
      // The target appears as its number in the enum, so "checked 3" means the dangling link with
      // the checked form.
      const std::string what = std::string(name) + " " + std::to_string(static_cast<int>(target));
      if (target == Target::kNone) {
        EXPECT_TRUE(moved) << what;
        EXPECT_TRUE(fs::exists(to / "owner")) << what;
        EXPECT_FALSE(fs::exists(from)) << what;
      } else {
        ASSERT_FALSE(moved) << what;
        EXPECT_EQ(moved.error().code, EEXIST) << what;
        EXPECT_TRUE(fs::exists(from / "owner")) << what;
      }
    }
  }
}

// A child that ran out of room says so in its own words, also where the
// free space looks ample (a quota is out of its sight).
TEST(FailureWritingIn, AChildsOwnWordsOfAFullDiskOrQuotaCount) {
  // The folder itself is writable and the failure is only described, so the text decides the kind.
  // The word "space" in an address, or a server's report about its own storage, must not count as
  // a full disk here.
  TempFolder dir;
  const struct {
    const char* text;
    bool full;
  } cases[] = {
      {"could not unpack a.tar.zst: tar: cmd/git: Cannot write: No space left on device", true},
      {"git clone failed: fatal: write error: Disk quota exceeded", true},
      {"bun install failed: error: ENOSPC writing node_modules/a", true},
      {"download of https://example.org/space failed: curl: (22) 507 Insufficient Storage", false},
      {"could not unpack a.tar.zst: tar: Unexpected EOF in archive", false},
  };
  for (const auto& c : cases) {
    const Error error = failure_writing_in(dir.path(), c.text);
    EXPECT_EQ(error.is(ErrorKind::kDiskFull), c.full) << c.text;
    EXPECT_EQ(error.text, c.text);
  }
}

TEST(RemovePath, RemovesLinksNeverTheirTargets) {
  TempFolder dir;
  fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "keep";
  fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "sub");
  std::ofstream(tree / "sub" / "file") << "x";
  // The link lies inside the tree that is removed, so a removal that followed it would delete
  // "keep" outside.
  fs::create_directory_symlink(outside, tree / "sub" / "link");
  fs::create_directory_symlink(outside, dir.path() / "toplink");

  remove_path(dir.path() / "toplink");
  // symlink_status looks at the link itself; a plain exists would follow it and could not tell a
  // removed link from a dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "toplink")));
  remove_path(tree);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  remove_path(dir.path() / "nothing-here");  // no error for a missing path
}

TEST(ReadJsonFile, NoneForMissingUnreadableOrMalformedAndTheErrorSaysWhich) {
  TempFolder dir;
  std::ofstream(dir.path() / "bad") << "{";
  fs::create_directory(dir.path() / "folder");
  struct Case {
    const char* name;
    ErrorKind kind;
    std::string text_starts;  // the error names the file and the cause
  };
  // The first word of the text tells the step that failed: a missing file fails at open, while a
  // folder opens and then fails at read. Malformed content has no system error, so its text starts
  // with the path.
  const Case cases[] = {
      {"missing", ErrorKind::kNotFound, "open " + (dir.path() / "missing").string() + ": No such file"},
      {"folder", ErrorKind::kOther, "read " + (dir.path() / "folder").string() + ": Is a directory"},
      {"bad", ErrorKind::kOther, (dir.path() / "bad").string() + ": not JSON"},
  };
  for (const Case& c : cases) {
    const auto read = read_json_file(dir.path() / c.name);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind, c.kind) << c.name;
    EXPECT_TRUE(read.error().text.starts_with(c.text_starts)) << read.error().text;
    // Reading raw bytes does not judge content, so the malformed file is the only one of the three
    // that gives a value.
    EXPECT_EQ(read_file_bytes(dir.path() / c.name).has_value(), std::string_view(c.name) == "bad") << c.name;
  }
  std::ofstream(dir.path() / "good") << R"({"k":"v"})";
  EXPECT_EQ((*read_json_file(dir.path() / "good"))["k"], "v");
}

}  // namespace
}  // namespace orbel
