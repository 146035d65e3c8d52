/*
 * Turns the steps of a start into calls on the window's sink, or into nothing when the handle
 * holds none. One process-wide flag pairs showing with hiding: the first progress call sets it and
 * shows the window, later ones only push the view, and the running screen clears it and hides the
 * window.
 */
#include "supervise/ui_handle.hpp"

namespace orbel {

void show_view(const UiHandle& ui, const ViewUpdate& update) {
  if (ui.enabled()) ui.sink->show_view(update);
}

void show_progress(const UiHandle& ui, std::string_view stage, double from, double to) {
  ViewUpdate update;
  update.screen = kStartingScreen;
  update.stage = std::string(stage);
  update.progress_from = from;
  update.progress_to = to;
  show_view(ui, update);
  // The exchange tests and sets in one step, so two threads reporting progress can't both show the
  // window.
  if (ui.enabled() && !window_shown_flag().exchange(true)) ui.sink->show_launcher_window(false);
}

void show_running(const UiHandle& ui) {
  ViewUpdate update;
  update.screen = kRunningScreen;
  update.progress_from = 1.0;
  update.progress_to = 1.0;
  show_view(ui, update);
  if (ui.enabled() && window_shown_flag().exchange(false)) ui.sink->hide_launcher_window();
}

ChoiceAnswer ask_choice(const UiHandle& ui, const ChoiceQuestion& question) {
  if (!ui.enabled()) return ChoiceAnswer::kQuit;
  return ui.sink->ask_choice(question);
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
