#pragma once
// The UTF-16LE bytes of a string's code units, spelled out here rather than
// taken from the product, so a test does not check the encoder against
// itself; lone surrogates pass through as they are.

#include <string>
#include <string_view>

namespace orbel::testing {

inline std::string utf16le(std::u16string_view units) {
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

}  // namespace orbel::testing
