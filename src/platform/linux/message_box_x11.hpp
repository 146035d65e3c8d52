#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/icon_image.hpp"

namespace orbel::platform {

// The dialog itself, carrying `icon`; returns false when no display could
// be opened.
bool show_x11_error_dialog(std::string_view caption, std::string_view text, const WindowIcon& icon = {});

// The text as the dialog shows it: wrapped to the dialog's width, invalid
// UTF-8 replaced by U+FFFD. Needs no display.
std::vector<std::string> dialog_lines(std::string_view text);

}  // namespace orbel::platform
