// Paints the view onto an image, for previews and tests of whole frames.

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

}  // namespace orbel::platform
