// The launcher's icon as the build carries it: the ICO layout, with each
// image kept as PNG, which is what the desktop's icon theme and the window's
// icon property are made from.

#include <cstdint>
#include <cstring>

#include "shell/shell.h"

namespace {

constexpr std::uint32_t kHeaderSize = 6;
constexpr std::uint32_t kEntrySize = 16;
constexpr std::uint16_t kIconType = 1;
// An entry's width and height byte 0 stands for this size.
constexpr std::uint32_t kZeroSide = 256;
constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int read_icon_images(const unsigned char* data, uint32_t size, shell_icon_image* images,
                                int capacity) noexcept {
  if (data == nullptr || size < kHeaderSize || le16(data) != 0 || le16(data + 2) != kIconType) return -1;
  const std::uint16_t count = le16(data + 4);
  if (count == 0 || count > capacity) return -1;
  if (static_cast<std::uint64_t>(kHeaderSize) + std::uint64_t{kEntrySize} * count > size) return -1;
  for (std::uint16_t i = 0; i < count; ++i) {
    const unsigned char* entry = data + kHeaderSize + kEntrySize * i;
    const std::uint32_t width = entry[0] == 0 ? kZeroSide : entry[0];
    const std::uint32_t height = entry[1] == 0 ? kZeroSide : entry[1];
    const std::uint32_t length = le32(entry + 8);
    const std::uint32_t offset = le32(entry + 12);
    if (width != height || length < sizeof kPngSignature ||
        static_cast<std::uint64_t>(offset) + length > size ||
        std::memcmp(data + offset, kPngSignature, sizeof kPngSignature) != 0) {
      return -1;
    }
    images[i] = {width, data + offset, length};
  }
  return count;
}
