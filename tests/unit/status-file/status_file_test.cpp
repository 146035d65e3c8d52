#include "supervise/status_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_folder.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;

// 2026-03-01T12:00:00.000Z
constexpr std::uint64_t kNoon = 1772366400000;

struct FreshCase {
  const char* text;
  std::uint64_t now;
  bool fresh;
};

TEST(StatusFileTime, FreshnessTable) {
  const std::vector<FreshCase> cases = {
      {"2026-03-01T12:00:00.000Z", kNoon, true},
      {"2026-03-01T11:59:30.001Z", kNoon, true},   // 29.999 s old
      {"2026-03-01T11:59:30.000Z", kNoon, false},  // exactly 30 s old
      {"2026-03-01T11:59:29.999Z", kNoon, false},
      {"2026-03-01T11:59:30.999", kNoon, true},    // milliseconds count
      {"2026-03-01T11:59:30Z", kNoon, false},      // no milliseconds: 30 s
      {"2026-03-01T11:59:30.5Z", kNoon, false},    // too short for milliseconds
      {"2026-03-01T11:59:30.abcZ", kNoon, false},  // unreadable milliseconds count 0
      {"2026-03-01T11:59:31", kNoon, true},        // 19 bytes are enough
      {"2026-03-01T11:59:3", kNoon, false},        // 18 bytes are not
      {"2026-03-01 12:00:00.000", kNoon, true},    // a space in place of the T
      {"2026/03/01_12-00-00", kNoon, true},        // any separator bytes
      {"2026-03-01T13:00:00.000Z", kNoon, true},   // ahead of the clock
      {"2031-01-01T00:00:00.000Z", kNoon, true},
      {"2026-03-01T11:00:00.000Z", kNoon, false},
      {"2026-0x-01T12:00:00.000Z", kNoon, false},  // a field that is not a number
      {"2026-03-01T12:00: 0.000Z", kNoon, false},
      {"2026-03-01T12:00:\xc3\xa9.000Z", kNoon, false},
      // Across a leap day, at 2024-03-01T00:00:10Z.
      {"2024-02-29T23:59:50.000Z", 1709251210000, true},
      {"2024-02-29T23:59:30.000Z", 1709251210000, false},
      {"2024-03-01T00:00:00.000Z", 1709251210000, true},
      {"2024-02-28T23:59:50.000Z", 1709251210000, false},
      {"2026-13-01T00:00:00.000Z", 1798761600000, true},  // month 13 runs into the next year
      {"1970-01-01T00:00:00.000Z", 29'999, true},
      {"1970-01-01T00:00:00.000Z", 30'000, false},
  };
  for (const auto& c : cases) {
    const Json object = {{"at", c.text}};
    EXPECT_EQ(is_fresh_time(object, "at", c.now), c.fresh) << c.text << " at " << c.now;
  }
}

TEST(StatusFileTime, OnlyATextUnderTheKeyCounts) {
  const Json object = {{"number", 1772366400}, {"flag", true}, {"null", nullptr},
                       {"at", "2026-03-01T12:00:00.000Z"}};
  for (const char* key : {"number", "flag", "null", "missing"}) {
    EXPECT_FALSE(is_fresh_time(object, key, kNoon)) << key;
  }
  EXPECT_TRUE(is_fresh_time(object, "at", kNoon));
  EXPECT_FALSE(is_fresh_time(Json::array({"2026-03-01T12:00:00.000Z"}), "at", kNoon));
}

TEST(StatusFileTime, FieldParsing) {
  struct Case {
    std::string text;
    std::size_t pos;
    std::size_t width;
    std::optional<std::int64_t> value;
  };
  const std::vector<Case> cases = {
      {"2026-03-01", 0, 4, 2026},
      {"2026-03-01", 5, 2, 3},
      {"+12", 0, 3, 12},
      {"-07", 0, 3, -7},
      {"1a", 0, 2, std::nullopt},
      {" 12", 0, 3, std::nullopt},
      {"+", 0, 1, std::nullopt},
      {"-", 0, 1, std::nullopt},
      {"", 0, 0, std::nullopt},
      {"12", 1, 5, std::nullopt},   // runs past the end
      {"12", 3, 1, std::nullopt},   // starts past the end
      {"\xc3\xa9" "1", 1, 2, std::nullopt},  // starts inside a character
      {"1\xc3\xa9", 0, 2, std::nullopt},     // ends inside a character
      {"9223372036854775807", 0, 19, INT64_MAX},
      {"-9223372036854775808", 0, 20, INT64_MIN},
      {"9223372036854775808", 0, 19, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_time_field(c.text, c.pos, c.width), c.value) << c.text << " @" << c.pos << "+" << c.width;
  }
}

class StatusFileRead : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp.path();
    path = status_file_path(dir, "4242-1772366400000", 3);
  }

  void write(const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

  std::optional<EngineStatus> read(std::uint64_t generation = 3) {
    return read_status_file(path, generation, [this](std::uint32_t pid) { return group.count(pid) > 0; }, kNoon);
  }

  testing::TempFolder temp{"status"};
  fs::path dir;
  fs::path path;
  std::set<std::uint32_t> group = {1234, 5678};
};

TEST_F(StatusFileRead, NameCarriesRunIdAndGeneration) {
  EXPECT_EQ(path.filename(), "start-4242-1772366400000-3.json");
}

TEST_F(StatusFileRead, WhatTheFileSays) {
  struct Case {
    const char* json;
    bool present;
    const char* phase;
    std::uint32_t pid;
    bool turn;
  };
  const std::vector<Case> cases = {
      {R"({"pid":1234,"phase":"ready"})", true, "ready", 1234, false},
      {R"({"pid":5678,"spawnGen":3,"phase":"window-painted","extra":[1]})", true, "window-painted", 5678, false},
      {R"({"pid":1234,"phase":7})", true, "", 1234, false},
      {R"({"pid":1234})", true, "", 1234, false},
      // Only the low 32 bits name the process.
      {R"({"pid":4294968530,"phase":"ready"})", true, "ready", 1234, false},
      // A generation that is not a number is not looked at.
      {R"({"pid":1234,"spawnGen":"4","phase":"ready"})", true, "ready", 1234, false},
      {R"({"pid":1234,"spawnGen":-4})", true, "", 1234, false},
      {R"({"pid":1234,"spawnGen":4.0})", true, "", 1234, false},
      // Written for another run.
      {R"({"pid":1234,"spawnGen":4,"phase":"ready"})", false, "", 0, false},
      {R"({"pid":1234,"spawnGen":2})", false, "", 0, false},
      // A process outside the engine's group.
      {R"({"pid":999,"phase":"ready"})", false, "", 0, false},
      {R"({"pid":0})", false, "", 0, false},
      // The process id must be an unsigned integer.
      {R"({"pid":"1234"})", false, "", 0, false},
      {R"({"pid":-1234})", false, "", 0, false},
      {R"({"pid":1234.0})", false, "", 0, false},
      {R"({"phase":"ready"})", false, "", 0, false},
      // Not an object, not JSON.
      {R"([{"pid":1234}])", false, "", 0, false},
      {R"({"pid":1234)", false, "", 0, false},
      {"", false, "", 0, false},
      {"{\"pid\":1234,\"phase\":\"r\xff\"}", false, "", 0, false},
      // A turn runs when asked for and its time (or, failing that, the
      // file's time) is fresh.
      {R"({"pid":1234,"turn":true,"turnAt":"2026-03-01T13:00:00.000Z"})", true, "", 1234, true},
      {R"({"pid":1234,"turn":true,"turnAt":"2026-03-01T11:59:29.000Z","at":"2026-03-01T11:59:55.000Z"})", true, "",
       1234, true},
      {R"({"pid":1234,"turn":true,"at":"2026-03-01 11:59:55"})", true, "", 1234, true},
      {R"({"pid":1234,"turn":true,"turnAt":"2026-03-01T11:59:29.000Z","at":"2026-03-01T11:59:00.000Z"})", true, "",
       1234, false},
      {R"({"pid":1234,"turn":true})", true, "", 1234, false},
      {R"({"pid":1234,"turn":"true","turnAt":"2026-03-01T12:00:00.000Z"})", true, "", 1234, false},
      {R"({"pid":1234,"turn":false,"turnAt":"2026-03-01T12:00:00.000Z"})", true, "", 1234, false},
  };
  for (const auto& c : cases) {
    write(c.json);
    auto status = read();
    ASSERT_EQ(status.has_value(), c.present) << c.json;
    if (!status) continue;
    EXPECT_EQ(status->phase, c.phase) << c.json;
    EXPECT_EQ(status->pid, c.pid) << c.json;
    EXPECT_EQ(status->turn_running, c.turn) << c.json;
  }
}

TEST_F(StatusFileRead, MissingFileIsNoStatus) {
  EXPECT_FALSE(read().has_value());
  fs::create_directories(path);  // a folder where the file should be
  EXPECT_FALSE(read().has_value());
}

TEST_F(StatusFileRead, GenerationIsCompared) {
  write(R"({"pid":1234,"spawnGen":4,"phase":"ready"})");
  EXPECT_FALSE(read(3).has_value());
  ASSERT_TRUE(read(4).has_value());
  EXPECT_EQ(read(4)->phase, "ready");
}

}  // namespace
}  // namespace orbel
