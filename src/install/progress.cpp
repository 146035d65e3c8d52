/*
 * Builds one view update from a stage text and progress range, shown only when the window handle
 * is enabled.
 */
#include "install/progress.hpp"

#include <string>

namespace orbel {

void install_progress(const UiHandle& ui, std::string_view stage, double from, double to) {
  if (!ui.enabled()) return;
  ViewUpdate update;
  update.screen = 1;
  update.stage = std::string(stage);
  update.progress_from = from;
  update.progress_to = to;
  show_view(ui, update);
}

}  // namespace orbel
