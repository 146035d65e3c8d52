#pragma once
// The install's progress in the launcher window (nothing without a window).

#include <string_view>

#include "supervise/ui_handle.hpp"

namespace orbel {

void install_progress(const UiHandle& ui, std::string_view stage, double from, double to);

}  // namespace orbel
