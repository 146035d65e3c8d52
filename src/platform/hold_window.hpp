#pragma once
// The update-hold cover: a still picture of the application's window, shown
// click-through and never focused over that window while one launcher hands
// over to the next; and what finding that window needs to know.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/fs.hpp"
#include "platform/icon_image.hpp"
#include "platform/process_handle.hpp"

namespace orbel::platform {

struct TopLevelWindow {
  std::uint64_t id = 0;
  std::uint64_t above = 0;  // the window directly above it; 0 for none
  // The client area on the screen, in pixels.
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  std::uint32_t dpi = 0;
  std::uint32_t affinity = 0;  // capture protection asked for; none exists here
  std::uint32_t pid = 0;
  bool visible = false;
  bool minimized = false;
  bool owned = false;  // a transient of another window
  bool tool = false;   // a utility, toolbar, menu or tooltip window
  bool maximized = false;
  bool fills_monitor = false;  // its client area is the screen or the work area
};

// The top-level windows, the top of the stacking order first; empty without
// a display. Safe on any thread: it uses a connection of its own and no
// process-wide error handler.
std::vector<TopLevelWindow> list_top_level_windows();

// The process of the active window; 0 when none is known.
std::uint32_t foreground_window_pid();

struct HoldCover {
  std::filesystem::path image;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::string label;
  std::filesystem::path mark;  // empty: none
  bool dark = false;
  bool square = false;
  bool cover = false;  // the application had the foreground: stay on top
  std::uint64_t window = 0;
  std::uint64_t above = 0;
  double scale = 1;
  std::uint32_t outgoing_pid = 0;
  std::optional<ProcessHandle> parent;  // none: no parent to watch
  std::chrono::milliseconds limit{30'000};
  std::chrono::milliseconds pass{60};
  // The icon the desktop shows for the cover.
  WindowIcon icon;
};

// Shows the cover until one of its ends; the hold process's exit code: 1
// when it could not be shown as asked, else 0.
int run_hold_cover(const HoldCover& cover);

// Starts a program with exactly these arguments and environment, the
// standard streams inherited and no other descriptor, default signal
// dispositions; the handle reaps it.
Result<ProcessHandle> start_hold_process(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// The file a running process was started from; none when it can't be read.
std::optional<FileIdentity> process_image_identity(std::uint32_t pid);

}  // namespace orbel::platform
