#pragma once
// Drawing: the operations a window or an image in memory offers to whatever
// composes a frame on it, and the font set that text is measured and drawn
// with. All coordinates and sizes are in DIP.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace orbel::platform {

// Each channel is meant in 0..1.
struct Color {
  float r = 0;
  float g = 0;
  float b = 0;
  float a = 0;
};

// 8-bit ARGB (A << 24 | R << 16 | G << 8 | B) of a colour; each channel is
// clamp(c, 0, 1) * 255 + 0.5 truncated, a NaN channel giving 0.
std::uint32_t argb_from_rgba(Color color);

// font: 0 display 600, 1 text 400, 2 text 500, 3 text 600, 4 text 650, any
// index above 4 the monospaced family. size is DIP per em; tracking is DIP
// added after every character (0 for none).
struct FontStyle {
  std::uint32_t font = 0;
  float size = 0;
  float tracking = 0;
};

struct FontMetrics {
  float ascent = 0;
  float descent = 0;
};

enum class PathVerb : std::uint8_t {
  kMoveTo,   // start a new figure at (x, y)
  kLineTo,   // line to (x, y)
  kCubicTo,  // Bezier with controls (c1x, c1y), (c2x, c2y) to (x, y)
  kClose,    // close the current figure
};

struct PathStep {
  PathVerb verb = PathVerb::kMoveTo;
  float x = 0;
  float y = 0;
  float c1x = 0;
  float c1y = 0;
  float c2x = 0;
  float c2y = 0;
};

struct ColorStop {
  float position = 0;
  Color color;
};

enum class FillKind : std::uint8_t {
  kSolid,   // `color`
  kLinear,  // from (x1, y1) to (x2, y2)
  kRadial,  // centre (x1, y1), `radius`
};

// How a path is filled. A gradient without stops is `color` throughout.
struct Fill {
  FillKind kind = FillKind::kSolid;
  Color color;
  float x1 = 0;
  float y1 = 0;
  float x2 = 0;
  float y2 = 0;
  float radius = 0;
  std::span<const ColorStop> stops;
};

// What a frame is drawn through. Nothing is drawn for coordinates that are
// not finite; texts are UTF-8, each invalid sequence drawn as U+FFFD. A clip
// holds until its pop or the frame's end.
class DrawSurface {
 public:
  virtual ~DrawSurface() = default;

  // `radius` rounds the corners (at most half of either side).
  virtual void fill_rect(float x, float y, float w, float h, float radius, Color color) = 0;
  virtual void stroke_rect(float x, float y, float w, float h, float radius, float line_width, Color color) = 0;
  // Lines and curves outside an open figure are passed over.
  virtual void fill_path(std::span<const PathStep> path, const Fill& fill) = 0;
  virtual void stroke_path(std::span<const PathStep> path, float line_width, Color color) = 0;
  virtual FontMetrics font_metrics(FontStyle style) = 0;
  // Widths do not depend on the scale the frame is drawn at.
  virtual float measure_text(FontStyle style, std::string_view text) = 0;
  virtual void draw_text(FontStyle style, float x, float baseline_y, Color color, std::string_view text) = 0;
  // An empty or unusable rectangle clips everything away.
  virtual void push_clip(float x, float y, float w, float h) = 0;
  virtual void pop_clip() = 0;
};

// The five carried fonts (display 600, text 400, 500, 600, 650), their system
// fallback and the monospaced family.
struct FontSet;

using RcdataLookup = std::optional<std::span<const unsigned char>> (*)(std::string_view name);

// Builds a font set from the resources `lookup` finds. When any carried font
// cannot be read the set falls back to the system's sans-serif faces and logs
// it once.
std::shared_ptr<FontSet> load_ui_fonts(RcdataLookup lookup = nullptr);

// The calling thread's font set, built on its first use and kept for the
// thread's life.
const std::shared_ptr<FontSet>& thread_font_set();

// True when the set holds the carried fonts, false after the fallback.
bool uses_carried_fonts(const FontSet& fonts);

struct EmRatios {
  float ascent = 0.9f;   // per em
  float descent = 0.25f;
};

EmRatios font_em_ratios(FontSet& fonts, std::uint32_t font_index);

// An ARGB image of width x height pixels that is drawn on in DIP, `scale`
// pixels to the DIP.
class ImageCanvas {
 public:
  ImageCanvas(ImageCanvas&&) noexcept;
  ImageCanvas& operator=(ImageCanvas&&) noexcept;
  ImageCanvas(const ImageCanvas&) = delete;
  ImageCanvas& operator=(const ImageCanvas&) = delete;
  ~ImageCanvas();

  // `fonts` null: the calling thread's font set.
  static Result<ImageCanvas> create(int width_px, int height_px, double scale,
                                    std::shared_ptr<FontSet> fonts = nullptr);

  // Valid while the canvas lives.
  DrawSurface& surface();

  // Ends a frame: clips that the frame left pushed are dropped.
  void end_paint();

  int width() const;
  int height() const;
  // The pixel at (x, y) in 8-bit ARGB, not premultiplied; 0 outside.
  std::uint32_t pixel(int x, int y) const;

  Result<void> write_png(const std::filesystem::path& path) const;
  static Result<ImageCanvas> read_png(const std::filesystem::path& path);

 private:
  struct Impl;
  explicit ImageCanvas(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbel::platform
