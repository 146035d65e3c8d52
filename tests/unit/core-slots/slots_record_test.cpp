// The slots record: its file form, what the reader accepts, and validation.


#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/slots.hpp"
#include "support/temp_folder.hpp"

namespace orbel {
namespace {

// Commits come in two lengths here, 40 and 64 digits. A and B have the same length but differ, so
// a path naming one can be set against a commit naming the other.
const std::string A(40, 'a');
const std::string B(40, 'b');
const std::string C(64, 'c');

// A root with a slots.json of the given bytes.
void write_slots(const testing::TempFolder& root, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // reader opens the file. Truncation lets a loop write one case after another into the same root.
  std::ofstream(root / "slots.json", std::ios::binary | std::ios::trunc) << bytes;
}

// The smallest record that passes validation, used as the starting point for one change at a time.
// The format keeps its default, which must be 1 for the unchanged record to be valid, and the
// optional fields stay absent.
Slots valid_record() {
  Slots s;
  s.mode = "slot";
  s.active = A;
  s.activePath = "app";
  return s;
}

TEST(SlotsFile, IsWrittenPrettyWithEveryKeyInOrder) {
  Slots s = valid_record();
  s.activePath = "releases/" + A;
  s.knownGood = B;
  s.knownGoodPath = "app";
  // This value needs more than 32 bits, so a narrowed field would change the digits in the text
  // below.
  s.updatedAt = 1765843200123;
  // The comparison is exact: it fixes the key order, the two-space indent, null for each absent
  // optional field, and no line break after the closing brace.
  const std::string want =
      "{\n"
      "  \"format\": 1,\n"
      "  \"mode\": \"slot\",\n"
      "  \"active\": \"" + A + "\",\n"
      "  \"activePath\": \"releases/" + A + "\",\n"
      "  \"knownGood\": \"" + B + "\",\n"
      "  \"knownGoodPath\": \"app\",\n"
      "  \"baseRelease\": null,\n"
      "  \"baseReleasePath\": null,\n"
      "  \"customFallbackFrom\": null,\n"
      "  \"updatedAt\": 1765843200123\n"
      "}";
  EXPECT_EQ(slots_to_json(s), want);

  Slots before_1970 = valid_record();
  before_1970.updatedAt = 0;
  // Zero must be written as a number, not as null or left out. The pattern runs on to the closing
  // brace, so it also shows that updatedAt is the last key.
  EXPECT_NE(slots_to_json(before_1970).find("\"updatedAt\": 0\n}"), std::string::npos);
}

TEST(SlotsFile, WhatTheWriterWritesReadsBackAsTheSameRecord) {
  testing::TempFolder root;
  Slots s = valid_record();
  // Every optional field is filled and updatedAt is negative, so a field that the writer or the
  // reader dropped would make the final comparison fail.
  s.mode = "custom";
  s.knownGood = C;
  s.knownGoodPath = "releases/" + C;
  s.baseRelease = B;
  s.baseReleasePath = "releases/" + B;
  s.customFallbackFrom = B;
  s.updatedAt = -5;
  // The writer ends at the brace; the added line break shows that the reader accepts a file that
  // ends in one.
  write_slots(root, slots_to_json(s) + "\n");
  auto read = read_slots(root.path());
  // The result has two layers: the outer one says whether reading worked, the inner one whether
  // there was a file. Both are asserted before the double dereference, which needs a value in
  // each.
  ASSERT_TRUE(read.has_value()) << read.error().text;
  ASSERT_TRUE(read->has_value());
  EXPECT_TRUE(slots_equal(**read, s));
}

// Documents are put together as text because many cases, such as a key given twice or a number in
// place of a text, could not come from a Slots value.
std::string object(const std::string& body) { return "{" + body + "}"; }
// The five keys a document must have, with no optional ones, so that a case can append its own. It
// uses A, which is initialized first because it is defined earlier in this same source file.
const std::string kRequired =
    "\"format\": 1, \"mode\": \"slot\", \"active\": \"" + A + "\", \"activePath\": \"app\", \"updatedAt\": 7";

// A document may be an object with its keys in any order, or an array of exactly ten values in the
// order in which the writer puts its keys. Integer bounds are tried at the edge:
// -9223372036854775808 is the lowest signed 64-bit value and passes, while 9223372036854775808 is
// one above the highest and fails. A format of 4294967297 is 2^32 + 1, which would turn into a
// valid 1 if it were cut to 32 bits.
TEST(SlotsReader, AcceptsOnlySlotsDocuments) {
  struct Case {
    std::string name;
    std::string bytes;
    // A text of "not JSON" covers bad syntax as well as a wrong shape, such as a missing key or a
    // wrong type. A document of the right shape whose values break a rule gets the name of that
    // rule instead, as with format 2.
    std::string error;  // empty: a record
  } cases[] = {
      {"required keys only", object(kRequired), ""},
      {"optional keys null", object(kRequired + ", \"knownGood\": null, \"baseRelease\": null"), ""},
      {"unknown key skipped", object(kRequired + ", \"note\": {\"deep\": [1, 2]}"), ""},
      {"keys in another order", object("\"updatedAt\": 7, \"activePath\": \"app\", \"active\": \"" + A +
                                       "\", \"mode\": \"slot\", \"format\": 1"), ""},
      {"surrounding white space", " \t\r\n" + object(kRequired) + " \r\n\t ", ""},
      {"negative updatedAt", object("\"format\": 1, \"mode\": \"slot\", \"active\": \"" + A +
                                    "\", \"activePath\": \"app\", \"updatedAt\": -9223372036854775808"), ""},
      {"array of ten", "[1, \"slot\", \"" + A + "\", \"app\", null, null, null, null, null, 7]", ""},
      {"empty array", "[]", "not JSON"},
      {"empty object", "{}", "not JSON"},
      {"array of nine", "[1, \"slot\", \"" + A + "\", \"app\", null, null, null, null, null]", "not JSON"},
      {"array with a null required", "[1, null, \"" + A + "\", \"app\", null, null, null, null, null, 7]", "not JSON"},
      {"no updatedAt", object("\"format\": 1, \"mode\": \"slot\", \"active\": \"" + A + "\", \"activePath\": \"app\""),
       "not JSON"},
      {"required key null", object("\"format\": 1, \"mode\": null, \"active\": \"" + A +
                                   "\", \"activePath\": \"app\", \"updatedAt\": 7"), "not JSON"},
      {"known key twice", object(kRequired + ", \"updatedAt\": 8"), "not JSON"},
      {"unknown key twice", object(kRequired + ", \"note\": 1, \"note\": 2"), "not JSON"},
      {"text after the object", object(kRequired) + " x", "not JSON"},
      {"second object", object(kRequired) + object(kRequired), "not JSON"},
      {"format as a fraction", object("\"format\": 1.0, \"mode\": \"slot\", \"active\": \"" + A +
                                      "\", \"activePath\": \"app\", \"updatedAt\": 7"), "not JSON"},
      {"format negative", object("\"format\": -1, \"mode\": \"slot\", \"active\": \"" + A +
                                 "\", \"activePath\": \"app\", \"updatedAt\": 7"), "not JSON"},
      {"format above 32 bits", object("\"format\": 4294967297, \"mode\": \"slot\", \"active\": \"" + A +
                                      "\", \"activePath\": \"app\", \"updatedAt\": 7"), "not JSON"},
      {"updatedAt above 63 bits", object("\"format\": 1, \"mode\": \"slot\", \"active\": \"" + A +
                                         "\", \"activePath\": \"app\", \"updatedAt\": 9223372036854775808"),
       "not JSON"},
      {"number for a text", object("\"format\": 1, \"mode\": \"slot\", \"active\": 5, \"activePath\": \"app\", "
                                   "\"updatedAt\": 7"), "not JSON"},
      {"number for an optional text", object(kRequired + ", \"knownGood\": 5"), "not JSON"},
      {"invalid UTF-8", object(kRequired + ", \"note\": \"\xff\""), "not JSON"},
      {"format 2", object("\"format\": 2, \"mode\": \"slot\", \"active\": \"" + A +
                          "\", \"activePath\": \"app\", \"updatedAt\": 7"), "format"},
      {"mode Slot", object("\"format\": 1, \"mode\": \"Slot\", \"active\": \"" + A +
                           "\", \"activePath\": \"app\", \"updatedAt\": 7"), "mode"},
  };
  testing::TempFolder root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_slots(root, c.bytes);
    auto read = read_slots(root.path());
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      ASSERT_TRUE(read->has_value());
      // Checking active shows that the values landed in their fields, for the array form as well
      // as for the object form.
      EXPECT_EQ((*read)->active, A);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().text, c.error);
    }
  }
}

