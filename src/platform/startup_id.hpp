#pragma once
// The desktop's startup ids: how a start tells the window system when the
// user asked for it, so the window it shows may come forward.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbel::platform {

// The time after the id's last "_TIME", when the rest of the id is a
// non-zero decimal number that fits the server's 32-bit clock.
std::optional<std::uint32_t> startup_id_time(std::string_view id);

// An id of the launcher's own making for a start it passes on:
// "orbel-{pid}-{generation}_TIME{time}".
std::string own_startup_id(std::uint32_t pid, std::uint64_t generation, std::uint32_t time);

}  // namespace orbel::platform
