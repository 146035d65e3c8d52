// Paints the view, or the mark alone, onto an image: previews and tests of
// whole frames, and the launcher's icon.

#include <cmath>

#include "platform/draw.hpp"
#include "view/view.h"

namespace orbel::platform {

Result<ImageCanvas> render_view(UiState* state, double now, double scale) {
  if (state == nullptr) return fail("drawing: no view to render");
  const int width = static_cast<int>(std::lround(kViewWidth * scale));
  const int height = static_cast<int>(std::lround(kViewHeight * scale));
  auto canvas = ImageCanvas::create(width, height, scale);
  if (!canvas) return canvas;
  const DrawOps ops = canvas->ops();
  ui_paint(state, &ops, now);
  canvas->end_paint();
  return canvas;
}

Result<ImageCanvas> render_mark(int size_px) {
  if (size_px <= 0) return fail("drawing: an icon needs a size");
  auto canvas = ImageCanvas::create(size_px, size_px, size_px / static_cast<double>(UI_MARK_BOX));
  if (!canvas) return canvas;
  const DrawOps ops = canvas->ops();
  ui_paint_mark(&ops, UI_MARK_BOX / 2.0f, UI_MARK_BOX / 2.0f);
  canvas->end_paint();
  return canvas;
}

}  // namespace orbel::platform
