// Shapes, colours, gradients and clips drawn through the table onto an image.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/draw.hpp"
#include "ui/view_draw.hpp"

namespace orbel::platform {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

constexpr Rgba kRed{1, 0, 0, 1};
constexpr Rgba kBlue{0, 0, 1, 1};
// Pixels are read back with alpha in the top byte, then red, green and blue, while Rgba lists
// alpha last.
constexpr std::uint32_t kRedArgb = 0xFFFF0000;
constexpr std::uint32_t kBlueArgb = 0xFF0000FF;

// A blank image together with the table of drawing calls that paints on it. The table is built
// from the image's surface, so image has to stay declared before ops: members are initialised in
// declaration order.
struct Canvas {
  ImageCanvas image;
  DrawOps ops;

  explicit Canvas(int w = 200, int h = 200, double scale = 1.0)
      : image(ImageCanvas::create(w, h, scale).value()), ops(view_draw_ops(image.surface())) {}

  std::uint32_t at(int x, int y) const { return image.pixel(x, y); }
  int alpha(int x, int y) const { return static_cast<int>(at(x, y) >> 24); }
  int red(int x, int y) const { return static_cast<int>((at(x, y) >> 16) & 0xFF); }
  // A pixel counts as soon as its alpha is not 0, so a smoothed edge pixel that is barely covered
  // counts as much as a full one. Shapes on whole pixels give exact counts; slanted and round ones
  // come out slightly above their area and need a tolerance.
  int count_painted() const {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) n += alpha(x, y) != 0;
    return n;
  }
};

PathCommand move(float x, float y) { return {PATH_MOVE_TO, x, y, 0, 0, 0, 0}; }
PathCommand line(float x, float y) { return {PATH_LINE_TO, x, y, 0, 0, 0, 0}; }
// The arguments follow the usual order with the end point last, but the command stores the end
// point first and the two control points after it.
PathCommand curve(float c1x, float c1y, float c2x, float c2y, float x, float y) {
  return {PATH_CUBIC_TO, x, y, c1x, c1y, c2x, c2y};
}
PathCommand close() { return {PATH_CLOSE, 0, 0, 0, 0, 0, 0}; }

Paint solid(Rgba c) { return Paint{PAINT_SOLID, c, 0, 0, 0, 0, 0, nullptr, 0}; }

// Always five commands, which is why callers pass a literal 5 as the count.
std::vector<PathCommand> square(float x, float y, float side) {
  return {move(x, y), line(x + side, y), line(x + side, y + side), line(x, y + side), close()};
}

TEST(DrawColour, ChannelsAreClampedRoundedAndPacked) {
  struct Case {
    Color in;
    std::uint32_t out;
  };
  const Case cases[] = {
      {{1, 0, 0, 1}, 0xFFFF0000},
      {{0.5f, 0.5f, 0.5f, 0.5f}, 0x80808080},          // 127.5 + 0.5 truncates to 128
      {{0.2f, 0.4f, 0.6f, 0.8f}, 0xCC336699},
      {{1.7f, -0.3f, 2.0f, 1.0f}, 0xFFFF00FF},         // out of range clamps
      {{kNaN, 0.001f, 0.998f, kNaN}, 0x000000FE},      // NaN gives 0; 0.755 -> 0; 254.99 -> 254
      {{0, 0, 0.999f, 1}, 0xFF0000FF},                 // 255.245 -> 255
      {{0.0019f, 0.0020f, 0, 1}, 0xFF000100},          // 0.48 -> 0, 0.51 -> 1
      {{kInf, -kInf, 0, 1}, 0xFFFF0000},
  };
  // Each channel is clamped to 0..1, multiplied by 255, raised by 0.5 and truncated. For 0.2 that
  // is 51.5, which gives 51 or 0x33.
  for (const Case& c : cases) {
    EXPECT_EQ(argb_from_rgba(c.in), c.out) << c.in.r << " " << c.in.g << " " << c.in.b << " " << c.in.a;
  }
}

TEST(DrawColour, FilledPixelsCarryTheConvertedColour) {
  Canvas c(20, 20);
  c.ops.fill_rect(c.ops.user_data, 0, 0, 20, 20, 0, Rgba{0.2f, 0.4f, 0.6f, 1});
  EXPECT_EQ(c.at(10, 10), 0xFF336699u);
  // A half-transparent colour over nothing keeps its own channels.
  Canvas d(20, 20);
  d.ops.fill_rect(d.ops.user_data, 0, 0, 20, 20, 0, Rgba{1, 0, 0, 0.5f});
  // Red reads back as FF and not as 80, so pixel() returns colours that are not premultiplied by
  // alpha.
  EXPECT_EQ(d.at(10, 10), 0x80FF0000u);
}

