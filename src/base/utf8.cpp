/*
 * Checks, decodes, repairs and cuts UTF-8 held in string views. utf8_sequence_length is the base:
 * validation and repair step through the text by its result, and 0 marks a bad sequence.
 */
#include "base/utf8.hpp"

#include <cstdint>

namespace orbel {
namespace {

// How many bytes of an invalid sequence at `i` one replacement character
// stands for: the lead byte and the continuation bytes that fit it.
std::size_t invalid_run_length(std::string_view s, std::size_t i) {
  std::size_t n = 1;
  // For E2 82 41 the run is 2 bytes, so one replacement is written and the "A" survives. A stray
  // continuation byte is a run of 1.
  while (i + n < s.size() && n < 3 && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80 &&
         static_cast<unsigned char>(s[i]) >= 0xC2 && static_cast<unsigned char>(s[i]) <= 0xF4) {
    ++n;
  }
  return n;
}

}  // namespace

// `i` must lie inside `s`.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Limits for the second byte only; some lead bytes narrow them below.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;       // no overlong forms
    if (b0 == 0xED) hi = 0x9F;       // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;       // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + need > s.size()) return 0;
  unsigned char b1 = byte(i + 1);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < need; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return need;
}

// `len` must be the nonzero result of utf8_sequence_length, as nothing is checked again. E2 82 AC
// gives 0x2000 | 0x80 | 0x2C = 0x20AC.
char32_t decode_utf8_sequence(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  // Only a first guess: one bad byte can grow to three.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_sequence_length(text, i);
    if (len) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_run_length(text, i);
    }
  }
  return out;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Cutting "aé" (61 C3 A9) to 2 bytes lands on A9, steps back to 1 and returns "a".
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace orbel
