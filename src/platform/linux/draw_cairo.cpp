// The drawing operations over Cairo.

#include "platform/linux/draw_cairo.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <numbers>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace orbel::platform {
namespace {

// Rounds to the nearest step: 0.5 becomes 127.5 + 0.5 = 128. The two limits come first, so the
// cast gets no NaN, negative or oversized value.
std::uint32_t channel_byte(float c) {
  if (!(c > 0.0f)) return 0;  // also NaN
  if (c >= 1.0f) return 255;
  return static_cast<std::uint32_t>(c * 255.0f + 0.5f);
}

// Cairo wants colour channels not multiplied by alpha here and does that multiplication itself, so
// the bytes are only divided by 255.
void set_source(cairo_t* cr, std::uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        (argb >> 24) / 255.0);
}

// Going through the packed form rounds a solid colour to the same 8-bit steps as gradient stops,
// so equal colours match exactly.
void set_source(cairo_t* cr, Color color) { set_source(cr, argb_from_rgba(color)); }

void add_stop(cairo_pattern_t* pattern, double position, std::uint32_t argb) {
  cairo_pattern_add_color_stop_rgba(pattern, position, ((argb >> 16) & 0xFF) / 255.0,
                                    ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0, (argb >> 24) / 255.0);
}

bool finite(std::initializer_list<float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

// Replaces the current path and leaves filling or stroking to the caller. The radius is held to
// half the shorter side: a 10 by 40 rectangle with radius 8 gets 5. A negative side makes it
// negative and a NaN radius passes both comparisons; the third test turns either into 0, a plain
// rectangle.
void rounded_rect_path(cairo_t* cr, double x, double y, double w, double h, double radius) {
  double r = radius;
  if (w / 2 < r) r = w / 2;  // a NaN half-size compares false and is ignored
  if (h / 2 < r) r = h / 2;
  if (!(r > 0)) r = 0;
  cairo_new_path(cr);
  if (r > 0.01) {
    constexpr double pi = std::numbers::pi;
    cairo_new_sub_path(cr);
    // With y pointing down, angles grow clockwise, so pi to 1.5 pi is the top left corner. Cairo
    // joins each arc to the end of the one before with a straight line, which draws the edges.
    cairo_arc(cr, x + r, y + r, r, pi, 1.5 * pi);
    cairo_arc(cr, x + w - r, y + r, r, 1.5 * pi, 2 * pi);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, 0.5 * pi);
    cairo_arc(cr, x + r, y + h - r, r, 0.5 * pi, pi);
    cairo_close_path(cr);
  } else {
    cairo_rectangle(cr, x, y, w, h);
  }
}

