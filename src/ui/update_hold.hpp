#pragma once
// The update-hold cover, the launcher's half and the hold process's half:
// finding the application's window, starting a second copy of the launcher
// that covers it with a still picture, and ending that copy.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/options.hpp"
#include "platform/hold_window.hpp"
#include "platform/process_handle.hpp"

namespace orbel {

struct HoldDescription {
  std::string image;
  double width = 0;   // the application's client size in DIP
  double height = 0;
  std::string label;
  std::optional<std::string> mark;
  bool dark = false;
};

inline constexpr std::string_view kDefaultHoldLabel = "Updating Orbel";

// None when the value is not an object or fails the image or frame rules.
std::optional<HoldDescription> read_hold_description(const Json& value);

struct HoldTarget {
  std::uint64_t window = 0;
  std::uint64_t above = 0;
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  std::uint32_t dpi = 0;
  std::uint32_t affinity = 0;
  std::uint32_t pid = 0;
  bool square = false;
};

// The window of one of `pids` whose client size in DIP is nearest to
// width x height; among equals the higher one. `windows` runs from the top
// of the stacking order down.
std::optional<HoldTarget> pick_app_window(const std::vector<platform::TopLevelWindow>& windows,
                                          const std::vector<std::uint32_t>& pids, double width, double height);

// The variable as a decimal with an optional sign, white space trimmed; 0
// when unset, not UTF-8, empty, a bare sign, anything else, or out of range.
std::int64_t env_int(const std::string& name);

// Where the launcher's half looks and what it starts; tests change them.
struct HoldSettings {
  std::filesystem::path executable;       // empty: this launcher
  std::vector<std::string> leading_args;  // before "--hold-window"
  // "NAME=value" entries the hold variables are added to; none: this
  // process's environment.
  std::optional<std::vector<std::string>> environment;
  // The processes of the application's engine; null: none runs.
  std::function<std::vector<std::uint32_t>()> app_pids;
};

struct HoldShown {
  bool shown = false;
  std::uint32_t pid = 0;
  platform::ProcessHandle process;  // reaps the hold process once it ends
};

HoldShown show_update_hold(const Json& description, const HoldSettings& settings = {});

// Ends the hold process `pid` when it runs the launcher's own file (`own`
// is its handle when this launcher started it); anything else is left alone.
void close_update_hold(std::uint32_t pid, platform::ProcessHandle own = {},
                       const std::filesystem::path& launcher = {});

// The hold process: shows the cover until its end; the exit code.
int run_hold_window(const HoldWindow& args, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The hold process's entry from the start sequence.
int enter_hold_window(const HoldWindow& args);

}  // namespace orbel
