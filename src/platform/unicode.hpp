#pragma once
// Unicode case mapping and UTF-16.

#include <string>
#include <string_view>

namespace orbel::platform {

// Full upper-casing (one character may become several: "ß" gives "SS").
// Invalid UTF-8 is replaced by U+FFFD first.
std::string unicode_upper(std::string_view text);

// Full lower-casing in the root locale, like unicode_upper.
std::string unicode_lower(std::string_view text);

// One UTF-16 code unit's full lower-case mapping in the root locale; a unit
// whose lower case is not a single unit (such as U+0130) comes back as it is.
char16_t unicode_lower_unit(char16_t unit);

// UTF-8 as UTF-16 code units; invalid sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

}  // namespace orbel::platform