namespace {

// Builds the path; false when a command that would be used carries a
// coordinate that is not finite, in which case nothing is drawn.
bool build_path(cairo_t* cr, std::span<const PathStep> path) {
  cairo_new_path(cr);
  // Cairo turns a line without a current point into a move; a figure-open
  // flag keeps lines and curves after a close (or before any move) ignored.
  bool open = false;
  for (const PathStep& c : path) {
    switch (c.verb) {
      case PathVerb::kMoveTo:
        if (!finite({c.x, c.y})) return false;
        cairo_move_to(cr, c.x, c.y);
        open = true;
        break;
      case PathVerb::kLineTo:
        // The open test comes before the finite test, so an ignored line or curve with a NaN in it
        // does not reject the whole path.
        if (!open) break;
        if (!finite({c.x, c.y})) return false;
        cairo_line_to(cr, c.x, c.y);
        break;
      case PathVerb::kCubicTo:
        if (!open) break;
        if (!finite({c.x, c.y, c.c1x, c.c1y, c.c2x, c.c2y})) return false;
        cairo_curve_to(cr, c.c1x, c.c1y, c.c2x, c.c2y, c.x, c.y);
        break;
      case PathVerb::kClose:
        if (open) cairo_close_path(cr);
        // After a close Cairo keeps a current point at the figure's start; with the flag left set,
        // the next line would be drawn from there.
        open = false;
        break;
    }
  }
  return true;
}

// One stop ready for Cairo: its position along the gradient and its colour, packed and not
// multiplied by alpha.
struct Stop {
  double position;
  std::uint32_t argb;
};

// The paint's stops in order, clamped to 0..1, padded so that the list
// begins at 0 and ends at 1; two stops of the paint's colour when it has none.
std::vector<Stop> gradient_stops(const Fill& paint) {
  std::vector<Stop> stops;
  if (paint.stops.empty()) {
    const std::uint32_t c = argb_from_rgba(paint.color);
    stops = {{0, c}, {1, c}};
    return stops;
  }
  stops.reserve(paint.stops.size() + 2);
  for (const ColorStop& s : paint.stops) {
    // A NaN position fails the comparison and becomes 0. Stops keep the order they were given in;
    // nothing is sorted here.
    const double p = s.position > 0 ? std::min<double>(s.position, 1) : 0;
    stops.push_back({p, argb_from_rgba(s.color)});
  }
  // The end colours are repeated outwards: a lone stop at 0.3 becomes three of one colour, at 0,
  // 0.3 and 1. The callers rely on front() and back() existing, which both branches ensure.
  if (stops.front().position > 0) stops.insert(stops.begin(), Stop{0, stops.front().argb});
  if (stops.back().position < 1) stops.push_back(Stop{1, stops.back().argb});
  return stops;
}

// Fills the path already on the context and keeps it; fill_path clears it afterwards.
void fill_linear(cairo_t* cr, const Fill& paint, const std::vector<Stop>& stops) {
  if (!finite({paint.x1, paint.y1, paint.x2, paint.y2})) return;
  const double dx = static_cast<double>(paint.x2) - paint.x1;
  const double dy = static_cast<double>(paint.y2) - paint.y1;
  const double length = std::hypot(dx, dy);
  // A line of no length has no direction; Cairo would paint a blend of the
  // stops over the whole shape.
  if (!(length > 0)) return;
  // How many line lengths are added at each end: about 4000 units' worth, but at least 4 lengths.
  // A length of 100 gives k = 40, one of 2000 gives the minimum of 4. The 0.001 floor keeps k at
  // 4,000,000 or less for tiny lines.
  const double k = std::max(4.0, 4000.0 / std::max(length, 0.001));
  // The line is stretched far past both ends so that a shape reaching beyond
  // the given line shows the end colours, never a repeat of the gradient.
  cairo_pattern_t* pattern =
      cairo_pattern_create_linear(paint.x1 - k * dx, paint.y1 - k * dy, paint.x2 + k * dx, paint.y2 + k * dy);
  add_stop(pattern, 0, stops.front().argb);
  // Moves a position from the given line to the stretched one, which is 2k + 1 lengths long. With
  // k = 40, stop 0 lands at 40/81 and stop 1 at 41/81, the two ends of the original line.
  for (const Stop& s : stops) add_stop(pattern, (s.position + k) / (2 * k + 1), s.argb);
  add_stop(pattern, 1, stops.back().argb);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_set_source(cr, pattern);
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(pattern);
}

// Paints in two passes over the same path: first the last stop's colour over the whole shape, then
// the gradient inside its circle.
void fill_radial(cairo_t* cr, const Fill& paint, const std::vector<Stop>& stops) {
  if (!finite({paint.x1, paint.y1})) return;
  set_source(cr, stops.back().argb);
  cairo_fill_preserve(cr);
  // Zero, negative, tiny and NaN radii all become 0.5. Only infinity gets past this to the next
  // test, and then the flat first fill is the result.
  const double radius = paint.radius > 0.5f ? static_cast<double>(paint.radius) : 0.5;
  if (!std::isfinite(radius)) return;
  // Positions count from the centre; outside the circle the first fill stays.
  cairo_pattern_t* pattern = cairo_pattern_create_radial(paint.x1, paint.y1, 0, paint.x1, paint.y1, radius);
  for (const Stop& s : stops) add_stop(pattern, s.position, s.argb);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_NONE);
  cairo_set_source(cr, pattern);
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(pattern);
}

}  // namespace

void CairoSurface::fill_rect(float x, float y, float w, float h, float radius, Color color) {
  if (color.a <= 0 || w <= 0 || h <= 0) return;
  // NaN slips through the comparisons above, since each of them is false for it, so it is caught
  // here.
  if (!finite({x, y, w, h})) return;
  cairo_t* cr = cr_;
  cairo_save(cr);
  // The radius needs no finite test: a NaN goes to rounded_rect_path and ends as 0 there, and an
  // infinite one is cut to half the shorter side.
  if (radius <= 0) {
    cairo_new_path(cr);
    cairo_rectangle(cr, x, y, w, h);
  } else {
    rounded_rect_path(cr, x, y, w, h, radius);
  }
  set_source(cr, color);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_fill(cr);
  cairo_restore(cr);
}

