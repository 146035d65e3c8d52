#pragma once
// The view drawn through the platform's drawing operations: the view's
// drawing table over a surface, and whole frames, or the mark alone, painted
// onto an image (previews, tests of whole frames, and the launcher's icon).

#include "base/error.hpp"
#include "platform/draw.hpp"
#include "view/draw_ops.h"

struct UiState;

namespace orbel {

platform::Color color_of(Rgba color);

// A table whose user data is `surface`; valid while the surface lives.
DrawOps view_draw_ops(platform::DrawSurface& surface);

// The launcher window's canvas in DIP.
inline constexpr int kViewWidth = 380;
inline constexpr int kViewHeight = 460;

// One frame of the view painted at `now` onto a new image of the window's
// size at `scale`, through the thread's font set.
Result<platform::ImageCanvas> render_view(UiState* state, double now, double scale);

// The launcher's mark alone on a transparent square of `size_px` pixels, its
// box scaled to the square: the launcher's icon at that size.
Result<platform::ImageCanvas> render_mark(int size_px);

}  // namespace orbel
