// The view's drawing table over Cairo.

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

std::uint32_t channel_byte(float c) {
  if (!(c > 0.0f)) return 0;  // also NaN
  if (c >= 1.0f) return 255;
  return static_cast<std::uint32_t>(c * 255.0f + 0.5f);
}

void set_source(cairo_t* cr, std::uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        (argb >> 24) / 255.0);
}

void set_source(cairo_t* cr, Rgba color) { set_source(cr, argb_from_rgba(color)); }

void add_stop(cairo_pattern_t* pattern, double position, std::uint32_t argb) {
  cairo_pattern_add_color_stop_rgba(pattern, position, ((argb >> 16) & 0xFF) / 255.0,
                                    ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0, (argb >> 24) / 255.0);
}

bool finite(std::initializer_list<float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

CairoPaint& paint_of(void* user_data) { return *static_cast<CairoPaint*>(user_data); }

FontSet& fonts_of(CairoPaint& paint) { return paint.fonts ? *paint.fonts : *thread_font_set(); }

}  // namespace

void rounded_rect_path(cairo_t* cr, double x, double y, double w, double h, double radius) {
  double r = radius;
  if (w / 2 < r) r = w / 2;  // a NaN half-size compares false and is ignored
  if (h / 2 < r) r = h / 2;
  if (!(r > 0)) r = 0;
  cairo_new_path(cr);
  if (r > 0.01) {
    constexpr double pi = std::numbers::pi;
    cairo_new_sub_path(cr);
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
bool build_path(cairo_t* cr, const PathCommand* commands, std::int32_t count) {
  cairo_new_path(cr);
  if (commands == nullptr || count <= 0) return true;
  // Cairo turns a line without a current point into a move; a figure-open
  // flag keeps lines and curves after a close (or before any move) ignored.
  bool open = false;
  for (std::int32_t i = 0; i < count; ++i) {
    const PathCommand& c = commands[i];
    switch (c.op) {
      case PATH_MOVE_TO:
        if (!finite({c.x, c.y})) return false;
        cairo_move_to(cr, c.x, c.y);
        open = true;
        break;
      case PATH_LINE_TO:
        if (!open) break;
        if (!finite({c.x, c.y})) return false;
        cairo_line_to(cr, c.x, c.y);
        break;
      case PATH_CUBIC_TO:
        if (!open) break;
        if (!finite({c.x, c.y, c.c1x, c.c1y, c.c2x, c.c2y})) return false;
        cairo_curve_to(cr, c.c1x, c.c1y, c.c2x, c.c2y, c.x, c.y);
        break;
      case PATH_CLOSE:
        if (open) cairo_close_path(cr);
        open = false;
        break;
      default:
        break;
    }
  }
  return true;
}

struct Stop {
  double position;
  std::uint32_t argb;
};

// The paint's stops in order, clamped to 0..1, padded so that the list
// begins at 0 and ends at 1; two stops of the paint's colour when it has none.
std::vector<Stop> gradient_stops(const Paint& paint) {
  std::vector<Stop> stops;
  if (paint.stops == nullptr || paint.stop_count < 1) {
    const std::uint32_t c = argb_from_rgba(paint.color);
    stops = {{0, c}, {1, c}};
    return stops;
  }
  stops.reserve(static_cast<std::size_t>(paint.stop_count) + 2);
  for (std::int32_t i = 0; i < paint.stop_count; ++i) {
    const GradientStop& s = paint.stops[i];
    const double p = s.position > 0 ? std::min<double>(s.position, 1) : 0;
    stops.push_back({p, argb_from_rgba(Rgba{s.r, s.g, s.b, s.a})});
  }
  if (stops.front().position > 0) stops.insert(stops.begin(), Stop{0, stops.front().argb});
  if (stops.back().position < 1) stops.push_back(Stop{1, stops.back().argb});
  return stops;
}

void fill_linear(cairo_t* cr, const Paint& paint, const std::vector<Stop>& stops) {
  if (!finite({paint.x1, paint.y1, paint.x2, paint.y2})) return;
  const double dx = static_cast<double>(paint.x2) - paint.x1;
  const double dy = static_cast<double>(paint.y2) - paint.y1;
  const double length = std::hypot(dx, dy);
  // A line of no length has no direction; Cairo would paint a blend of the
  // stops over the whole shape.
  if (!(length > 0)) return;
  const double k = std::max(4.0, 4000.0 / std::max(length, 0.001));
  // The line is stretched far past both ends so that a shape reaching beyond
  // the given line shows the end colours, never a repeat of the gradient.
  cairo_pattern_t* pattern =
      cairo_pattern_create_linear(paint.x1 - k * dx, paint.y1 - k * dy, paint.x2 + k * dx, paint.y2 + k * dy);
  add_stop(pattern, 0, stops.front().argb);
  for (const Stop& s : stops) add_stop(pattern, (s.position + k) / (2 * k + 1), s.argb);
  add_stop(pattern, 1, stops.back().argb);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_set_source(cr, pattern);
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(pattern);
}

void fill_radial(cairo_t* cr, const Paint& paint, const std::vector<Stop>& stops) {
  if (!finite({paint.x1, paint.y1})) return;
  set_source(cr, stops.back().argb);
  cairo_fill_preserve(cr);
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

void op_fill_rect(void* user_data, float x, float y, float w, float h, float radius, Rgba color) {
  if (color.a <= 0 || w <= 0 || h <= 0) return;
  if (!finite({x, y, w, h})) return;
  cairo_t* cr = paint_of(user_data).cr;
  cairo_save(cr);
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

void op_stroke_rect(void* user_data, float x, float y, float w, float h, float radius, float line_width,
                    Rgba color) {
  if (color.a <= 0) return;
  if (!finite({x, y, w, h, line_width}) || line_width <= 0) return;
  cairo_t* cr = paint_of(user_data).cr;
  cairo_save(cr);
  rounded_rect_path(cr, x, y, w, h, radius);
  set_source(cr, color);
  cairo_set_line_width(cr, line_width);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
  cairo_stroke(cr);
  cairo_restore(cr);
}

void op_fill_path(void* user_data, const PathCommand* commands, std::int32_t count, const Paint* paint) {
  if (paint == nullptr) return;
  cairo_t* cr = paint_of(user_data).cr;
  cairo_save(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  if (build_path(cr, commands, count)) {
    if (paint->kind == PAINT_LINEAR) {
      fill_linear(cr, *paint, gradient_stops(*paint));
    } else if (paint->kind == PAINT_RADIAL) {
      fill_radial(cr, *paint, gradient_stops(*paint));
    } else {
      set_source(cr, paint->color);
      cairo_fill_preserve(cr);
    }
  }
  cairo_new_path(cr);
  cairo_restore(cr);
}

void op_stroke_path(void* user_data, const PathCommand* commands, std::int32_t count, float line_width,
                    Rgba color) {
  if (color.a <= 0) return;
  if (!std::isfinite(line_width) || line_width <= 0) return;
  cairo_t* cr = paint_of(user_data).cr;
  cairo_save(cr);
  if (build_path(cr, commands, count)) {
    set_source(cr, color);
    cairo_set_line_width(cr, line_width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke_preserve(cr);
  }
  cairo_new_path(cr);
  cairo_restore(cr);
}

void op_font_metrics(void* user_data, TextStyle style, float* out_ascent, float* out_descent) {
  const EmRatios r = font_em_ratios(fonts_of(paint_of(user_data)), style.font);
  if (out_ascent != nullptr) *out_ascent = r.ascent * style.size;
  if (out_descent != nullptr) *out_descent = r.descent * style.size;
}

float op_measure_text(void* user_data, TextStyle style, const char* text, std::int32_t length) {
  if (text == nullptr || length <= 0) return 0;
  const std::u32string chars = decode_utf8(std::string_view(text, static_cast<std::size_t>(length)));
  if (chars.empty()) return 0;
  SizedFont* font = ui_font(fonts_of(paint_of(user_data)), style.font, style.size);
  if (font == nullptr) return 0;
  double width = 0;
  for (char32_t c : chars) width += glyph_for(*font, c).advance;
  if (style.tracking != 0.0f) width += static_cast<double>(style.tracking) * static_cast<double>(chars.size());
  return static_cast<float>(width);
}

void op_draw_text(void* user_data, TextStyle style, float x, float baseline_y, Rgba color, const char* text,
                  std::int32_t length) {
  if (text == nullptr || length <= 0 || color.a <= 0) return;
  if (!finite({x, baseline_y})) return;
  const std::u32string chars = decode_utf8(std::string_view(text, static_cast<std::size_t>(length)));
  if (chars.empty()) return;
  CairoPaint& paint = paint_of(user_data);
  SizedFont* font = ui_font(fonts_of(paint), style.font, style.size);
  if (font == nullptr) return;
  cairo_t* cr = paint.cr;

  // Glyphs wholly outside the clip are left out, so that a very long line
  // costs its layout but not its rasterising.
  double clip_left = 0, clip_top = 0, clip_right = 0, clip_bottom = 0;
  cairo_clip_extents(cr, &clip_left, &clip_top, &clip_right, &clip_bottom);
  const double margin = font->size * 2;
  const double tracking = style.tracking;
  std::vector<cairo_glyph_t> glyphs;
  glyphs.reserve(std::min<std::size_t>(chars.size(), 4096));
  double pen = x;
  for (char32_t c : chars) {
    const GlyphRun run = glyph_for(*font, c);
    if (pen + run.advance + margin >= clip_left && pen - margin <= clip_right) {
      glyphs.push_back(cairo_glyph_t{run.glyph, pen, baseline_y});
    }
    pen += run.advance + tracking;
  }
  if (glyphs.empty()) return;
  cairo_save(cr);
  select_font(cr, *font);
  set_source(cr, color);
  cairo_show_glyphs(cr, glyphs.data(), static_cast<int>(glyphs.size()));
  cairo_restore(cr);
}

void op_push_clip(void* user_data, float x, float y, float w, float h) {
  CairoPaint& paint = paint_of(user_data);
  cairo_save(paint.cr);
  ++paint.pushed_clips;
  cairo_new_path(paint.cr);
  if (finite({x, y, w, h}) && w > 0 && h > 0) {
    cairo_rectangle(paint.cr, x, y, w, h);
  }
  // An empty or unusable rectangle clips everything away.
  cairo_clip(paint.cr);
}

void op_pop_clip(void* user_data) {
  CairoPaint& paint = paint_of(user_data);
  if (paint.pushed_clips <= 0) return;
  --paint.pushed_clips;
  cairo_restore(paint.cr);
}

}  // namespace

std::uint32_t argb_from_rgba(Rgba color) {
  return channel_byte(color.a) << 24 | channel_byte(color.r) << 16 | channel_byte(color.g) << 8 |
         channel_byte(color.b);
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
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
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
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
      cp = (cp << 6) | (s[j] & 0x3F);
    }
    out.push_back(ok ? cp : U'\uFFFD');
    i = j;
  }
  return out;
}

DrawOps cairo_draw_ops(CairoPaint& paint) {
  DrawOps ops{};
  ops.user_data = &paint;
  ops.fill_rect = op_fill_rect;
  ops.stroke_rect = op_stroke_rect;
  ops.fill_path = op_fill_path;
  ops.stroke_path = op_stroke_path;
  ops.font_metrics = op_font_metrics;
  ops.measure_text = op_measure_text;
  ops.draw_text = op_draw_text;
  ops.push_clip = op_push_clip;
  ops.pop_clip = op_pop_clip;
  return ops;
}

void end_cairo_paint(CairoPaint& paint) {
  while (paint.pushed_clips > 0) {
    --paint.pushed_clips;
    cairo_restore(paint.cr);
  }
}

// The image canvas ------------------------------------------------------------

struct ImageCanvas::Impl {
  cairo_surface_t* surface = nullptr;
  CairoPaint paint;
  int width = 0;
  int height = 0;

  ~Impl() {
    if (paint.cr != nullptr) {
      end_cairo_paint(paint);
      cairo_destroy(paint.cr);
    }
    if (surface != nullptr) cairo_surface_destroy(surface);
  }
};

ImageCanvas::ImageCanvas(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ImageCanvas::ImageCanvas(ImageCanvas&&) noexcept = default;
ImageCanvas& ImageCanvas::operator=(ImageCanvas&&) noexcept = default;
ImageCanvas::~ImageCanvas() = default;

Result<ImageCanvas> ImageCanvas::create(int width_px, int height_px, double scale, std::shared_ptr<FontSet> fonts) {
  if (width_px <= 0 || height_px <= 0 || !(scale > 0) || !std::isfinite(scale)) {
    return fail("drawing: the image size or scale is not usable");
  }
  auto impl = std::make_unique<Impl>();
  impl->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_px, height_px);
  if (cairo_surface_status(impl->surface) != CAIRO_STATUS_SUCCESS) {
    return fail(std::string("drawing: the image could not be made: ") +
                cairo_status_to_string(cairo_surface_status(impl->surface)));
  }
  impl->paint.cr = cairo_create(impl->surface);
  impl->paint.fonts = std::move(fonts);
  cairo_scale(impl->paint.cr, scale, scale);
  impl->width = width_px;
  impl->height = height_px;
  return ImageCanvas(std::move(impl));
}

DrawOps ImageCanvas::ops() { return cairo_draw_ops(impl_->paint); }

void ImageCanvas::end_paint() { end_cairo_paint(impl_->paint); }

int ImageCanvas::width() const { return impl_->width; }
int ImageCanvas::height() const { return impl_->height; }

std::uint32_t ImageCanvas::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= impl_->width || y >= impl_->height) return 0;
  cairo_surface_flush(impl_->surface);
  const unsigned char* data = cairo_image_surface_get_data(impl_->surface);
  const int stride = cairo_image_surface_get_stride(impl_->surface);
  std::uint32_t p = 0;
  std::memcpy(&p, data + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * 4, 4);
  const std::uint32_t a = p >> 24;
  if (a == 0) return 0;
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
  auto canvas = create(cairo_image_surface_get_width(png), cairo_image_surface_get_height(png), 1.0);
  if (canvas) {
    cairo_t* cr = canvas->impl_->paint.cr;
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, png, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  }
  cairo_surface_destroy(png);
  return canvas;
}

Result<void> ImageCanvas::write_png(const std::filesystem::path& path) const {
  cairo_surface_flush(impl_->surface);
  // Written beside the target and renamed, so a failed write leaves no half
  // image; the process id keeps two writers of one file apart.
  std::filesystem::path partial = path;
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