// The line is centred on the rectangle's edge, so half its width falls outside: a width of 2
// reaches 1 unit beyond each side.
void CairoSurface::stroke_rect(float x, float y, float w, float h, float radius, float line_width, Color color) {
  if (color.a <= 0) return;
  if (!finite({x, y, w, h, line_width}) || line_width <= 0) return;
  cairo_t* cr = cr_;
  cairo_save(cr);
  rounded_rect_path(cr, x, y, w, h, radius);
  set_source(cr, color);
  cairo_set_line_width(cr, line_width);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  // Mitred joins keep the corners of a rectangle without a radius sharp.
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
  cairo_stroke(cr);
  cairo_restore(cr);
}

void CairoSurface::fill_path(std::span<const PathStep> path, const Fill& fill) {
  cairo_t* cr = cr_;
  cairo_save(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  // On failure build_path may leave the figures it had already added on the context; they are not
  // painted, and the cairo_new_path below drops them.
  if (build_path(cr, path)) {
    switch (fill.kind) {
      case FillKind::kLinear:
        fill_linear(cr, fill, gradient_stops(fill));
        break;
      case FillKind::kRadial:
        fill_radial(cr, fill, gradient_stops(fill));
        break;
      case FillKind::kSolid:
        set_source(cr, fill.color);
        cairo_fill_preserve(cr);
        break;
    }
  }
  // A path is not part of what cairo_save keeps, and the fills above preserve it, so it has to be
  // cleared by hand or it would leak into later drawing.
  cairo_new_path(cr);
  cairo_restore(cr);
}

void CairoSurface::stroke_path(std::span<const PathStep> path, float line_width, Color color) {
  if (color.a <= 0) return;
  if (!std::isfinite(line_width) || line_width <= 0) return;
  cairo_t* cr = cr_;
  cairo_save(cr);
  // The same build_path as in fill_path, so a path with a bad coordinate is left out of both its
  // fill and its outline.
  if (build_path(cr, path)) {
    set_source(cr, color);
    cairo_set_line_width(cr, line_width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke_preserve(cr);
  }
  cairo_new_path(cr);
  cairo_restore(cr);
}

// The font's ratios are per unit of size: an ascent ratio of 0.9 at size 20 gives 18.
FontMetrics CairoSurface::font_metrics(FontStyle style) {
  const EmRatios r = font_em_ratios(fonts(), style.font);
  return {r.ascent * style.size, r.descent * style.size};
}

float CairoSurface::measure_text(FontStyle style, std::string_view text) {
  const std::u32string chars = decode_utf8(text);
  if (chars.empty()) return 0;
  SizedFont* font = ui_font(fonts(), style.font, style.size);
  if (font == nullptr) return 0;
  double width = 0;
  for (char32_t c : chars) width += glyph_for(*font, c).advance;
  // Tracking counts after each character, the last one too: four characters with tracking 2 add 8.
  // draw_text moves its pen by the same rule, so the width is where its pen would end.
  if (style.tracking != 0.0f) width += static_cast<double>(style.tracking) * static_cast<double>(chars.size());
  return static_cast<float>(width);
}

void CairoSurface::draw_text(FontStyle style, float x, float baseline_y, Color color, std::string_view text) {
  if (text.empty() || color.a <= 0) return;
  if (!finite({x, baseline_y})) return;
  const std::u32string chars = decode_utf8(text);
  if (chars.empty()) return;
  SizedFont* font = ui_font(fonts(), style.font, style.size);
  if (font == nullptr) return;
  cairo_t* cr = cr_;

  // Glyphs wholly outside the clip are left out, so that a very long line
  // costs its layout but not its rasterising.
  double clip_left = 0, clip_top = 0, clip_right = 0, clip_bottom = 0;
  // The extents come back in drawing units, not pixels, so they compare directly with the pen.
  cairo_clip_extents(cr, &clip_left, &clip_top, &clip_right, &clip_bottom);
  // A glyph's ink can reach beyond its advance, so two font sizes are allowed on either side
  // before it counts as outside.
  const double margin = font->size * 2;
  const double tracking = style.tracking;
  std::vector<cairo_glyph_t> glyphs;
  glyphs.reserve(std::min<std::size_t>(chars.size(), 4096));
  double pen = x;
  for (char32_t c : chars) {
    const GlyphRun run = glyph_for(*font, c);
    // With size 10 the margin is 20: for a clip starting at 0, a glyph 6 wide at -30 ends at -4
    // and is dropped, while one at -25 reaches 1 and is kept.
    if (pen + run.advance + margin >= clip_left && pen - margin <= clip_right) {
      glyphs.push_back(cairo_glyph_t{run.glyph, pen, baseline_y});
    }
    // The pen moves for dropped glyphs as well, so those that remain stand where they would in the
    // full line.
    pen += run.advance + tracking;
  }
  if (glyphs.empty()) return;
  cairo_save(cr);
  select_font(cr, *font);
  set_source(cr, color);
  cairo_show_glyphs(cr, glyphs.data(), static_cast<int>(glyphs.size()));
  cairo_restore(cr);
}

// Saves the context even for an unusable rectangle, so that each push has a restore to match it.
// The new clip is intersected with the one in force and can only narrow it.
void CairoSurface::push_clip(float x, float y, float w, float h) {
  cairo_save(cr_);
  ++pushed_clips_;
  cairo_new_path(cr_);
  if (finite({x, y, w, h}) && w > 0 && h > 0) {
    cairo_rectangle(cr_, x, y, w, h);
  }
  // An empty or unusable rectangle clips everything away.
  cairo_clip(cr_);
}

void CairoSurface::pop_clip() {
  // A restore without its save would put the Cairo context into an error state that stops all
  // later drawing, so a surplus pop is ignored.
  if (pushed_clips_ <= 0) return;
  --pushed_clips_;
  cairo_restore(cr_);
}

// Undoes the clips a painter left pushed, so the next paint does not start inside them.
void CairoSurface::end_paint() {
  while (pushed_clips_ > 0) {
    --pushed_clips_;
    cairo_restore(cr_);
  }
}

// channel_byte gives at most 255, so no channel spills into its neighbour; opaque red is
// 0xFFFF0000.
std::uint32_t argb_from_rgba(Color color) {
  return channel_byte(color.a) << 24 | channel_byte(color.r) << 16 | channel_byte(color.g) << 8 |
         channel_byte(color.b);
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // An upper bound: each character or replacement uses up at least one byte.
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to the
    // replacement below.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      // After 0xE0 a smaller second byte would be an overlong form of something below U+0800; the
      // 0xF0 limit further down does the same for U+10000, and the 0xF4 one stops at U+10FFFF.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    // A broken sequence is replaced as a whole up to the first byte that
    // cannot continue it; that byte starts over.
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      const unsigned char lower = k == 0 ? lo : 0x80;
      const unsigned char upper = k == 0 ? hi : 0xBF;
      if (j >= n || s[j] < lower || s[j] > upper) {
        ok = false;
        break;
      }
      // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (s[j] & 0x3F);
    }
    // E2 82 41 gives one U+FFFD and then an A, because j stops at the 41. j is at least i + 1, so
    // the loop moves on even when the second byte is wrong.
    out.push_back(ok ? cp : U'\uFFFD');
    i = j;
  }
  return out;
}

