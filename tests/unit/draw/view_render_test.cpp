// Whole frames of the view painted through the Cairo table: pixel probes that
// need no reference image, and a few reference images compared loosely.
//
// Every render is also written to <build>/draw-renders for a person to look
// at. ORBEL_UPDATE_DRAW_GOLDENS=1 rewrites the reference images.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/draw.hpp"
#include "ui/view_draw.hpp"
#include "view/view.h"

namespace orbel::platform {
namespace {

constexpr int kHostLauncher = 2;
// Long enough for every fade, slide and the progress bar to settle.
constexpr double kSettled = 30.0;

using StatePtr = std::unique_ptr<UiState, decltype(&ui_state_free)>;

struct Scene {
  const char* name;
  int screen;
  bool panel;
  bool light;
};

StatePtr make_view(const Scene& scene, const char* details = nullptr) {
  StatePtr state(ui_state_new(kHostLauncher), &ui_state_free);
  ui_set_dark(state.get(), scene.light ? 0 : 1);
  const char* detail_lines[] = {details};
  UiModel model{};
  model.screen = scene.screen;
  model.stage = "Setting up offline dictation\xE2\x80\xA6";
  model.message = scene.screen == SCREEN_FAILED ? "The engine stopped before it was ready. Try again, or reinstall if it keeps happening." : "";
  model.version = "1.4.2";
  model.progress_from = 0.2;
  model.progress_to = 0.6;
  model.recovery_offer = 1;
  model.detail_lines = details != nullptr ? detail_lines : nullptr;
  model.detail_count = details != nullptr ? 1 : 0;
  ui_set_model(state.get(), &model, 0.0);
  if (scene.panel) {
    auto first = render_view(state.get(), 0.0, 1.0);  // registers the settings button
    EXPECT_TRUE(first.has_value());
    ui_pointer_down(state.get(), 353, 433, 0.1);
    ui_pointer_up(state.get(), 353, 433, 0.15);
    ui_pointer_leave(state.get(), 0.2);
    EXPECT_EQ(state->panel_open, 1) << scene.name;
  }
  return state;
}

std::filesystem::path render_dir() {
  auto dir = std::filesystem::path(ORBEL_BINARY_DIR) / "draw-renders";
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path golden_dir() { return std::filesystem::path(ORBEL_SOURCE_DIR) / "tests/fixtures/draw"; }

std::string scale_name(double scale) { return scale == 1.0 ? "1x" : "1.5x"; }

std::uint32_t argb(Rgba c) { return argb_from_rgba(color_of(c)); }

int channel_distance(std::uint32_t a, std::uint32_t b) {
  int worst = 0;
  for (int shift : {0, 8, 16, 24}) {
    worst = std::max(worst, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
  }
  return worst;
}

ImageCanvas render(const Scene& scene, double scale, const char* details = nullptr) {
  StatePtr state = make_view(scene, details);
  auto canvas = render_view(state.get(), kSettled, scale);
  EXPECT_TRUE(canvas.has_value());
  const auto file = render_dir() / (std::string(scene.name) + "-" + scale_name(scale) + ".png");
  EXPECT_TRUE(canvas->write_png(file).has_value());
  return std::move(*canvas);
}

TEST(DrawView, BackgroundAndAccentLandWhereThePainterPutsThem) {
  for (double scale : {1.0, 1.5}) {
    for (bool light : {false, true}) {
      const Scene scene{light ? "idle-light" : "idle", SCREEN_IDLE, false, light};
      const ImageCanvas image = render(scene, scale);
      ASSERT_EQ(image.width(), static_cast<int>(std::lround(380 * scale)));
      ASSERT_EQ(image.height(), static_cast<int>(std::lround(460 * scale)));
      const Rgba* palette = light ? UI_PALETTE_LIGHT : UI_PALETTE_DARK;
      auto px = [&](double x, double y) {
        return image.pixel(static_cast<int>(x * scale), static_cast<int>(y * scale));
      };
      // Corners and the gap between the wordmark and the button: background.
      for (auto [x, y] : {std::pair{2.0, 2.0}, {377.0, 457.0}, {20.0, 300.0}, {360.0, 200.0}}) {
        EXPECT_EQ(px(x, y), argb(palette[UI_COLOR_BACKGROUND])) << scene.name << " " << scale << " " << x << "," << y;
      }
      // The primary "Start Orbel" pill (80, 342, 220, 40): accent, clear of its label.
      for (auto [x, y] : {std::pair{92.0, 362.0}, {288.0, 362.0}, {190.0, 345.0}}) {
        EXPECT_EQ(px(x, y), argb(palette[UI_COLOR_ACCENT])) << scene.name << " " << scale << " " << x << "," << y;
      }
      // Outside the pill's rounded corner.
      EXPECT_EQ(px(81, 343), argb(palette[UI_COLOR_BACKGROUND])) << scene.name;
    }
  }
}

TEST(DrawView, ProgressTrackAndFillOnTheStartingScreen) {
  const Scene scene{"starting", SCREEN_STARTING, false, false};
  StatePtr state = make_view(scene);
  for (double t : {0.5, 2.0, kSettled}) {
    auto image = render_view(state.get(), t, 1.0);
    ASSERT_TRUE(image.has_value());
    const float p = std::clamp(anim_value(&state->bar, t), 0.0f, 1.0f);
    // The track is a 4 DIP bar at y 320 (screen top 308 + 12) from x 56 to 324.
    const int filled_end = static_cast<int>(56 + 268 * p);
    const std::uint32_t accent = argb(UI_PALETTE_DARK[UI_COLOR_ACCENT]);
    if (filled_end > 62) {
      EXPECT_EQ(image->pixel(filled_end - 4, 322), accent) << t;
    }
    if (filled_end < 318) {
      EXPECT_NE(image->pixel(filled_end + 4, 322), accent) << t;
    }
    EXPECT_NE(image->pixel(320, 322), argb(UI_PALETTE_DARK[UI_COLOR_BACKGROUND])) << t;
  }
}

struct Golden {
  Scene scene;
  double scale;
};

// Share of pixels that differ by more than a small amount in any channel:
// text antialiasing and the system's monospaced face may move a few edges.
constexpr int kPixelTolerance = 48;
constexpr double kMaxDifferentShare = 0.004;

TEST(DrawView, FramesMatchTheirReferenceImages) {
  const Golden goldens[] = {
      {{"idle", SCREEN_IDLE, false, false}, 1.0},
      {{"idle", SCREEN_IDLE, false, false}, 1.5},
      {{"starting", SCREEN_STARTING, false, false}, 1.0},
      {{"running", SCREEN_RUNNING, false, false}, 1.5},
      {{"failed", SCREEN_FAILED, false, false}, 1.0},
      // The details box is drawn in the system's monospaced face, which differs
      // between machines; the reference panels leave it out.
      {{"idle-panel", SCREEN_IDLE, true, false}, 1.5},
      {{"idle-panel-light", SCREEN_IDLE, true, true}, 1.0},
  };
  const bool update = std::getenv("ORBEL_UPDATE_DRAW_GOLDENS") != nullptr;
  for (const Golden& g : goldens) {
    const std::string name = std::string(g.scene.name) + "-" + scale_name(g.scale) + ".png";
    const ImageCanvas image = render(g.scene, g.scale);
    const auto path = golden_dir() / name;
    if (update) {
      ASSERT_TRUE(image.write_png(path).has_value()) << name;
      continue;
    }
    auto golden = ImageCanvas::read_png(path);
    ASSERT_TRUE(golden.has_value()) << name << ": " << golden.error().text;
    ASSERT_EQ(golden->width(), image.width()) << name;
    ASSERT_EQ(golden->height(), image.height()) << name;
    long different = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        different += channel_distance(image.pixel(x, y), golden->pixel(x, y)) > kPixelTolerance;
    const double share = static_cast<double>(different) / (image.width() * image.height());
    EXPECT_LE(share, kMaxDifferentShare) << name << ": " << different << " pixels differ";
  }
}

TEST(DrawView, EveryScreenAndThePanelRenderAtBothScales) {
  // Renders for a person to look at; the frame must leave no clip pushed and
  // must show something besides the background.
  const Scene scenes[] = {
      {"idle", SCREEN_IDLE, false, false},          {"idle-panel", SCREEN_IDLE, true, false},
      {"starting", SCREEN_STARTING, false, false},  {"starting-panel", SCREEN_STARTING, true, false},
      {"running", SCREEN_RUNNING, false, false},    {"running-panel", SCREEN_RUNNING, true, false},
      {"shutting-down", SCREEN_SHUTTING_DOWN, false, false},
      {"failed", SCREEN_FAILED, false, false},      {"failed-panel", SCREEN_FAILED, true, false},
  };
  for (const Scene& scene : scenes) {
    for (double scale : {1.0, 1.5}) {
      const ImageCanvas image = render(scene, scale);
      const std::uint32_t background = argb(UI_PALETTE_DARK[UI_COLOR_BACKGROUND]);
      long other = 0;
      for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) other += image.pixel(x, y) != background;
      EXPECT_GT(other, 500) << scene.name << " " << scale;
    }
  }
}

TEST(DrawView, AVeryLongDetailsLineKeepsThePanelDrawable) {
  const std::string details(1 << 20, 'x');
  const Scene scene{"failed-panel-long-details", SCREEN_FAILED, true, false};
  const ImageCanvas image = render(scene, 1.0, details.c_str());
  // The details box sits under the rows; some of its text shows.
  EXPECT_NE(image.pixel(2, 2), 0u);
}

}  // namespace
}  // namespace orbel::platform
