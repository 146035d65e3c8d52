#pragma once
// Unicode case mapping.

#include <string>
#include <string_view>

namespace orbel::platform {

// Full upper-casing (one character may become several: "ß" gives "SS").
// Invalid UTF-8 is replaced by U+FFFD first.
std::string unicode_upper(std::string_view text);

}  // namespace orbel::platform
