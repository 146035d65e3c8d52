// The launcher's mark drawn alone, which is what its icon is made of: the
// same drawing the window shows above its name, filling its square at every
// size the desktops ask for.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "platform/draw.hpp"
#include "ui/view_draw.hpp"
#include "view/view.h"

namespace orbel::platform {
namespace {

constexpr int kHostLauncher = 2;
// The model is set at time 0.0 and the view is rendered at this much later time.
constexpr double kSettled = 30.0;
// Where the window centres the mark, in DIP.
constexpr float kMarkX = 190.0f;
constexpr float kMarkY = 119.0f;

int channel(std::uint32_t argb, int shift) { return static_cast<int>((argb >> shift) & 0xFF); }
int alpha(std::uint32_t argb) { return channel(argb, 24); }

// `top` (not premultiplied) over an opaque `bottom`.
std::uint32_t over(std::uint32_t top, std::uint32_t bottom) {
  const int a = alpha(top);
  std::uint32_t out = 0xFF000000u;
  for (int shift : {0, 8, 16}) {
    // Adding 127 before the division by 255 rounds to the nearest value. For a channel of 255 with
    // alpha 128 over 0 this is 32767 / 255, which gives 128.
    const int c = (channel(top, shift) * a + channel(bottom, shift) * (255 - a) + 127) / 255;
    out |= static_cast<std::uint32_t>(c) << shift;
  }
  return out;
}

// Returns the largest difference in any one channel, alpha included, so a single wrong channel
// can't be averaged away.
int distance(std::uint32_t a, std::uint32_t b) {
  int worst = 0;
  for (int shift : {0, 8, 16, 24}) worst = std::max(worst, std::abs(channel(a, shift) - channel(b, shift)));
  return worst;
}

TEST(DrawMark, IsTheMarkTheWindowShowsAboveItsName) {
  constexpr double kScale = 2.0;
  std::unique_ptr<UiState, decltype(&ui_state_free)> state(ui_state_new(kHostLauncher), &ui_state_free);
  UiModel model{};
  model.screen = SCREEN_IDLE;
  ui_set_model(state.get(), &model, 0.0);
  auto window = render_view(state.get(), kSettled, kScale);
  ASSERT_TRUE(window.has_value());
  const int side = static_cast<int>(UI_MARK_BOX * kScale);
  auto mark = render_mark(side);
  ASSERT_TRUE(mark.has_value());
  ASSERT_EQ(mark->width(), side);
  ASSERT_EQ(mark->height(), side);

  // The centre minus half the box gives the box's corner in DIP; the scale then turns it into
  // window pixels.
  const int left = static_cast<int>((kMarkX - UI_MARK_BOX / 2) * kScale);
  const int top = static_cast<int>((kMarkY - UI_MARK_BOX / 2) * kScale);
  // A pixel near the window's corner, clear of the mark, stands for the colour behind it.
  const std::uint32_t background = window->pixel(4, 4);
  long drawn = 0, different = 0;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const std::uint32_t m = mark->pixel(x, y);
      drawn += alpha(m) == 255;
      // The mark has transparent parts, so it is laid over the window's background before
      // comparing. The window blends its edges in a separate pass, and a difference of 2 per
      // channel allows for rounding.
      different += distance(over(m, background), window->pixel(left + x, top + y)) > 2;
    }
  }
  EXPECT_GT(drawn, side * side / 4) << "the mark is drawn, not an empty square";
  EXPECT_EQ(different, 0);
}

TEST(DrawMark, FillsItsSquareWithoutBeingCutAtEveryIconSize) {
  for (int side : {16, 24, 32, 48, 64, 128, 256}) {
    auto mark = render_mark(side);
    ASSERT_TRUE(mark.has_value()) << side;
    ASSERT_EQ(mark->width(), side);
    ASSERT_EQ(mark->height(), side);
    // The starting bounds are reversed, so an image with no solid pixel gives a negative width and
    // fails the size check below.
    int min_x = side, max_x = -1, min_y = side, max_y = -1;
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        // Only pixels more than half opaque count, so faint smoothing may reach the edge.
        if (alpha(mark->pixel(x, y)) <= 128) continue;
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
      }
    }
    EXPECT_GT(min_x, 0) << side << ": nothing solid on the square's edge";
    EXPECT_LT(max_x, side - 1) << side;
    EXPECT_GT(min_y, 0) << side;
    EXPECT_LT(max_y, side - 1) << side;
    // At side 16 the solid part must span at least 12 columns.
    EXPECT_GE(max_x - min_x + 1, side * 3 / 4) << side << ": the mark fills its square";
    EXPECT_EQ(alpha(mark->pixel(0, 0)), 0) << side << ": transparent around the mark";
  }
  EXPECT_FALSE(render_mark(0).has_value());
}

}  // namespace
}  // namespace orbel::platform
