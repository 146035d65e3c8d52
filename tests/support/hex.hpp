#pragma once
// Bytes from the hex texts that fixtures and known answers carry.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace orbel::testing {

inline std::vector<std::uint8_t> from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace orbel::testing
