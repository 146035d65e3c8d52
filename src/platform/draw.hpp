#pragma once
// Drawing for the launcher window: the view's DrawOps table over an image in
// memory, and the font set that text is measured and drawn with.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "view/draw_ops.h"

struct UiState;

namespace orbel::platform {

// 8-bit ARGB (A << 24 | R << 16 | G << 8 | B) of a colour; each channel is
// clamp(c, 0, 1) * 255 + 0.5 truncated, a NaN channel giving 0.
std::uint32_t argb_from_rgba(Rgba color);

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

// An ARGB image of width x height pixels that a DrawOps table draws on in DIP,
// `scale` pixels to the DIP.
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

  // A table whose user data is this canvas; valid while the canvas lives.
  DrawOps ops();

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

// The launcher window's canvas in DIP.
inline constexpr int kViewWidth = 380;
inline constexpr int kViewHeight = 460;

// One frame of the view painted at `now` onto a new image of the window's
// size at `scale`, through the thread's font set.
Result<ImageCanvas> render_view(UiState* state, double now, double scale);

// The launcher's mark alone on a transparent square of `size_px` pixels, its
// box scaled to the square: the launcher's icon at that size.
Result<ImageCanvas> render_mark(int size_px);

}  // namespace orbel::platform
