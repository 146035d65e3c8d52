#pragma once
// Drawing over Cairo, for the image canvas, the window and the hold window,
// which paint into their own Cairo back buffers.

#include <cairo.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <unordered_map>
#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <utility>

#include "platform/draw.hpp"

namespace orbel::platform {

// One paint onto the frame's Cairo context (already scaled to DIP), which
// the caller keeps. `fonts` null: the calling thread's font set.
class CairoSurface final : public DrawSurface {
 public:
  explicit CairoSurface(cairo_t* cr, std::shared_ptr<FontSet> fonts = nullptr)
      : cr_(cr), fonts_(std::move(fonts)) {}
  CairoSurface(const CairoSurface&) = delete;
  CairoSurface& operator=(const CairoSurface&) = delete;
  ~CairoSurface() override { end_paint(); }

  void fill_rect(float x, float y, float w, float h, float radius, Color color) override;
  void stroke_rect(float x, float y, float w, float h, float radius, float line_width, Color color) override;
  void fill_path(std::span<const PathStep> path, const Fill& fill) override;
  void stroke_path(std::span<const PathStep> path, float line_width, Color color) override;
  FontMetrics font_metrics(FontStyle style) override;
  float measure_text(FontStyle style, std::string_view text) override;
  void draw_text(FontStyle style, float x, float baseline_y, Color color, std::string_view text) override;
  void push_clip(float x, float y, float w, float h) override;
  void pop_clip() override;

  // Drops the clips the frame left pushed; call at the end of every paint.
  void end_paint();

  cairo_t* context() const { return cr_; }

 private:
  FontSet& fonts() const { return fonts_ ? *fonts_ : *thread_font_set(); }

  cairo_t* cr_;
  std::shared_ptr<FontSet> fonts_;
  int pushed_clips_ = 0;
};

// Starts a new path: the rectangle with its corners cut as arcs of `radius`
// (at most half of either side; a plain rectangle below 0.01).
void rounded_rect_path(cairo_t* cr, double x, double y, double w, double h, double radius);

struct GlyphRun {
  unsigned long glyph = 0;
  double advance = 0;
};

// A font of the set at one size: the face, the size it was made at and the
// advances it has looked up. Measuring uses an identity device transform, so
// widths do not depend on the scale a frame is drawn at.
struct SizedFont {
  cairo_font_face_t* face = nullptr;  // held by the font set
  cairo_scaled_font_t* scaled = nullptr;
  const cairo_font_options_t* options = nullptr;
  double size = 1;
  std::array<GlyphRun, 128> ascii{};
  std::bitset<128> ascii_known;
  std::unordered_map<char32_t, GlyphRun> others;

  SizedFont() = default;
  SizedFont(const SizedFont&) = delete;
  SizedFont& operator=(const SizedFont&) = delete;
  ~SizedFont() {
    if (scaled != nullptr) cairo_scaled_font_destroy(scaled);
  }
};


// The font for (index, size), made on first use and kept; null when the set
// has no face for the index or the size is not usable.
SizedFont* ui_font(FontSet& fonts, std::uint32_t font_index, float size);

// Text decoded for drawing: one code point per character, each invalid UTF-8
// sequence replaced by U+FFFD.
std::u32string decode_utf8(std::string_view text);

// The glyph and advance width (DIP) of a code point in `font`.
GlyphRun glyph_for(SizedFont& font, char32_t code_point);

// Sets `cr`'s font to draw glyphs of `font`.
void select_font(cairo_t* cr, const SizedFont& font);

}  // namespace orbel::platform
