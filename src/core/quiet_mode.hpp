#pragma once
// The quiet launch mode: none, "hidden", "minimized" or "behind".

#include <optional>
#include <string>

namespace orbel {

std::optional<std::string> quiet_mode();
void set_quiet_mode(std::optional<std::string> mode);

}  // namespace orbel
