#pragma once
// SHA-256 (FIPS 180-4). Whole blocks go through the processor's SHA
// instructions when it has them, else through the portable compression.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orbel {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  std::uint32_t state_[8];
  std::uint8_t block_[64];
  std::size_t fill_ = 0;
  std::uint64_t blocks_ = 0;
};

std::string sha256_hex(std::string_view bytes);
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Which compression runs: -1 decides by the processor (the default),
// 0 forces the portable path, 1 the SHA instructions. For tests.
enum class Sha256Path { kAuto, kPortable, kShaExtensions };
void sha256_select_path(Sha256Path path);
bool sha256_cpu_has_sha_extensions();

}  // namespace orbel
