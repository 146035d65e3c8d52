#pragma once
// Data carried inside the executable (the window's fonts), found by name.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace orbel::platform {

// The bytes of the named resource, valid for the life of the process;
// nullopt when the executable carries no resource of that name.
std::optional<std::span<const unsigned char>> load_rcdata(std::string_view name);

}  // namespace orbel::platform