TEST(DrawRect, NothingIsDrawnForInvisibleOrEmptyRectangles) {
  struct Case {
    const char* what;
    float x, y, w, h, radius;
    Rgba color;
  };
  const Case cases[] = {
      {"alpha 0", 10, 10, 50, 50, 0, {1, 0, 0, 0}},
      {"negative alpha", 10, 10, 50, 50, 4, {1, 0, 0, -1}},
      {"zero width", 10, 10, 0, 50, 0, kRed},
      {"negative height", 10, 10, 50, -5, 0, kRed},
      {"NaN x", kNaN, 10, 50, 50, 0, kRed},
      {"infinite width", 10, 10, kInf, 50, 0, kRed},
  };
  for (const Case& k : cases) {
    Canvas c;
    c.ops.fill_rect(c.ops.user_data, k.x, k.y, k.w, k.h, k.radius, k.color);
    // The stroke is invisible in each case: it takes the case's own colour when that has no
    // positive alpha, and a fully transparent one otherwise. The empty and non-finite rectangles
    // therefore test the fill.
    c.ops.stroke_rect(c.ops.user_data, k.x, k.y, k.w, k.h, k.radius, 2, k.color.a <= 0 ? k.color : Rgba{0, 0, 0, 0});
    EXPECT_EQ(c.count_painted(), 0) << k.what;
  }
}

TEST(DrawRect, TinyRadiusIsSquareAndLargeRadiusIsHalfCircles) {
  Canvas square_corner;
  square_corner.ops.fill_rect(square_corner.ops.user_data, 10, 10, 40, 20, 0.005f, kRed);
  EXPECT_EQ(square_corner.at(10, 10), kRedArgb);  // the corner pixel is covered
  // An exact count shows that no corner pixel was lost or smoothed.
  EXPECT_EQ(square_corner.count_painted(), 40 * 20);

  Canvas round;
  round.ops.fill_rect(round.ops.user_data, 10, 10, 40, 20, 50, kRed);
  // Radius is limited to half the height: the ends are half-circles of radius 10.
  EXPECT_EQ(round.alpha(10, 10), 0);
  // The centre of this pixel is 8.5 and 7.5 away from the circle's centre at (20, 20), a distance
  // of about 11.3, so it lies outside the radius of 10.
  EXPECT_EQ(round.alpha(11, 12), 0);
  EXPECT_EQ(round.at(11, 19), kRedArgb);  // beside the leftmost point of the left half-circle
  EXPECT_EQ(round.at(30, 10), kRedArgb);  // the straight top edge
  EXPECT_EQ(round.alpha(49, 10), 0);
  // A 20 by 20 middle plus two half-circles of radius 10 gives 400 + 314 = 714. The tolerance
  // allows for partly covered pixels along the curves.
  const double area = 20.0 * 20 + std::numbers::pi * 100;
  EXPECT_NEAR(round.count_painted(), area, 30);

  Canvas nan_radius;
  nan_radius.ops.fill_rect(nan_radius.ops.user_data, 10, 10, 40, 20, kNaN, kRed);
  // A NaN radius is treated as no rounding; the rectangle itself is still drawn.
  EXPECT_EQ(nan_radius.count_painted(), 40 * 20);
}

TEST(DrawRect, StrokeFollowsTheRectangleOutline) {
  Canvas c;
  // The stroke is centred on the outline, so a width of 2 covers one DIP on each side: the top
  // edge fills rows 19 and 20.
  c.ops.stroke_rect(c.ops.user_data, 20, 20, 100, 60, 0, 2, kBlue);
  EXPECT_EQ(c.at(60, 20), kBlueArgb);   // on the top edge
  EXPECT_EQ(c.at(20, 50), kBlueArgb);   // on the left edge
  EXPECT_EQ(c.alpha(60, 50), 0);        // inside stays empty
  EXPECT_EQ(c.alpha(60, 24), 0);
}

