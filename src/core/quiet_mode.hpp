#pragma once
// The quiet launch mode: none, "hidden", "minimized" or "behind". While set,
// the next engine start comes up without taking the foreground.

#include <optional>
#include <string>

namespace orbel {

// A copy of the current mode.
std::optional<std::string> quiet_mode();

// Sets the mode from a text (trimmed; any word but the three means none) and
// logs the change; setting the mode it already has does nothing.
void set_quiet_mode(std::optional<std::string> mode);

// "ui: quiet relaunch {}" with the mode, or "over" when it is empty. It
// speaks for the window's hold, which a quiet relaunch turns off, but lives
// here because every change of the mode is reported from this layer.
void log_quiet_relaunch(const std::string& mode);

}  // namespace orbel
