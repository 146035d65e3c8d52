#include "supervise/ui_handle.hpp"

namespace orbel {

void show_view(const UiHandle& ui, const ViewUpdate& update) {
  if (ui.enabled()) ui.sink->show_view(update);
}

std::atomic<bool>& window_shown_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& window_asks_quit_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace orbel