TEST(DrawPath, LinesAndCurvesNeedAnOpenFigure) {
  struct Case {
    const char* what;
    std::vector<PathCommand> commands;
    int expected_pixels;  // approximate area
  };
  const Case cases[] = {
      {"square", square(20, 20, 50), 2500},
      {"lines before any move are ignored",
       {line(20, 20), line(120, 20), line(120, 120), line(20, 120), close()}, 0},
      {"lines after a close are ignored",
       {move(20, 20), line(70, 20), line(70, 70), line(20, 70), close(), line(180, 20), line(180, 180), close()},
       2500},
      {"a curve after a close is ignored",
       {move(20, 20), line(70, 20), line(70, 70), close(), curve(150, 0, 190, 190, 20, 190)}, 1250},
      {"unknown commands are skipped",
       {move(20, 20), {7, 190, 190, 0, 0, 0, 0}, line(70, 20), line(70, 70), line(20, 70), close()}, 2500},
      {"a non-finite point draws nothing", {move(20, 20), line(70, 20), line(kNaN, 70), line(20, 70), close()}, 0},
      {"no commands", {}, 0},
  };
  // The expected counts are polygon areas: the square is 50 * 50, and the triangle left when the
  // curve is ignored is half of that, 1250. The tolerance of 60 covers smoothed pixels on slanted
  // edges. A command that was wrongly obeyed would add far more, since the stray points lie well
  // outside the basic shape.
  for (const Case& k : cases) {
    Canvas c;
    const Paint p = solid(kRed);
    c.ops.fill_path(c.ops.user_data, k.commands.data(), static_cast<std::int32_t>(k.commands.size()), &p);
    EXPECT_NEAR(c.count_painted(), k.expected_pixels, 60) << k.what;
  }
}

TEST(DrawPath, StrokeUsesTheWidthAndColour) {
  Canvas c;
  const std::vector<PathCommand> cmds{move(20, 100), line(180, 100)};
  // Width 4 around y = 100 covers 98 to 102, so rows 99 and 101 are solid and row 104 is empty.
  c.ops.stroke_path(c.ops.user_data, cmds.data(), 2, 4, kBlue);
  EXPECT_EQ(c.at(100, 99), kBlueArgb);
  EXPECT_EQ(c.at(100, 101), kBlueArgb);
  EXPECT_EQ(c.alpha(100, 104), 0);
  // Round caps reach half the width past the ends.
  EXPECT_GT(c.alpha(18, 100), 0);
  // The cap ends at x = 20 - 2 = 18, so column 18 has some ink and column 15 has none.
  EXPECT_EQ(c.alpha(15, 100), 0);

  Canvas invisible;
  invisible.ops.stroke_path(invisible.ops.user_data, cmds.data(), 2, 4, Rgba{0, 0, 1, 0});
  EXPECT_EQ(invisible.count_painted(), 0);
}

// The paint keeps a pointer into stops, so the vector must outlive the paint. Passing a temporary
// {} works because an empty list is stored as a null pointer.
Paint linear(float x1, float y1, float x2, float y2, const std::vector<GradientStop>& stops) {
  return Paint{PAINT_LINEAR, kRed, x1, y1, x2, y2, 0, stops.empty() ? nullptr : stops.data(),
               static_cast<std::int32_t>(stops.size())};
}

TEST(DrawGradient, LinearRunsBetweenItsEndsAndHoldsTheEndColoursBeyond) {
  Canvas c(300, 20);
  const std::vector<GradientStop> stops{{0, 0, 0, 0, 1}, {1, 1, 1, 1, 1}};
  const Paint p = linear(100, 0, 200, 0, stops);
  const auto shape = square(0, 0, 300);
  c.ops.fill_path(c.ops.user_data, shape.data(), 5, &p);
  EXPECT_EQ(c.at(20, 10), 0xFF000000u);
  EXPECT_EQ(c.at(99, 10), 0xFF000000u);
  // The centre of this pixel is at 150.5, about halfway between 100 and 200, so the red value is
  // near 255 / 2.
  EXPECT_NEAR(c.red(150, 10), 128, 3);
  EXPECT_EQ(c.at(201, 10), 0xFFFFFFFFu);
  EXPECT_EQ(c.at(299, 10), 0xFFFFFFFFu);
}