// The image canvas ------------------------------------------------------------

struct ImageCanvas::Impl {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  std::unique_ptr<CairoSurface> drawing;
  int width = 0;
  int height = 0;

  // The drawing works on cr and so must go before it. The null checks allow for a canvas that
  // create gave up on halfway.
  ~Impl() {
    drawing.reset();  // drops the clips it left pushed
    if (cr != nullptr) cairo_destroy(cr);
    if (surface != nullptr) cairo_surface_destroy(surface);
  }
};

ImageCanvas::ImageCanvas(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because Impl is complete only in this file. A
// moved-from canvas holds no Impl, so it may only be assigned to or destroyed.
ImageCanvas::ImageCanvas(ImageCanvas&&) noexcept = default;
ImageCanvas& ImageCanvas::operator=(ImageCanvas&&) noexcept = default;
ImageCanvas::~ImageCanvas() = default;

Result<ImageCanvas> ImageCanvas::create(int width_px, int height_px, double scale, std::shared_ptr<FontSet> fonts) {
  // The size is in pixels and the scale is pixels per drawing unit: 200 pixels at scale 2 are 100
  // units wide. The negated test also refuses a NaN scale.
  if (width_px <= 0 || height_px <= 0 || !(scale > 0) || !std::isfinite(scale)) {
    return fail("drawing: the image size or scale is not usable");
  }
  auto impl = std::make_unique<Impl>();
  impl->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_px, height_px);
  // Cairo reports failure through the status of the surface it returns, not through a null
  // pointer; Impl's destructor releases that surface on the early return.
  if (cairo_surface_status(impl->surface) != CAIRO_STATUS_SUCCESS) {
    return fail(std::string("drawing: the image could not be made: ") +
                cairo_status_to_string(cairo_surface_status(impl->surface)));
  }
  impl->cr = cairo_create(impl->surface);
  impl->drawing = std::make_unique<CairoSurface>(impl->cr, std::move(fonts));
  // Set before any clip is pushed, so the restores in pop_clip and end_paint leave the scale in
  // place.
  cairo_scale(impl->cr, scale, scale);
  impl->width = width_px;
  impl->height = height_px;
  return ImageCanvas(std::move(impl));
}

