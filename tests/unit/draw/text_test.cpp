// Text through the table: the carried fonts, measuring, tracking, invalid
// UTF-8 and the system fallback.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "core/log.hpp"
#include "platform/draw.hpp"
#include "ui/view_draw.hpp"
#include "platform/rcdata.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace orbel::platform {
namespace {

using orbel::testing::read_file;

constexpr Rgba kBlack{0, 0, 0, 1};

// An image with its drawing table, as the text calls use it. The defaults are font 1 at size 13
// without tracking. A table built from the image's surface needs image declared before ops.
struct Canvas {
  ImageCanvas image;
  DrawOps ops;

  explicit Canvas(int w = 400, int h = 100, double scale = 1.0, std::shared_ptr<FontSet> fonts = nullptr)
      : image(ImageCanvas::create(w, h, scale, std::move(fonts)).value()), ops(view_draw_ops(image.surface())) {}

  // The length goes along with the pointer, so the text does not have to end in a NUL.
  float measure(std::string_view text, std::uint32_t font = 1, float size = 13, float tracking = 0) {
    return ops.measure_text(ops.user_data, TextStyle{font, size, tracking}, text.data(),
                            static_cast<std::int32_t>(text.size()));
  }
  void draw(std::string_view text, float x, float baseline, std::uint32_t font = 1, float size = 13,
            float tracking = 0, Rgba color = kBlack) {
    ops.draw_text(ops.user_data, TextStyle{font, size, tracking}, x, baseline, color, text.data(),
                  static_cast<std::int32_t>(text.size()));
  }
  int painted() const {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) n += (image.pixel(x, y) >> 24) != 0;
    return n;
  }
  // Columns [first, last] that hold any ink, or (-1, -1).
  std::pair<int, int> ink_columns() const {
    // Ink needs an alpha above 40, which leaves out the faintest smoothing. Columns are visited
    // from left to right, so the first hit sets first and each later one moves last; one inked
    // pixel settles a column.
    int first = -1, last = -1;
    for (int x = 0; x < image.width(); ++x)
      for (int y = 0; y < image.height(); ++y)
        if ((image.pixel(x, y) >> 24) > 40) {
          if (first < 0) first = x;
          last = x;
          break;
        }
    return {first, last};
  }
};

TEST(DrawFonts, TheCarriedFontsAreUsedWithTheirOwnMetrics) {
  ASSERT_TRUE(uses_carried_fonts(*thread_font_set()));
  for (const char* name : {"FONT_DISPLAY_600", "FONT_TEXT_400", "FONT_TEXT_500", "FONT_TEXT_600", "FONT_TEXT_650"}) {
    auto bytes = load_rcdata(name);
    ASSERT_TRUE(bytes) << name;
    EXPECT_GT(bytes->size(), 10000u) << name;
    EXPECT_EQ((*bytes)[0], 0) << name;  // TrueType outlines: version 0x00010000
    EXPECT_EQ((*bytes)[1], 1) << name;
  }
  EXPECT_FALSE(load_rcdata("FONT_TEXT_700"));

  // Cell ascent and descent of the text faces, per em.
  const EmRatios r = font_em_ratios(*thread_font_set(), 1);
  // The ratios are 0.96875 and about 0.2415 of the size. A substituted system font would be
  // unlikely to match both to four decimals.
  EXPECT_NEAR(r.ascent, 2728.0 / 2816, 1e-4);
  EXPECT_NEAR(r.descent, 680.0 / 2816, 1e-4);

  Canvas c;
  float ascent = 0, descent = 0;
  // At a size below 1 the metrics still scale with the size asked for, although the glyphs come
  // from a 1 DIP font.
  c.ops.font_metrics(c.ops.user_data, TextStyle{1, 0.4f, 0}, &ascent, &descent);
  EXPECT_FLOAT_EQ(ascent, 0.4f * r.ascent);
  EXPECT_FLOAT_EQ(descent, 0.4f * r.descent);
}

TEST(DrawFonts, EachWeightIsItsOwnFace) {
  Canvas c;
  const std::string text = "Start Orbel";
  // Heavier faces of this family are wider, so strictly rising widths show that no two indexes
  // share a face.
  const float w400 = c.measure(text, 1), w500 = c.measure(text, 2), w600 = c.measure(text, 3),
              w650 = c.measure(text, 4);
  EXPECT_LT(w400, w500);
  EXPECT_LT(w500, w600);
  EXPECT_LT(w600, w650);
  EXPECT_GT(c.measure(text, 0), 0);
  // Above 4: one monospaced family, whatever the index.
  EXPECT_FLOAT_EQ(c.measure("iiii", 5), c.measure("MMMM", 5));
  EXPECT_FLOAT_EQ(c.measure("iiii", 9), c.measure("iiii", 5));
  // The counter-check: the text face is proportional, so equal widths for i and M above do come
  // from the monospaced family.
  EXPECT_LT(c.measure("iiii", 1), c.measure("MMMM", 1));
}