TEST(DrawGradient, StopListsArePaddedToBothEnds) {
  const auto shape = square(0, 0, 300);
  {
    // One stop anywhere: the whole shape is its colour.
    Canvas c(300, 20);
    const std::vector<GradientStop> one{{0.3f, 0, 0, 1, 1}};
    const Paint p = linear(100, 0, 200, 0, one);
    c.ops.fill_path(c.ops.user_data, shape.data(), 5, &p);
    // The stop lies at x = 130, and points on both sides of it are sampled to show that its colour
    // is carried to both ends.
    for (int x : {0, 120, 130, 150, 299}) EXPECT_EQ(c.at(x, 10), kBlueArgb) << x;
  }
  {
    // Stops at 0.25 and 0.75: flat before 125, flat after 175.
    Canvas c(300, 20);
    const std::vector<GradientStop> inner{{0.25f, 0, 0, 0, 1}, {0.75f, 1, 1, 1, 1}};
    const Paint p = linear(100, 0, 200, 0, inner);
    c.ops.fill_path(c.ops.user_data, shape.data(), 5, &p);
    EXPECT_EQ(c.at(110, 10), 0xFF000000u);
    EXPECT_EQ(c.at(124, 10), 0xFF000000u);
    EXPECT_NEAR(c.red(150, 10), 128, 3);
    EXPECT_EQ(c.at(190, 10), 0xFFFFFFFFu);
  }
  {
    // Positions outside 0..1 are clamped.
    Canvas c(300, 20);
    const std::vector<GradientStop> wide{{-3, 0, 0, 0, 1}, {7, 1, 1, 1, 1}};
    const Paint p = linear(100, 0, 200, 0, wide);
    c.ops.fill_path(c.ops.user_data, shape.data(), 5, &p);
    EXPECT_EQ(c.at(50, 10), 0xFF000000u);
    // With clamping the ramp runs from 100 to 200 and its middle is half grey. Without it,
    // position 0.5 would be 3.5 / 10 of the way from -3 to 7, a red of about 89, so this check
    // tells the two apart.
    EXPECT_NEAR(c.red(150, 10), 128, 3);
    EXPECT_EQ(c.at(250, 10), 0xFFFFFFFFu);
  }
  {
    // No stops: the paint's own colour.
    Canvas c(300, 20);
    const Paint p = linear(100, 0, 200, 0, {});
    c.ops.fill_path(c.ops.user_data, shape.data(), 5, &p);
    EXPECT_EQ(c.at(150, 10), kRedArgb);
    EXPECT_EQ(c.at(5, 10), kRedArgb);
  }
}

TEST(DrawGradient, DegenerateOrNonFiniteGradientsDrawNothing) {
  const auto shape = square(0, 0, 100);
  const std::vector<GradientStop> stops{{0, 0, 0, 0, 1}, {1, 1, 1, 1, 1}};
  const Paint cases[] = {
      linear(50, 50, 50, 50, stops),
      linear(kNaN, 0, 100, 0, stops),
      linear(0, 0, kInf, 0, stops),
      Paint{PAINT_RADIAL, kRed, kNaN, 50, 0, 0, 20, stops.data(), 2},
  };
  // The shape is valid and would cover the whole canvas, so an empty result can only come from the
  // gradient being refused.
  for (const Paint& p : cases) {
    Canvas c(100, 100);
    c.ops.fill_path(c.ops.user_data, shape.data(), 5, &p);
    EXPECT_EQ(c.count_painted(), 0) << p.x1 << "," << p.y1 << " " << p.x2 << "," << p.y2;
  }
}

TEST(DrawGradient, RadialGoesFromTheCentreToTheRadiusAndKeepsTheLastColourOutside) {
  Canvas c(200, 200);
  const std::vector<GradientStop> stops{{0, 1, 1, 1, 1}, {1, 0, 0, 0, 1}};
  // A radial paint uses x1, y1 as its centre and the field after x2, y2 as its radius; x2 and y2
  // stay 0 here.
  const Paint p{PAINT_RADIAL, kRed, 100, 100, 0, 0, 50, stops.data(), 2};
  const auto shape = square(0, 0, 200);
  c.ops.fill_path(c.ops.user_data, shape.data(), 5, &p);
  EXPECT_GT(c.red(100, 100), 245);
  // 25 DIP from the centre is half of the radius 50, so white has faded halfway to black.
  EXPECT_NEAR(c.red(125, 100), 128, 6);
  EXPECT_EQ(c.at(160, 100), 0xFF000000u);
  EXPECT_EQ(c.at(5, 5), 0xFF000000u);

  // A radius below half a DIP still gives a (tiny) centre, never a blend everywhere.
  Canvas tiny(200, 200);
  const Paint q{PAINT_RADIAL, kRed, 100, 100, 0, 0, 0, stops.data(), 2};
  tiny.ops.fill_path(tiny.ops.user_data, shape.data(), 5, &q);
  // Ten DIP from the centre is far beyond any tiny radius, so the last stop's black must show
  // here.
  EXPECT_EQ(tiny.at(110, 100), 0xFF000000u);
}