// The reference points into the heap-held Impl, so it survives a move of the canvas but not its
// destruction.
DrawSurface& ImageCanvas::surface() { return *impl_->drawing; }

void ImageCanvas::end_paint() { impl_->drawing->end_paint(); }

int ImageCanvas::width() const { return impl_->width; }
int ImageCanvas::height() const { return impl_->height; }

// Gives the colour as ARGB not multiplied by alpha. Outside the image it is 0, the same as a fully
// transparent pixel.
std::uint32_t ImageCanvas::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= impl_->width || y >= impl_->height) return 0;
  // Cairo may still hold drawing back; the flush brings the memory up to date before it is read.
  cairo_surface_flush(impl_->surface);
  const unsigned char* data = cairo_image_surface_get_data(impl_->surface);
  const int stride = cairo_image_surface_get_stride(impl_->surface);
  std::uint32_t p = 0;
  std::memcpy(&p, data + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * 4, 4);
  const std::uint32_t a = p >> 24;
  if (a == 0) return 0;
  // Undoes Cairo's multiplication by alpha, rounding to nearest: alpha 128 and a stored 64 give
  // (16320 + 64) / 128 = 128. Alpha 0 has returned already, so there is no division by zero.
  auto unpremultiply = [a](std::uint32_t c) { return (c * 255 + a / 2) / a; };
  return a << 24 | unpremultiply((p >> 16) & 0xFF) << 16 | unpremultiply((p >> 8) & 0xFF) << 8 |
         unpremultiply(p & 0xFF);
}

Result<ImageCanvas> ImageCanvas::read_png(const std::filesystem::path& path) {
  cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(png) != CAIRO_STATUS_SUCCESS) {
    const std::string why = cairo_status_to_string(cairo_surface_status(png));
    cairo_surface_destroy(png);
    return fail("drawing: " + path.string() + " could not be read: " + why);
  }
  // The picture is copied into a fresh 32-bit canvas, because the loaded surface may have another
  // pixel format and pixel() counts on four bytes each.
  auto canvas = create(cairo_image_surface_get_width(png), cairo_image_surface_get_height(png), 1.0);
  if (canvas) {
    cairo_t* cr = canvas->impl_->cr;
    // The source operator copies colour and alpha as they are; Cairo's default operator is put
    // back for whatever is drawn next.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, png, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  }
  // Reached whether or not the canvas was made; it gives up only this method's reference to the
  // loaded image.
  cairo_surface_destroy(png);
  return canvas;
}

Result<void> ImageCanvas::write_png(const std::filesystem::path& path) const {
  cairo_surface_flush(impl_->surface);
  // Written beside the target and renamed, so a failed write leaves no half
  // image; the process id keeps two writers of one file apart.
  std::filesystem::path partial = path;
  // In process 42, a.png is first written as a.png.42.partial. Being in the same folder, it can be
  // renamed over the target without crossing file systems.
  partial += "." + std::to_string(getpid()) + ".partial";
  const cairo_status_t status = cairo_surface_write_to_png(impl_->surface, partial.c_str());
  std::error_code ec;
  if (status != CAIRO_STATUS_SUCCESS) {
    std::filesystem::remove(partial, ec);
    return fail("drawing: " + path.string() + " could not be written: " + cairo_status_to_string(status));
  }
  std::filesystem::rename(partial, path, ec);
  if (ec) {
    std::filesystem::remove(partial, ec);
    return fail("drawing: " + path.string() + " could not be written: " + ec.message(), ec.value());
  }
  return {};
}

}  // namespace orbel::platform
