// Where the launcher's window opens, for monitor layouts and pointer places,
// without a display.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/window_place.hpp"

namespace orbel::platform {
namespace {

// Checks the arithmetic that chooses a place for a window, in two independent steps.
// placement_area picks one rectangle from the monitors, the pointer, the work area and the whole
// screen, and centred_in turns a rectangle and a window size into a top-left corner. Both tests
// are tables run in a loop, with these shared rectangles as input for the first.
const ScreenRect kScreen{0, 0, 3200, 1200};
const Monitor kLeft{{0, 0, 1920, 1080}, false};
// Starts at x 1920, where kLeft ends, and is 1024 high against 1080, so a pointer at (2000, 1050)
// is on the screen but on no monitor.
const Monitor kRightPrimary{{1920, 0, 1280, 1024}, true};
const Monitor kAbove{{0, -900, 1600, 900}, false};

TEST(WindowPlace, TheMonitorUnderThePointerCutToTheWorkArea) {
  struct Case {
    std::string name;
    std::vector<Monitor> monitors;
    std::optional<ScreenPoint> pointer;
    std::optional<ScreenRect> work_area;
    ScreenRect expected;
  };
  // The rows walk down the fallbacks: pointer's monitor, primary, first listed, work area, screen.
  // In the panel row the work area spans y 32 to 1080, so cutting kLeft to it leaves 1920 by 1048
  // at y 32.
  const std::vector<Case> cases = {
      {"pointer on the left monitor", {kLeft, kRightPrimary}, ScreenPoint{100, 100}, std::nullopt, kLeft.area},
      {"pointer on the right monitor", {kLeft, kRightPrimary}, ScreenPoint{2000, 500}, std::nullopt,
       kRightPrimary.area},
      {"the first pixel of the right monitor is its own", {kLeft, kRightPrimary}, ScreenPoint{1920, 0},
       std::nullopt, kRightPrimary.area},
      {"pointer in the gap below the right monitor: the primary", {kLeft, kRightPrimary}, ScreenPoint{2000, 1050},
       std::nullopt, kRightPrimary.area},
      {"pointer nowhere (another screen): the primary", {kLeft, kRightPrimary}, std::nullopt, std::nullopt,
       kRightPrimary.area},
      {"no primary and the pointer outside: the first", {kAbove, kLeft}, ScreenPoint{5000, 5000}, std::nullopt,
       kAbove.area},
      {"a monitor at negative coordinates", {kLeft, kAbove}, ScreenPoint{10, -10}, std::nullopt, kAbove.area},
      {"a panel along the top of the desktop", {kLeft, kRightPrimary}, ScreenPoint{100, 100},
       ScreenRect{0, 32, 3200, 1048}, ScreenRect{0, 32, 1920, 1048}},
      {"a work area that misses the monitor is passed over", {kLeft, kRightPrimary}, ScreenPoint{2000, 10},
       ScreenRect{0, 0, 1000, 1000}, kRightPrimary.area},
      {"a monitor without size is passed over", {Monitor{{0, 0, 0, 0}, true}, kLeft}, ScreenPoint{0, 0},
       std::nullopt, kLeft.area},
      {"no monitors: the work area", {}, ScreenPoint{5, 5}, ScreenRect{0, 24, 3200, 1176},
       ScreenRect{0, 24, 3200, 1176}},
      {"no monitors and no work area: the screen", {}, ScreenPoint{5, 5}, std::nullopt, kScreen},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(placement_area(c.monitors, c.pointer, c.work_area, kScreen), c.expected) << c.name;
  }
}

TEST(WindowPlace, CentredInTheArea) {
  struct Case {
    ScreenRect area;
    long width, height;
    long x, y;
  };
  // The second row gives 1920 + (1280 - 570) / 2 = 2275 and (1024 - 690) / 2 = 167. In the last,
  // (100 - 103) / 2 is -1 in C++, so x is 0; rounding down would give -1.
  const std::vector<Case> cases = {
      {{0, 0, 1280, 1024}, 380, 460, 450, 282},
      {{1920, 0, 1280, 1024}, 570, 690, 2275, 167},
      {{0, -900, 1600, 900}, 380, 460, 610, -680},
      // Wider than the area: the halving rounds toward zero.
      {{1, 0, 100, 100}, 103, 460, 0, -180},
  };
  for (const Case& c : cases) {
    const ScreenPoint p = centred_in(c.area, c.width, c.height);
    EXPECT_EQ(p.x, c.x) << c.area.x << "," << c.area.y;
    EXPECT_EQ(p.y, c.y) << c.area.x << "," << c.area.y;
  }
}

}  // namespace
}  // namespace orbel::platform
