/*
 * Adapts the view's C-style table of drawing functions to a platform::DrawSurface and paints whole
 * frames or the mark onto images. view_draw_ops puts the surface's address in the table's user
 * data; each op_ function gets it back through surface_of, converts the view's plain structs to
 * platform types and makes one call on the surface. render_view and render_mark share one order:
 * create the canvas, build a table over its surface, let the view paint, then end the painting
 * before the canvas is handed out.
 */
#include "ui/view_draw.hpp"

#include <cmath>
#include <cstddef>
#include <string_view>
#include <vector>

#include "view/view.h"

namespace orbel {
namespace {

// The cast is unchecked: user_data must be the DrawSurface pointer that view_draw_ops stored, and
// that surface must still be alive.
platform::DrawSurface& surface_of(void* user_data) { return *static_cast<platform::DrawSurface*>(user_data); }

platform::FontStyle font_style_of(TextStyle style) { return {style.font, style.size, style.tracking}; }

// An unusable text (none, or a length below one) reads as empty.
std::string_view text_of(const char* text, std::int32_t length) {
  // Without the length test, a length of -1 would become the largest size_t in the cast below and
  // the view would run far past the text.
  if (text == nullptr || length <= 0) return {};
  return {text, static_cast<std::size_t>(length)};
}

// The commands as path steps; a command the table does not know is passed
// over, as it would be while drawing.
std::vector<platform::PathStep> path_of(const PathCommand* commands, std::int32_t count) {
  std::vector<platform::PathStep> path;
  // No commands give an empty path. A negative count must stop here too, since the cast in reserve
  // would turn it into a huge size.
  if (commands == nullptr || count <= 0) return path;
  path.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    const PathCommand& c = commands[i];
    platform::PathVerb verb = platform::PathVerb::kMoveTo;
    switch (c.op) {
      case PATH_MOVE_TO:
        verb = platform::PathVerb::kMoveTo;
        break;
      case PATH_LINE_TO:
        verb = platform::PathVerb::kLineTo;
        break;
      case PATH_CUBIC_TO:
        verb = platform::PathVerb::kCubicTo;
        break;
      case PATH_CLOSE:
        verb = platform::PathVerb::kClose;
        break;
      default:
        // Continues the for loop, not the switch, so the step is skipped instead of being pushed
        // with the kMoveTo that verb starts with.
        continue;
    }
    // All six coordinates are copied whatever the verb is, the end point first and then the two
    // control points.
    path.push_back({verb, c.x, c.y, c.c1x, c.c1y, c.c2x, c.c2y});
  }
  return path;
}

// An unknown kind falls back to a solid fill, which needs no more than the paint's plain color.
platform::FillKind fill_kind_of(std::uint32_t kind) {
  switch (kind) {
    case PAINT_LINEAR:
      return platform::FillKind::kLinear;
    case PAINT_RADIAL:
      return platform::FillKind::kRadial;
    default:
      return platform::FillKind::kSolid;
  }
}

void op_fill_rect(void* user_data, float x, float y, float w, float h, float radius, Rgba color) {
  surface_of(user_data).fill_rect(x, y, w, h, radius, color_of(color));
}

void op_stroke_rect(void* user_data, float x, float y, float w, float h, float radius, float line_width,
                    Rgba color) {
  surface_of(user_data).stroke_rect(x, y, w, h, radius, line_width, color_of(color));
}

void op_fill_path(void* user_data, const PathCommand* commands, std::int32_t count, const Paint* paint) {
  // Without a paint there is nothing to fill with, so the path is not even converted.
  if (paint == nullptr) return;
  std::vector<platform::ColorStop> stops;
  if (paint->stops != nullptr && paint->stop_count > 0) {
    stops.reserve(static_cast<std::size_t>(paint->stop_count));
    for (std::int32_t i = 0; i < paint->stop_count; ++i) {
      const GradientStop& s = paint->stops[i];
      stops.push_back({s.position, {s.r, s.g, s.b, s.a}});
    }
  }
  const platform::Fill fill{fill_kind_of(paint->kind), color_of(paint->color), paint->x1, paint->y1, paint->x2,
                            paint->y2, paint->radius, stops};
  surface_of(user_data).fill_path(path_of(commands, count), fill);
}

void op_stroke_path(void* user_data, const PathCommand* commands, std::int32_t count, float line_width,
                    Rgba color) {
  surface_of(user_data).stroke_path(path_of(commands, count), line_width, color_of(color));
}

void op_font_metrics(void* user_data, TextStyle style, float* out_ascent, float* out_descent) {
  const platform::FontMetrics metrics = surface_of(user_data).font_metrics(font_style_of(style));
  // Either output may be null when the caller wants just one of the two values.
  if (out_ascent != nullptr) *out_ascent = metrics.ascent;
  if (out_descent != nullptr) *out_descent = metrics.descent;
}

float op_measure_text(void* user_data, TextStyle style, const char* text, std::int32_t length) {
  const std::string_view bytes = text_of(text, length);
  // Empty text has width 0 and is answered here without asking the surface.
  if (bytes.empty()) return 0;
  return surface_of(user_data).measure_text(font_style_of(style), bytes);
}

void op_draw_text(void* user_data, TextStyle style, float x, float baseline_y, Rgba color, const char* text,
                  std::int32_t length) {
  const std::string_view bytes = text_of(text, length);
  if (bytes.empty()) return;
  surface_of(user_data).draw_text(font_style_of(style), x, baseline_y, color_of(color), bytes);
}

void op_push_clip(void* user_data, float x, float y, float w, float h) { surface_of(user_data).push_clip(x, y, w, h); }

void op_pop_clip(void* user_data) { surface_of(user_data).pop_clip(); }

}  // namespace

platform::Color color_of(Rgba color) { return {color.r, color.g, color.b, color.a}; }

DrawOps view_draw_ops(platform::DrawSurface& surface) {
  // The braces zero the table first, so a member that is not set below is null and not garbage.
  DrawOps ops{};
  ops.user_data = &surface;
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

Result<platform::ImageCanvas> render_view(UiState* state, double now, double scale) {
  if (state == nullptr) return fail("drawing: no view to render");
  // Rounded, not truncated: at scale 1.15 the product 380 * 1.15 comes out just below 437 in a
  // double, and truncation would lose a pixel. The image is 437 by 529 there.
  const int width = static_cast<int>(std::lround(kViewWidth * scale));
  const int height = static_cast<int>(std::lround(kViewHeight * scale));
  auto canvas = platform::ImageCanvas::create(width, height, scale);
  if (!canvas) return canvas;
  const DrawOps ops = view_draw_ops(canvas->surface());
  ui_paint(state, &ops, now);
  // Painting must have ended before the canvas, with its finished pixels, goes to the caller.
  canvas->end_paint();
  return canvas;
}

Result<platform::ImageCanvas> render_mark(int size_px) {
  if (size_px <= 0) return fail("drawing: an icon needs a size");
  // The scale is pixels per unit of the mark's box, so the square measures UI_MARK_BOX units
  // whatever size_px is. The cast keeps the fraction for icons smaller than the box.
  auto canvas = platform::ImageCanvas::create(size_px, size_px, size_px / static_cast<double>(UI_MARK_BOX));
  if (!canvas) return canvas;
  const DrawOps ops = view_draw_ops(canvas->surface());
  // The position is the middle of the box in box units; the canvas scale turns it into pixels.
  ui_paint_mark(&ops, UI_MARK_BOX / 2.0f, UI_MARK_BOX / 2.0f);
  canvas->end_paint();
  return canvas;
}

}  // namespace orbel