TEST(DrawText, TrackingFollowsEveryCharacter) {
  Canvas c;
  const float a = c.measure("a"), b = c.measure("b"), cc = c.measure("c");
  // Tracking is added after the last character too: three characters at 0.5 add 1.5, not 1.0. The
  // plain sum of the single widths also means that no kerning is applied.
  EXPECT_NEAR(c.measure("abc", 1, 13, 0.5f), a + b + cc + 1.5f, 1e-4);
  EXPECT_NEAR(c.measure("abc", 1, 13, -0.065f), a + b + cc - 3 * 0.065f, 1e-4);
  EXPECT_NEAR(c.measure("abc"), a + b + cc, 1e-4);
  // A character of several bytes counts once.
  EXPECT_NEAR(c.measure("a\xE2\x80\xA6", 1, 13, 1), a + c.measure("\xE2\x80\xA6") + 2, 1e-4);
}

TEST(DrawText, NothingToMeasureOrDraw) {
  Canvas c;
  // A null pointer, a length of zero and a negative length all measure 0. A length of -1 is not a
  // request to look for a terminating NUL.
  EXPECT_EQ(c.ops.measure_text(c.ops.user_data, TextStyle{1, 13, 0}, nullptr, 4), 0);
  EXPECT_EQ(c.ops.measure_text(c.ops.user_data, TextStyle{1, 13, 0}, "abc", 0), 0);
  EXPECT_EQ(c.ops.measure_text(c.ops.user_data, TextStyle{1, 13, 0}, "abc", -1), 0);
  c.ops.draw_text(c.ops.user_data, TextStyle{1, 13, 0}, 10, 50, kBlack, nullptr, 3);
  c.draw("abc", 10, 50, 1, 13, 0, Rgba{0, 0, 0, 0});
  c.draw("abc", 10, 50, 1, std::numeric_limits<float>::infinity());
  EXPECT_EQ(c.painted(), 0);
  // Tiny sizes use a 1 DIP font; the metrics still follow the asked size.
  EXPECT_FLOAT_EQ(c.measure("M", 1, 0.4f), c.measure("M", 1, 1));
}

TEST(DrawText, WidthsDoNotChangeWithTheScale) {
  const std::string text = "Setting up offline dictation\xE2\x80\xA6 42%";
  Canvas one(400, 60, 1.0);
  Canvas wide(600, 90, 1.5);
  for (std::uint32_t font : {0u, 1u, 2u, 3u, 4u}) {
    for (float size : {11.0f, 12.5f, 13.5f, 34.0f}) {
      // Layout is done in DIP, so a change of display scale must not move or wrap text. Widths
      // taken from glyphs fitted to the pixel grid would differ between the two canvases.
      EXPECT_FLOAT_EQ(one.measure(text, font, size, -0.065f), wide.measure(text, font, size, -0.065f));
    }
  }
  // The ink lands where the measured width says, at both scales.
  const float width = one.measure(text, 2, 13, -0.065f);
  one.draw(text, 10, 30, 2, 13, -0.065f);
  wide.draw(text, 10, 30, 2, 13, -0.065f);
  const auto [first1, last1] = one.ink_columns();
  const auto [first15, last15] = wide.ink_columns();
  EXPECT_NEAR(first1, 10, 2);
  EXPECT_NEAR(last1, 10 + width, 2.5);
  // Ink columns are in pixels, so they are divided by the scale before being compared with DIP
  // positions.
  EXPECT_NEAR(first15 / 1.5, 10, 2);
  EXPECT_NEAR(last15 / 1.5, 10 + width, 2.5);
}

TEST(DrawText, InvalidUtf8IsReplacedCharacterByCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string bad;
    std::string same_as;
  };
  // A sequence that starts correctly and then breaks off gives one replacement. Bytes that can't
  // begin or continue a valid sequence are replaced one by one, so the surrogate's three bytes
  // give three.
  const Case cases[] = {
      {"a\xFF" "b", "a" + fffd + "b"},
      {"a\xC3", "a" + fffd},                                     // cut short at the end
      {"\xE2\x82" "x", fffd + "x"},                              // one replacement for the broken sequence
      {"\xF0\x9F\x98" "x", fffd + "x"},
      {"\xC0\xAF" "x", fffd + fffd + "x"},                       // overlong: each byte
      {"\xED\xA0\x80" "x", fffd + fffd + fffd + "x"},            // an encoded surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},           // above U+10FFFF
      {"\x80\x80", fffd + fffd},                                 // stray continuation bytes
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                          // a valid euro sign stays
  };
  Canvas c;
  for (const Case& k : cases) {
    // Tracking adds 0.25 per character, so a wrong number of replacements shows in the width.
    EXPECT_FLOAT_EQ(c.measure(k.bad, 1, 13, 0.25f), c.measure(k.same_as, 1, 13, 0.25f)) << k.same_as;
  }
}

