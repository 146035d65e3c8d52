#pragma once
// How the supervisor and the install drive the launcher window. The window
// implements `UiSink`; a launcher without a window hands out a disabled
// handle, on which every call does nothing and every question answers quit.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orbel {

inline constexpr std::int32_t kIdleScreen = 0;
inline constexpr std::int32_t kStartingScreen = 1;
inline constexpr std::int32_t kRunningScreen = 2;
inline constexpr std::int32_t kFailedScreen = 4;

// One model pushed into the view.
struct ViewUpdate {
  std::int32_t screen = 0;
  std::string stage;
  std::string message;
  std::string title;
  double progress_from = 0;
  double progress_to = 0;
  std::vector<std::string> detail_lines;
  std::uint8_t has_working_version = 0;
};

// The answer to the can't-start question.
enum class ChoiceAnswer : std::uint8_t {
  kStart = 0,
  kReturn = 1,
  kReinstall = 2,
  kRepair = 3,
  kStartAnyway = 4,
  kQuit = 5,
};

struct ChoiceQuestion {
  std::string title;
  std::string message;
  std::vector<std::string> detail_lines;
  std::uint8_t has_working_version = 0;
};

class UiSink {
 public:
  virtual ~UiSink() = default;
  virtual void show_view(const ViewUpdate& update) = 0;
  // Any thread; shows the window for a step (minimised while a quiet launch
  // mode is set).
  virtual void show_launcher_window(bool activate) = 0;
  virtual void hide_launcher_window() = 0;
  // Shows the failed screen with the question and blocks until it is
  // answered, the window is closed or a stop is requested.
  virtual ChoiceAnswer ask_choice(const ChoiceQuestion& question) = 0;
};

// Enabled only while a view, its window and the window-action thread exist.
struct UiHandle {
  std::shared_ptr<UiSink> sink;
  bool enabled() const { return sink != nullptr; }
};

void show_view(const UiHandle& ui, const ViewUpdate& update);

// The install and preparation progress: the starting screen at `stage`
// between `from` and `to`; the window is shown (without activation) once
// per step.
void show_progress(const UiHandle& ui, std::string_view stage, double from, double to);

// The end of a visible start: the running screen, and the window hidden when
// it was shown for the step.
void show_running(const UiHandle& ui);

// Quit at once without a window.
ChoiceAnswer ask_choice(const UiHandle& ui, const ChoiceQuestion& question);

// The window has been shown for a step and must be hidden when it ends.
std::atomic<bool>& window_shown_flag();
// The shut-down action asks the engine to quit; the supervisor takes it.
std::atomic<bool>& window_asks_quit_flag();

}  // namespace orbel