TEST(SlotsReader, AbsentOptionalKeysReadAsAbsent) {
  testing::TempFolder root;
  write_slots(root, object(kRequired));
  auto read = read_slots(root.path());
  // The second test runs only if the first holds, so a failed read is not dereferenced.
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_FALSE((*read)->knownGood.has_value());
  EXPECT_FALSE((*read)->knownGoodPath.has_value());
  EXPECT_EQ((*read)->updatedAt, 7);
}

// A missing file is a normal answer, a success holding no record; an error is kept for a file that
// is there but cannot be read.
TEST(SlotsReader, TellsAMissingFileFromOneThatCannotBeRead) {
  testing::TempFolder root;
  auto none = read_slots(root.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // A root that does not exist gives the same answer as a root without the file.
  auto no_root = read_slots(root.path() / "not-there");
  ASSERT_TRUE(no_root.has_value());
  EXPECT_FALSE(no_root->has_value());

  // A folder under the file's name is present but has no bytes to read, so it must not pass for a
  // missing file. The error is the system's text alone, with no path before it.
  std::filesystem::create_directory(root.path() / "slots.json");
  auto folder = read_slots(root.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text, "Is a directory");
}

// Each case breaks the valid record in one place, apart from those that need a second field to
// reach their rule. The order of the rules shows where two could apply: a custom record on
// "releases/x" is reported for its activePath, before the rule that custom mode runs app, and a
// bad mode is reported before a bad active.
TEST(SlotsValidation, ReportsTheFirstRuleThatFails) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing: A, B and C are at
    // namespace scope and can be named without a capture.
    void (*change)(Slots&);
    std::string error;  // empty: valid
  } cases[] = {
      {"valid slot on app", [](Slots&) {}, ""},
      {"valid slot on its release", [](Slots& s) { s.activePath = "releases/" + A; }, ""},
      {"valid 64-digit release", [](Slots& s) { s.active = C; s.activePath = "releases/" + C; }, ""},
      {"valid custom on app", [](Slots& s) { s.mode = "custom"; }, ""},
      {"format 0", [](Slots& s) { s.format = 0; }, "format"},
      {"mode empty", [](Slots& s) { s.mode = ""; }, "mode"},
      {"mode Custom", [](Slots& s) { s.mode = "Custom"; }, "mode"},
      {"active upper case", [](Slots& s) { s.active = std::string(40, 'A'); }, "active is not a commit"},
      {"active 39 digits", [](Slots& s) { s.active = std::string(39, 'a'); }, "active is not a commit"},
      {"active 41 digits", [](Slots& s) { s.active = std::string(41, 'a'); }, "active is not a commit"},
      {"slot on another release", [](Slots& s) { s.activePath = "releases/" + B; }, "activePath"},
      {"path neither app nor release", [](Slots& s) { s.activePath = "apps"; }, "activePath"},
      {"release with upper case", [](Slots& s) { s.activePath = "releases/" + std::string(40, 'A'); }, "activePath"},
      {"custom on another release", [](Slots& s) { s.mode = "custom"; s.activePath = "releases/" + B; },
       "custom mode runs app"},
      {"custom on a bad path", [](Slots& s) { s.mode = "custom"; s.activePath = "releases/x"; }, "activePath"},
      {"knownGood alone", [](Slots& s) { s.knownGood = B; }, "knownGood and knownGoodPath go together"},
      {"knownGoodPath alone", [](Slots& s) { s.knownGoodPath = "app"; }, "knownGood and knownGoodPath go together"},
      {"knownGood on app", [](Slots& s) { s.knownGood = B; s.knownGoodPath = "app"; }, ""},
      {"knownGood on its release", [](Slots& s) { s.knownGood = B; s.knownGoodPath = "releases/" + B; }, ""},
      {"knownGood on another release", [](Slots& s) { s.knownGood = A; s.knownGoodPath = "releases/" + B; },
       "knownGood"},
      {"knownGood not a commit", [](Slots& s) { s.knownGood = "x"; s.knownGoodPath = "app"; }, "knownGood"},
      {"baseRelease not a commit", [](Slots& s) { s.baseRelease = "x"; }, "baseRelease"},
      {"base release with its path", [](Slots& s) { s.baseRelease = C; s.baseReleasePath = "releases/" + C; }, ""},
      {"baseReleasePath without baseRelease", [](Slots& s) { s.baseReleasePath = "releases/" + C; },
       "baseReleasePath"},
      {"baseReleasePath app", [](Slots& s) { s.baseRelease = C; s.baseReleasePath = "app"; }, "baseReleasePath"},
      {"baseReleasePath of another commit", [](Slots& s) { s.baseRelease = C; s.baseReleasePath = "releases/" + B; },
       "baseReleasePath"},
      {"customFallbackFrom not a commit", [](Slots& s) { s.customFallbackFrom = "x"; }, "customFallbackFrom"},
      {"first failure wins", [](Slots& s) { s.mode = "x"; s.active = "y"; }, "mode"},
      {"updatedAt is not judged", [](Slots& s) { s.updatedAt = -1; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh record, so no change carries over into the next.
    Slots s = valid_record();
    c.change(s);
    // No complaint becomes an empty text here, which matches the empty error of the valid cases.
    EXPECT_EQ(validate_slots(s).value_or(""), c.error);
  }
}

TEST(SlotsRecord, EqualityLooksAtEveryField) {
  Slots a = valid_record();
  a.knownGood = B;
  a.knownGoodPath = "app";
  Slots b = clone_slots(a);
  EXPECT_TRUE(slots_equal(a, b));
  b.updatedAt = a.updatedAt + 1;
  EXPECT_FALSE(slots_equal(a, b));
  // Cloning again undoes the change to updatedAt, so the next comparison differs in baseRelease
  // alone.
  b = clone_slots(a);
  b.baseRelease = std::string();  // present but empty differs from absent
  EXPECT_FALSE(slots_equal(a, b));
}

// The path "app" fits any commit, even an empty or absent one. A release path without a commit is
// judged by its form alone, and with a commit it must name exactly that one.
TEST(SlotsRecord, TreePathMatchesItsCommit) {
  EXPECT_TRUE(tree_path_matches_commit("app", std::nullopt));
  EXPECT_TRUE(tree_path_matches_commit("app", std::string_view("")));
  EXPECT_TRUE(tree_path_matches_commit("releases/" + A, std::nullopt));
  EXPECT_TRUE(tree_path_matches_commit("releases/" + A, std::string_view(A)));
  EXPECT_FALSE(tree_path_matches_commit("releases/" + A, std::string_view(B)));
  // An empty commit is still a commit to compare with, unlike nullopt, so the release path does
  // not match it.
  EXPECT_FALSE(tree_path_matches_commit("releases/" + A, std::string_view("")));
  // The first 39 digits of A are not enough: the whole commit is compared, not a prefix.
  EXPECT_FALSE(tree_path_matches_commit("releases/" + A, std::string_view(A.substr(0, 39))));
  EXPECT_FALSE(tree_path_matches_commit("releases/" + A + "/", std::nullopt));
  EXPECT_FALSE(tree_path_matches_commit("App", std::nullopt));
  // Paths are compared as text, so another spelling of the same place is refused, as is the
  // trailing slash above.
  EXPECT_FALSE(tree_path_matches_commit("./app", std::nullopt));
}

}  // namespace
}  // namespace orbel
