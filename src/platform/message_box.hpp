#pragma once
// The message shown when the launcher can't start at all (before its own
// window exists).

#include <string_view>

#include "platform/icon_image.hpp"

namespace orbel::platform {

// Writes the text to standard error, then shows it in a modal error dialog
// with the caption as its title and an OK button when a display is
// available, and returns once the user closes it (the button, Enter, Escape
// or the window's close). Without a display it returns at once. The dialog
// carries `icon` for the desktop to show.
void show_error_message(std::string_view caption, std::string_view text, const WindowIcon& icon = {});

}  // namespace orbel::platform