TEST(DrawGradient, SolidAndUnknownKindsFillWithThePaintColour) {
  const auto shape = square(10, 10, 50);
  // Neither kind may need the stop list, which is null here.
  for (std::uint32_t kind : {0u, 9u}) {
    Canvas c(100, 100);
    const Paint p{kind, kBlue, 0, 0, 0, 0, 0, nullptr, 0};
    c.ops.fill_path(c.ops.user_data, shape.data(), 5, &p);
    EXPECT_EQ(c.at(30, 30), kBlueArgb) << kind;
  }
  Canvas transparent(100, 100);
  const Paint p = solid(Rgba{0, 0, 1, 0});
  transparent.ops.fill_path(transparent.ops.user_data, shape.data(), 5, &p);
  EXPECT_EQ(transparent.count_painted(), 0);
}

TEST(DrawClip, ClipsNestAndPopInReverseOrder) {
  Canvas c;
  void* u = c.ops.user_data;
  c.ops.pop_clip(u);  // nothing pushed: no effect
  c.ops.push_clip(u, 0, 0, 100, 100);
  // A new clip is intersected with the one already in force: 50..150 within 0..100 leaves 50..100.
  c.ops.push_clip(u, 50, 50, 100, 100);
  c.ops.fill_rect(u, 0, 0, 200, 200, 0, kRed);  // only 50..100 square
  c.ops.pop_clip(u);
  c.ops.fill_rect(u, 0, 0, 200, 200, 0, kBlue);  // 0..100 square
  c.ops.pop_clip(u);
  c.ops.pop_clip(u);  // one too many: no effect
  c.ops.fill_rect(u, 150, 150, 50, 50, 0, kRed);  // unclipped again

  EXPECT_EQ(c.at(75, 75), kBlueArgb);
  // The first red fill could not reach this point. Blue here shows that one pop brought back the
  // outer clip.
  EXPECT_EQ(c.at(25, 25), kBlueArgb);
  // This point is inside the second clip but outside the first, so it would be red if the inner
  // clip replaced the outer one.
  EXPECT_EQ(c.alpha(125, 75), 0);
  EXPECT_EQ(c.at(175, 175), kRedArgb);
}

TEST(DrawClip, AnEmptyOrNonFiniteClipHidesEverythingUntilPopped) {
  for (float w : {0.0f, -10.0f, kNaN}) {
    Canvas c;
    void* u = c.ops.user_data;
    // A useless clip still has to count as a push. Otherwise the matching pop would find nothing
    // to remove, or take away a clip that belongs to someone else.
    c.ops.push_clip(u, 10, 10, w, 50);
    c.ops.fill_rect(u, 0, 0, 200, 200, 0, kRed);
    EXPECT_EQ(c.count_painted(), 0) << w;
    c.ops.pop_clip(u);
    c.ops.fill_rect(u, 0, 0, 10, 10, 0, kRed);
    EXPECT_EQ(c.count_painted(), 100) << w;
  }
}

TEST(DrawClip, ClipsLeftPushedEndWithThePaint) {
  Canvas c;
  void* u = c.ops.user_data;
  c.ops.push_clip(u, 0, 0, 10, 10);
  c.ops.push_clip(u, 0, 0, 5, 5);
  // Ends the paint with two clips still pushed; the next fill must cover the whole canvas and not
  // just the 5 by 5 corner.
  c.image.end_paint();
  c.ops.fill_rect(u, 0, 0, 200, 200, 0, kRed);
  EXPECT_EQ(c.count_painted(), 200 * 200);
}

TEST(DrawScale, ShapesAreDrawnInDipAtTheCanvasScale) {
  Canvas c(150, 150, 1.5);
  c.ops.fill_rect(c.ops.user_data, 20, 20, 40, 40, 0, kRed);
  // 40 DIP at scale 1.5 are 60 pixels, starting at 20 * 1.5 = 30. The last filled pixel is
  // therefore 89, and 90 is already outside.
  EXPECT_EQ(c.count_painted(), 60 * 60);
  EXPECT_EQ(c.at(30, 30), kRedArgb);
  EXPECT_EQ(c.at(89, 89), kRedArgb);
  EXPECT_EQ(c.alpha(90, 90), 0);
}

}  // namespace
}  // namespace orbel::platform
