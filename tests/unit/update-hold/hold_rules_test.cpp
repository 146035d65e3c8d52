// The launcher's half of the update hold without a display: which
// descriptions count, the hold variables' integers, which window is chosen,
// and the quiet relaunch's log line.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/log.hpp"
#include "core/quiet_mode.hpp"
#include "support/temp_folder.hpp"
#include "ui/update_hold.hpp"

namespace orbel {
namespace {

// Gives each test its own log, so that a whole log can be compared with the empty string.
class HoldLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mode is reset before the log opens, because a change of mode writes a line. In the other
    // order a mode left by an earlier test would put that line in the new log.
    set_quiet_mode(std::nullopt);
    init_log(temp / "launcher.log", false);
  }
  void TearDown() override {
    set_quiet_mode(std::nullopt);
    // Takes the log out of the folder before the folder is deleted with the fixture.
    init_log({}, false);
  }
  std::string log() const {
    std::ifstream in(temp / "launcher.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  testing::TempFolder temp{"hold"};
};

TEST_F(HoldLog, ADescriptionThatFailsARuleShowsNothingAndLogsNothing) {
  // The image must be a text that is not empty, and the frame an object with two numbers from 64
  // to 16384. 63.9 is not rounded up to 64, and "800" in quotes is not a number.
  const char* bad[] = {
      R"([])",
      R"("image")",
      R"({"frame":{"width":800,"height":600}})",
      R"({"image":"","frame":{"width":800,"height":600}})",
      R"({"image":7,"frame":{"width":800,"height":600}})",
      R"({"image":"/x.png","frame":{"width":63,"height":600}})",
      R"({"image":"/x.png","frame":{"width":800,"height":16385}})",
      R"({"image":"/x.png","frame":{"width":800,"height":63.9}})",
      R"({"image":"/x.png","frame":{"width":"800","height":600}})",
      R"({"image":"/x.png","frame":{"width":800}})",
      R"({"image":"/x.png","frame":[800,600]})",
      R"({"image":"/x.png"})",
  };
  for (const char* text : bad) {
    const Json d = Json::parse(text);
    EXPECT_FALSE(read_hold_description(d)) << text;
    EXPECT_FALSE(show_update_hold(d).shown) << text;
  }
  EXPECT_EQ(log(), "");

  struct Case {
    Json label;
    std::string shown;
  };
  // A label that cannot be used does not spoil the description: it falls back to the default text.
  // The limit is 512 bytes, so 512 pass and 513 do not.
  const Case labels[] = {
      {std::string(512, 'a'), std::string(512, 'a')},
      {std::string(513, 'a'), "Updating Orbel"},
      {"", "Updating Orbel"},
      {42, "Updating Orbel"},
      {nullptr, "Updating Orbel"},
  };
  for (const Case& c : labels) {
    // Both sides lie exactly on the limits, 64 and 16384, and a whole number written as 16384.0 is
    // accepted. The wrong types of "dark" and "mark" count as not given.
    Json d = Json::parse(R"({"image":"/x.png","frame":{"width":64,"height":16384.0},"dark":1,"mark":5})");
    d["label"] = c.label;
    const auto read = read_hold_description(d);
    // An assertion, not an expectation, because the lines below dereference the result.
    ASSERT_TRUE(read) << d.dump();
    EXPECT_EQ(read->label, c.shown);
    EXPECT_FALSE(read->dark);  // only JSON true
    EXPECT_FALSE(read->mark);
  }
  const auto full = read_hold_description(Json::parse(
      R"({"image":"/s.png","frame":{"width":800,"height":600},"dark":true,"mark":"/m.png","label":"Moving on"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->image, "/s.png");
  EXPECT_EQ(full->width, 800);
  EXPECT_EQ(full->height, 600);
  EXPECT_TRUE(full->dark);
  EXPECT_EQ(full->mark, "/m.png");
  EXPECT_EQ(full->label, "Moving on");
}

TEST_F(HoldLog, AQuietRelaunchSkipsTheHoldAndEachChangeOfTheModeIsLogged) {
  // A name logs that mode, while the empty text logs that the quiet relaunch is over.
  log_quiet_relaunch("behind");
  log_quiet_relaunch("");
  set_quiet_mode(std::string("hidden"));
  set_quiet_mode(std::string("hidden"));  // no change, no line
  const Json good = Json::parse(R"({"image":"/x.png","frame":{"width":800,"height":600}})");
  // The description is valid, so the quiet mode alone keeps the hold from showing, and that leaves
  // a line in the log.
  EXPECT_FALSE(show_update_hold(good).shown);
  set_quiet_mode(std::nullopt);
  const std::string text = log();
  const std::size_t behind = text.find("ui: quiet relaunch behind\n");
  const std::size_t over = text.find("ui: quiet relaunch over\n");
  const std::size_t hidden = text.find("ui: quiet relaunch hidden\n");
  const std::size_t skipped = text.find("ui: update hold skipped (quiet relaunch)\n");
  // Searching from the "hidden" line passes over the first "over" line and finds the one written
  // when the mode was reset at the end.
  const std::size_t over_again = text.find("ui: quiet relaunch over\n", hidden);
  ASSERT_NE(behind, std::string::npos) << text;
  EXPECT_LT(behind, over);
  EXPECT_LT(over, hidden);
  EXPECT_EQ(text.find("ui: quiet relaunch hidden\n", hidden + 1), std::string::npos) << text;
  EXPECT_LT(hidden, skipped);
  EXPECT_LT(skipped, over_again);
  // A failed search returns npos, the largest size_t, which would pass the comparison above, so it
  // is ruled out here.
  EXPECT_NE(over_again, std::string::npos) << text;
}

TEST(HoldVariables, AreReadAsSignedDecimalsOrZero) {
  const std::string name = "ORBEL_HOLD_TEST_INTEGER";
  struct Case {
    std::optional<std::string> text;
    std::int64_t value;
  };
  // White space around the number is dropped and one sign is allowed. A value beyond the 64-bit
  // range reads as 0 and is not clamped: 9223372036854775807 is kept, one more gives 0. A caller
  // therefore cannot tell 0 from unset or malformed.
  const Case cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {" \t42\n ", 42},
      {"+7", 7},
      {"-7", -7},
      {"-", 0},
      {"+", 0},
      {"+-1", 0},
      {"--1", 0},
      {"4x", 0},
      {"4 2", 0},
      {"0x10", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", 0},
      {"99999999999999999999999", 0},
      {"1\xff", 0},
  };
  for (const Case& c : cases) {
    if (c.text) {
      ::setenv(name.c_str(), c.text->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
    EXPECT_EQ(env_int(name), c.value) << c.text.value_or("(unset)");
  }
  ::unsetenv(name.c_str());
}

platform::TopLevelWindow window(std::uint64_t id, std::uint32_t pid, int w, int h, std::uint32_t dpi = 96) {
  platform::TopLevelWindow t;
  t.id = id;
  // The ids number the stacking order from the top, so the window above id 3 is id 2 and the top
  // one has 0 above it. The tests rely on this when they expect above to be the id less one.
  t.above = id - 1;
  t.pid = pid;
  t.left = 10;
  t.top = 20;
  t.right = 10 + w;
  t.bottom = 20 + h;
  t.dpi = dpi;
  t.visible = true;
  return t;
}

TEST(HoldTargetChoice, TheNearestSizeWinsAndTheHigherOneAmongEquals) {
  // From the top of the stacking order down.
  const std::vector<platform::TopLevelWindow> windows = {window(1, 9, 800, 600), window(2, 5, 810, 600),
                                                         window(3, 5, 790, 600), window(4, 6, 1200, 900, 144)};
  struct Case {
    std::vector<std::uint32_t> pids;
    double width, height;
    std::optional<std::uint64_t> chosen;
  };
  // Sizes are compared in DIP, at 96 to the inch, so window 4 measures 1200 * 96 / 144 = 800 by
  // 900 * 96 / 144 = 600. Against 800 x 601 it is 1 off, while windows 2 and 3 are 10 off in width
  // as well. With no process id given nothing is chosen, even though window 1 has the exact size.
  const Case cases[] = {
      {{5}, 800, 600, 2},     // 2 and 3 are 10 away: the higher one
      {{5}, 790, 600, 3},
      {{6}, 800, 600, 4},
      {{5, 6}, 800, 601, 4},  // 1200 x 900 at 144 dpi is 800 x 600 in DIP
      {{9, 5}, 800, 600, 1},  // another process of the job
      {{9}, 100, 100, 1},    // far off, but the only one
      {{}, 800, 600, std::nullopt},
      {{77}, 800, 600, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto target = pick_app_window(windows, c.pids, c.width, c.height);
    // When both sides agree on whether there is a target, the two dereferences below are valid.
    ASSERT_EQ(target.has_value(), c.chosen.has_value()) << c.width << "x" << c.height;
    if (!target) continue;
    EXPECT_EQ(target->window, *c.chosen);
    EXPECT_EQ(target->above, *c.chosen - 1);
  }
  const auto target = pick_app_window(windows, {5}, 800, 600);
  EXPECT_EQ(target->left, 10);
  EXPECT_EQ(target->top, 20);
  // The target carries the window's own edges, not the size asked for: window 2 starts at 10, 20
  // and is 810 by 600, which gives 820 and 620.
  EXPECT_EQ(target->right, 820);
  EXPECT_EQ(target->bottom, 620);
  EXPECT_EQ(target->pid, 5u);
  EXPECT_EQ(target->dpi, 96u);
}

TEST(HoldTargetChoice, OnlyAShownTopLevelApplicationWindowCounts) {
  struct Case {
    const char* name;
    void (*spoil)(platform::TopLevelWindow&);
  };
  // Each row changes one property of a window that would otherwise be chosen, as the check after
  // the loop shows. At 96 dpi pixels equal DIP, so 63 and 16385 fall just outside the limits for a
  // description's frame. A dpi of 0 leaves no scale to compare sizes with.
  const Case skipped[] = {
      {"hidden", [](platform::TopLevelWindow& w) { w.visible = false; }},
      {"minimised", [](platform::TopLevelWindow& w) { w.minimized = true; }},
      {"owned", [](platform::TopLevelWindow& w) { w.owned = true; }},
      {"a tool window", [](platform::TopLevelWindow& w) { w.tool = true; }},
      {"no dpi", [](platform::TopLevelWindow& w) { w.dpi = 0; }},
      {"63 wide", [](platform::TopLevelWindow& w) { w.right = w.left + 63; }},
      {"16385 high", [](platform::TopLevelWindow& w) { w.bottom = w.top + 16385; }},
  };
  for (const Case& c : skipped) {
    platform::TopLevelWindow w = window(1, 5, 800, 600);
    c.spoil(w);
    EXPECT_FALSE(pick_app_window({w}, {5}, 800, 600)) << c.name;
  }
  platform::TopLevelWindow w = window(1, 5, 800, 600);
  EXPECT_FALSE(pick_app_window({w}, {5}, 800, 600)->square);
  w.maximized = true;
  EXPECT_TRUE(pick_app_window({w}, {5}, 800, 600)->square);
  // Cleared again so that fills_monitor is tested alone; either property is enough to make the
  // target square.
  w.maximized = false;
  w.fills_monitor = true;
  EXPECT_TRUE(pick_app_window({w}, {5}, 800, 600)->square);
}

}  // namespace
}  // namespace orbel
