/*
 * Checks how the trial record is read from and written to its JSON file under a temporary install
 * root. The tests put raw bytes in place and compare what reading returns, or write a record and
 * compare the exact bytes. Content that cannot be used reads as zeros, the same as a missing file,
 * so a reader gets a record in every case tested here.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/trial_record.hpp"
#include "support/temp_folder.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;

class TrialRecordFile : public ::testing::Test {
 protected:
  void SetUp() override { layout_.root = temp_.path(); }

  // Replaces the whole content, in binary mode so that the bytes arrive unchanged.
  void put(const std::string& bytes) const {
    std::ofstream(layout_.launcher_trial_json(), std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string file_text() const {
    std::ifstream in(layout_.launcher_trial_json(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempFolder temp_{"trial"};
  InstallLayout layout_;
};

TEST_F(TrialRecordFile, MissingFileReadsAsNone) {
  EXPECT_EQ(read_trial_record(layout_), TrialRecord{});
}

TEST_F(TrialRecordFile, ReadingTakesOnlyNumbersInRangeAndDropsFractions) {
  struct Case {
    const char* content;
    TrialRecord expected;
  };
  // Fields are judged one by one: 322.9 is cut to 322 while 0.5 beside it is cut to 0, which
  // equals an absent field. The largest value kept is 999999999, so 999999999.99 still passes and
  // 1e9 reads as 0. Text after the closing brace spoils the whole record, but a line end does not.
  const Case cases[] = {
      {R"({"attempts":2,"candidate":330,"refused":322})", {.candidate = 330, .attempts = 2, .refused = 322}},
      {R"({"refused":322})" "\n", {.refused = 322}},
      {R"({"refused":322.9,"candidate":0.5})", {.refused = 322}},
      {R"({"refused":999999999.99})", {.refused = 999999999}},
      {R"({"refused":1e9})", {}},
      {R"({"refused":1000000000})", {}},
      {R"({"refused":18446744073709551615})", {}},
      {R"({"refused":-4,"attempts":-0.5})", {}},
      {R"({"refused":0})", {}},
      {R"({"refused":"322","candidate":true,"attempts":[3]})", {}},
      {R"({"refused":null,"candidate":{"v":1}})", {}},
      {R"({"Refused":322,"other":1})", {}},
      {R"([322,1,2])", {}},
      {R"(322)", {}},
      {R"({"refused":322)", {}},
      {R"({"refused":322} trailing)", {}},
      {"", {}},
      {"\xff\xfe{", {}},
  };
  for (const Case& c : cases) {
    put(c.content);
    EXPECT_EQ(read_trial_record(layout_), c.expected) << c.content;
  }
}

TEST_F(TrialRecordFile, WritesOneCompactLineWithSortedKeys) {
  struct Case {
    TrialRecord record;
    const char* bytes;
  };
  const Case cases[] = {
      {{}, "{\"attempts\":0,\"candidate\":0,\"refused\":0}\n"},
      {{.candidate = 330, .attempts = 2, .refused = 322}, "{\"attempts\":2,\"candidate\":330,\"refused\":322}\n"},
  };
  for (const Case& c : cases) {
    // The old content has other values and an unknown key, so the comparison shows that a write
    // replaces the record and merges nothing.
    put("{\"refused\":1, \"old\": true}\n");
    write_trial_record(layout_, c.record);
    EXPECT_EQ(file_text(), c.bytes);
    EXPECT_EQ(read_trial_record(layout_), c.record);
  }
}

TEST_F(TrialRecordFile, FailedWriteLeavesWhatWasThereAndNoTemporaryFile) {
  // A folder in the record's place cannot be replaced by a file, for root too.
  const fs::path path = layout_.launcher_trial_json();
  fs::create_directory(path);
  std::ofstream(path / "keep") << "x";
  write_trial_record(layout_, {.refused = 322});
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(fs::exists(path / "keep"));
  EXPECT_EQ(read_trial_record(layout_), TrialRecord{});
  // The folder itself is the one entry expected in the root. A temporary file left by the failed
  // write would be a second one.
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(layout_.root)) {
    ++entries;
    EXPECT_EQ(entry.path(), path) << "left behind";
  }
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace orbel
