#pragma once
// UTF-8 as the rest of the launcher needs it: checking, cutting and lossy
// decoding.

#include <cstddef>
#include <string>
#include <string_view>

namespace orbel {

// Length of the valid UTF-8 sequence that starts at `at` (no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// The code point of the valid sequence of `length` bytes at `at`.
char32_t decode_utf8_sequence(std::string_view text, std::size_t at, std::size_t length);

bool is_valid_utf8(std::string_view text);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// At most `max_bytes` of `text`, cut back so no UTF-8 sequence is split.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace orbel
