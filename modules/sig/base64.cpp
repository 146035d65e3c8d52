// Base64 with the standard RFC 4648 alphabet and "=" padding.

#include <cstdlib>
#include <cstring>

#include "sig/checked_malloc.h"
#include "sig/sig.h"

using orbel::sig::checked_malloc;

namespace {

// Converts between bytes and Base64 text, returning malloc buffers that the caller frees. The
// encoder turns three bytes at a time into four characters and pads a short tail. Both decoding
// entry points share one routine that trims outer whitespace, checks and unpacks groups of four,
// and returns null on malformed text; they differ only in whether nonzero unused bits in a padded
// final group are refused.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int not_in_alphabet = -1;

constexpr int sextet(unsigned char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return not_in_alphabet;
}

bool is_trimmed_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// out_len is written only on success, so test the returned pointer before using the length.
// Whitespace between characters is not skipped: it has no sextet value and fails the decode.
uint8_t* decode(const char* text, size_t* out_len, bool strict) {
  if (text == nullptr) return nullptr;
  size_t begin = 0, end = std::strlen(text);
  while (begin < end && is_trimmed_space(text[begin])) ++begin;
  while (end > begin && is_trimmed_space(text[end - 1])) --end;
  const size_t len = end - begin;
  if (len == 0 || len % 4 != 0) return nullptr;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text + begin);

  // At least four characters are present here, so both reads stay inside the text. For "TQ==" pads
  // is 2 and size is 1 * 3 - 2 = 1.
  const int pads = (in[len - 1] == '=') + (in[len - 2] == '=');
  const size_t groups = len / 4;
  const size_t size = groups * 3 - pads;
  uint8_t* out = static_cast<uint8_t*>(checked_malloc(size > 0 ? size : 1));
  size_t o = 0;
  for (size_t g = 0; g < groups; ++g) {
    const unsigned char* q = in + 4 * g;
    const bool last = g + 1 == groups;
    int v[4];
    for (int i = 0; i < 4; ++i) v[i] = sextet(q[i]);
    bool ok = v[0] != not_in_alphabet && v[1] != not_in_alphabet;
    // "=" is allowed only as the third character when both last ones are pads,
    // and as the fourth when at least one pad was counted.
    const bool third_pad = last && q[2] == '=' && pads == 2;
    const bool fourth_pad = last && q[3] == '=' && pads >= 1;
    // A "=" in any other place keeps the value -1 and fails here: "TQ=A" is rejected although one
    // pad was counted.
    ok = ok && (v[2] != not_in_alphabet || third_pad) && (v[3] != not_in_alphabet || fourth_pad);
    if (!ok) {
      std::free(out);
      return nullptr;
    }
    const uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) |
                          (uint32_t(third_pad ? 0 : v[2]) << 6) | uint32_t(fourth_pad ? 0 : v[3]);
    out[o++] = static_cast<uint8_t>(bits >> 16);
    if (!third_pad) out[o++] = static_cast<uint8_t>(bits >> 8);
    if (!fourth_pad) out[o++] = static_cast<uint8_t>(bits);
    if (strict && last) {
      // These bits reach no output byte. "TQ==" gives 0x4D0000 and leaves 0, while "TR==" gives
      // 0x4D1000 and leaves 0x1000; without strict, both decode to the byte 0x4D.
      const uint32_t leftover = third_pad ? (bits & 0xFFFF) : fourth_pad ? (bits & 0xFF) : 0;
      if (leftover != 0) {
        std::free(out);
        return nullptr;
      }
    }
  }
  *out_len = size;
  return out;
}

}  // namespace

extern "C" char* base64_encode(const uint8_t* data, size_t len) {
  // Rounds up to whole groups: 1 to 3 bytes need 4 characters, 4 bytes need 8. Empty input gives
  // an empty string, still allocated for its terminator.
  const size_t out_len = (len + 2) / 3 * 4;
  char* out = static_cast<char*>(checked_malloc(out_len + 1));
  size_t o = 0, i = 0;
  for (; i + 3 <= len; i += 3) {
    const uint32_t bits = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out[o++] = alphabet[(bits >> 18) & 63];
    out[o++] = alphabet[(bits >> 12) & 63];
    out[o++] = alphabet[(bits >> 6) & 63];
    out[o++] = alphabet[bits & 63];
  }
  if (len - i == 1) {
    const uint32_t bits = uint32_t(data[i]) << 16;
    out[o++] = alphabet[(bits >> 18) & 63];
    out[o++] = alphabet[(bits >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (len - i == 2) {
    const uint32_t bits = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out[o++] = alphabet[(bits >> 18) & 63];
    out[o++] = alphabet[(bits >> 12) & 63];
    out[o++] = alphabet[(bits >> 6) & 63];
    out[o++] = '=';
  }
  out[o] = '\0';
  return out;
}

extern "C" uint8_t* base64_decode(const char* text, size_t* out_len) {
  return decode(text, out_len, false);
}

extern "C" uint8_t* base64_decode_strict(const char* text, size_t* out_len) {
  return decode(text, out_len, true);
}
