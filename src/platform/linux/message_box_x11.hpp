#pragma once
#include <string_view>

namespace orbel::platform {

// The dialog itself; returns false when no display could be opened.
bool show_x11_error_dialog(std::string_view caption, std::string_view text);

}  // namespace orbel::platform
