/*
 * Checks three readers of text that comes from elsewhere: a filter for names, the parser of git's
 * version line and the reader of the launcher's pins file. Each runs over a table of inputs. Pins
 * can fail at two levels: read gives nothing when the file is missing or isn't JSON, while runtime
 * reports a Problem for a single entry of a file that was read.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "install/git_toolkit.hpp"
#include "install/pinned_download.hpp"
#include "names/names.h"
#include "support/install_peers.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;

TEST(IsSafeName, Table) {
  struct Case {
    std::string name;
    // The longest name allowed is 63 bytes. A dot may end a name but may not start it or stand
    // next to another dot.
    int expected;
  } cases[] = {
      {"1.2.3", 1},
      {"1.4.5+build_7-rc", 1},
      {std::string(63, 'a'), 1},
      {std::string(64, 'a'), 0},
      {"", 0},
      {".hidden", 0},
      {"1..2", 0},
      {"a/b", 0},
      {"..", 0},
      {"a\\b", 0},
      {"a b", 0},
      {"caf\xc3\xa9", 0},
      {"x:y", 0},
      {"trailing.", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_name(c.name.c_str()), c.expected) << "'" << c.name << "'";
  EXPECT_EQ(is_safe_name(nullptr), 0);
}

TEST(GitVersion, ParsesWhatGitPrints) {
  struct Case {
    std::string output;
    bool parsed;
    std::uint32_t major, minor;
  } cases[] = {
      {"git version 2.53.0.windows.3\n", true, 2, 53},
      {"  git version 2.39.5\r\n", true, 2, 39},
      {"git version 2.", false, 0, 0},
      {"git version 2", false, 0, 0},
      {"git version x.y", false, 0, 0},
      {"git version 2.y", false, 0, 0},
      {"git version 2-7rc", true, 2, 7},
      {"git version 4294967295.1", true, 4294967295u, 1},
      {"git version 4294967296.1", false, 0, 0},
      {"Git version 2.40.0", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto version = parse_git_version(c.output);
    ASSERT_EQ(version.has_value(), c.parsed) << "'" << c.output << "'";
    if (!version) continue;
    EXPECT_EQ(version->major, c.major) << c.output;
    EXPECT_EQ(version->minor, c.minor) << c.output;
    // The text keeps the whole trimmed line, not just the two numbers.
    EXPECT_EQ(version->text, std::string(trim_whitespace(c.output)));
  }
}

TEST(LauncherPinsFile, RuntimesAndTheirProblems) {
  using Problem = LauncherPins::Problem;
  // No problem means that the lookup must succeed. runtime takes no platform name, and a file with
  // only win-x64 gives kNoAsset, so the test counts on linux-x64 being the entry that is looked
  // up.
  struct Case {
    std::string json;
    std::optional<Problem> problem;
  } cases[] = {
      {R"({"bun":{"version":"1.4.5","assets":{"linux-x64":{"url":"u","sha256":"s","member":"m","memberSha256":"ms"}}}})",
       std::nullopt},
      {R"([])", Problem::kNoRuntime},
      {R"({"other":{}})", Problem::kNoRuntime},
      {R"({"bun":"1.4.5"})", Problem::kBadRuntime},
      {R"({"bun":{"version":145}})", Problem::kBadRuntime},
      {R"({"bun":{"version":"1"}})", Problem::kNoAsset},
      {R"({"bun":{"version":"1","assets":{"win-x64":{}}}})", Problem::kNoAsset},
      {R"({"bun":{"version":"1","assets":[{}]}})", Problem::kNoAsset},
  };
  test::TempFolder dir;
  EXPECT_FALSE(LauncherPins::read(dir.path())) << "no file";
  for (const auto& c : cases) {
    test::write_file(launcher_pins_path(dir.path()), c.json);
    auto pins = LauncherPins::read(dir.path());
    // Even the rows with a problem are read without error, since the array and the wrong types are
    // still valid JSON.
    ASSERT_TRUE(pins) << c.json;
    auto bun = pins->runtime("bun");
    if (c.problem) {
      ASSERT_FALSE(bun) << c.json;
      EXPECT_EQ(bun.error(), *c.problem) << c.json;
    } else {
      ASSERT_TRUE(bun) << c.json;
      EXPECT_EQ(bun->version, "1.4.5");
      EXPECT_EQ(bun->asset.url, "u");
      EXPECT_EQ(bun->asset.sha256, "s");
      EXPECT_EQ(bun->asset.member, "m");
      EXPECT_EQ(bun->asset.member_sha256, "ms");
      EXPECT_FALSE(bun->asset.app);
    }
  }
  // Keys that are not texts take their defaults; an asset that is no object has only defaults.
  test::write_file(launcher_pins_path(dir.path()),
                   R"({"peloraEngine":{"version":"2","assets":{"linux-x64":{"url":7,"member":null,"app":"A.app"}}},)"
                   R"("bun":{"version":"1","assets":{"linux-x64":"text"}}})");
  auto pins = LauncherPins::read(dir.path());
  ASSERT_TRUE(pins);
  auto engine = pins->runtime("peloraEngine");
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->asset.url, "");
  // A null member is left empty, while a url that isn't text becomes an empty string.
  EXPECT_FALSE(engine->asset.member);
  EXPECT_EQ(engine->asset.app, "A.app");
  auto bun = pins->runtime("bun");
  ASSERT_TRUE(bun);
  // The asset "text" is present though it's no object, so the lookup succeeds with defaults
  // instead of giving kNoAsset.
  EXPECT_EQ(bun->asset.url, "");
  test::write_file(launcher_pins_path(dir.path()), "{not json");
  EXPECT_FALSE(LauncherPins::read(dir.path()));
}

}  // namespace
}  // namespace orbel
