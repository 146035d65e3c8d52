#pragma once
// The Cairo side of the drawing table, for the window and the hold window,
// which paint into their own Cairo back buffers.

#include <cairo.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <unordered_map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/draw.hpp"

namespace orbel::platform {

// One paint: the frame's Cairo context (already scaled to DIP) and the clips
// pushed so far. `fonts` null: the calling thread's font set.
struct CairoPaint {
  cairo_t* cr = nullptr;
  std::shared_ptr<FontSet> fonts;
  int pushed_clips = 0;
};

// A table over `paint`, valid while it lives.
DrawOps cairo_draw_ops(CairoPaint& paint);

// Drops the clips a frame left pushed; call at the end of every paint.
void end_cairo_paint(CairoPaint& paint);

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