TEST(DrawText, InvalidUtf8DoesNotDisturbTheRestOfTheFrame) {
  Canvas c(300, 80);
  c.draw("ok \xC3\x28 then \xFF more", 10, 30);
  const int after_text = c.painted();
  EXPECT_GT(after_text, 0);
  c.ops.fill_rect(c.ops.user_data, 0, 60, 300, 20, 0, Rgba{1, 0, 0, 1});
  // If the bad text left the drawing in an error state, this bar would be missing.
  EXPECT_EQ(c.image.pixel(150, 70), 0xFFFF0000u);
  c.draw("next line", 10, 55);
  // The bar adds 6000 pixels, so the total passes this bound only if the second line left ink as
  // well.
  EXPECT_GT(c.painted(), after_text + 300 * 20);
}

TEST(DrawText, LongLinesOutsideTheClipCostNoInk) {
  // A megabyte without spaces, drawn into a small clip: only the visible part
  // shows and the frame goes on.
  const std::string line(1 << 20, 'x');
  Canvas c(300, 80);
  c.ops.push_clip(c.ops.user_data, 0, 0, 100, 80);
  // Font 5 is the monospaced family. The line is 1,048,576 characters long and starts inside the
  // clip.
  c.draw(line, 10, 40, 5, 11, -0.065f);
  c.ops.pop_clip(c.ops.user_data);
  const auto [first, last] = c.ink_columns();
  EXPECT_NEAR(first, 10, 2);
  // The clip ends at 100, so column 99 is the last with ink. Without the clip the line would run
  // on to the canvas edge at 299.
  EXPECT_EQ(last, 99);
  // Measuring ignores the clip and covers the whole line.
  EXPECT_GT(c.measure(line, 5, 11, -0.065f), 100000);
}

std::optional<std::span<const unsigned char>> no_resources(std::string_view) { return std::nullopt; }

// Answers each name with the same valid font. Loading succeeds, but the other weights are missing,
// so success alone must not count as having the carried fonts.
std::optional<std::span<const unsigned char>> always_text_400(std::string_view) {
  return load_rcdata("FONT_TEXT_400");
}

std::optional<std::span<const unsigned char>> truncated_fonts(std::string_view name) {
  auto bytes = load_rcdata(name);
  if (!bytes) return bytes;
  // The first third keeps the start of the font file but loses much of what follows, so a check of
  // the header alone would accept it.
  return bytes->first(bytes->size() / 3);
}

TEST(DrawFonts, AnyCarriedFontThatCannotBeUsedFallsBackToTheSystemOnce) {
  const RcdataLookup lookups[] = {no_resources, always_text_400, truncated_fonts};
  for (RcdataLookup lookup : lookups) {
    const testing::TempFolder temp("draw-fallback");
    const auto log = temp / "launcher.log";
    // The log points at the temporary file only while the fonts load, so the text read back holds
    // what that load reported.
    init_log(log, false);
    auto fonts = load_ui_fonts(lookup);
    init_log({}, false);
    const std::string text = read_file(log);

    EXPECT_FALSE(uses_carried_fonts(*fonts));
    EXPECT_NE(text.find(" ui: the embedded fonts did not load; using Segoe UI\n"), std::string::npos) << text;
    // The first newline is also the last character, so there is exactly one line, however many of
    // the faces failed.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line only: " << text;

    // The system's faces draw and measure text all the same.
    Canvas c(300, 60, 1.0, fonts);
    EXPECT_GT(c.measure("Start Orbel", 1), 30);
    EXPECT_GT(c.measure("Start Orbel", 4), 30);
    c.draw("Start Orbel", 10, 30, 3);
    EXPECT_GT(c.painted(), 50);
    // The system's metrics are not known in advance, so the bounds only ask for plausible,
    // non-zero values.
    const EmRatios r = font_em_ratios(*fonts, 3);
    EXPECT_GT(r.ascent, 0.5f);
    EXPECT_GT(r.descent, 0.05f);
  }
}

}  // namespace
}  // namespace orbel::platform
