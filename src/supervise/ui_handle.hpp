#pragma once
// How the supervisor drives the launcher window. The window implements this
// interface; a launcher without a window hands out a disabled handle, and
// every call on it does nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orbel {

// One model pushed into the view.
struct ViewUpdate {
  std::int32_t screen = 0;  // 2: running
  std::string stage;
  std::string message;
  std::string title;
  double progress_from = 0;
  double progress_to = 0;
  std::vector<std::string> detail_lines;
  std::uint8_t has_working_version = 0;
};

inline constexpr std::int32_t kRunningScreen = 2;

class UiSink {
 public:
  virtual ~UiSink() = default;
  virtual void show_view(const ViewUpdate& update) = 0;
  virtual void hide_launcher_window() = 0;
};

// Enabled only while a view and its window exist.
struct UiHandle {
  std::shared_ptr<UiSink> sink;
  bool enabled() const { return sink != nullptr; }
};

void show_view(const UiHandle& ui, const ViewUpdate& update);

// The window has been shown for a step and must be hidden when it ends.
std::atomic<bool>& window_shown_flag();
// The shut-down action asks the engine to quit; the supervisor takes it.
std::atomic<bool>& window_asks_quit_flag();

}  // namespace orbel
