// The reader of the launcher's icon resource: the images of a well-formed
// icon, and every way its bytes can fail to be one.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace orbel {
namespace {

using Bytes = std::vector<unsigned char>;

// The eight bytes that open every PNG file.
const Bytes kPngStart = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Writes the low byte first, as icon files do. It overwrites bytes in place, so the vector must
// already reach past them.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<unsigned char>(v);
  b[at + 1] = static_cast<unsigned char>(v >> 8);
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// An icon of one image per side given, each a PNG signature and `extra` bytes.
Bytes icon_of(const std::vector<std::uint32_t>& sides, std::size_t extra = 4) {
  // Reserves the 6-byte header and one 16-byte entry per image, and the images are appended behind
  // them. Two sides give 6 + 32 = 38, the offset of the first image.
  Bytes b(6 + 16 * sides.size(), 0);
  put16(b, 2, 1);
  put16(b, 4, static_cast<std::uint16_t>(sides.size()));
  for (std::size_t i = 0; i < sides.size(); ++i) {
    const std::size_t entry = 6 + 16 * i;
    // A side of 256 doesn't fit a byte and is stored as 0, which is 256 % 256.
    b[entry] = b[entry + 1] = static_cast<unsigned char>(sides[i] % 256);
    put16(b, entry + 4, 1);
    put16(b, entry + 6, 32);
    put32(b, entry + 8, static_cast<std::uint32_t>(kPngStart.size() + extra));
    // The size before the insert is the offset at which this image will start, so this line must
    // come before the bytes are added.
    put32(b, entry + 12, static_cast<std::uint32_t>(b.size()));
    b.insert(b.end(), kPngStart.begin(), kPngStart.end());
    // Filling with the index lets a test tell one image's bytes from another's.
    b.insert(b.end(), extra, static_cast<unsigned char>(i));
  }
  return b;
}

int read(const Bytes& b, std::vector<shell_icon_image>& images, int capacity = SHELL_ICON_MAX_IMAGES) {
  images.assign(SHELL_ICON_MAX_IMAGES, {});
  return read_icon_images(b.data(), static_cast<std::uint32_t>(b.size()), images.data(), capacity);
}

TEST(IconResource, ListsEveryImageWithItsSizeAndBytes) {
  // Five extra bytes make each image 8 + 5 = 13 long, so byte 12 is its last and holds its index.
  const Bytes icon = icon_of({16, 48, 256}, 5);
  std::vector<shell_icon_image> images;
  ASSERT_EQ(read(icon, images), 3);
  const std::uint32_t sides[] = {16, 48, 256};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(images[i].size, sides[i]) << "a side byte of 0 is 256";
    EXPECT_EQ(images[i].png_size, 13u);
    ASSERT_GE(images[i].png, icon.data());
    EXPECT_EQ(Bytes(images[i].png, images[i].png + 8), kPngStart);
    EXPECT_EQ(images[i].png[12], i) << "each image's own bytes";
  }
  EXPECT_EQ(read(icon, images, 3), 3) << "exactly as many as there is room for";
}

TEST(IconResource, BytesThatAreNoIconOfPngImagesAreRefused) {
  struct Case {
    const char* name;
    Bytes bytes;
    int capacity = SHELL_ICON_MAX_IMAGES;
  };
  std::vector<Case> cases;
  auto changed = [](const char* name, auto change, int capacity = SHELL_ICON_MAX_IMAGES) {
    // The icon to spoil has two images of 12 bytes at offsets 38 and 50, 62 bytes in all.
    Bytes b = icon_of({16, 32});
    change(b);
    return Case{name, b, capacity};
  };
  cases.push_back({"nothing", {}});
  const Bytes whole = icon_of({16});
  cases.push_back({"a header cut short", Bytes(whole.begin(), whole.begin() + 5)});
  cases.push_back(changed("reserved not zero", [](Bytes& b) { put16(b, 0, 1); }));
  cases.push_back(changed("a cursor, not an icon", [](Bytes& b) { put16(b, 2, 2); }));
  cases.push_back(changed("no images", [](Bytes& b) { put16(b, 4, 0); }));
  cases.push_back(changed("more images than room", [](Bytes&) {}, 1));
  // Sixty entries would need 6 + 960 bytes. The capacity of 64 keeps the count from being refused
  // for lack of room first.
  cases.push_back(changed("entries past the end", [](Bytes& b) { put16(b, 4, 60); }, 64));
  cases.push_back(changed("an image past the end", [](Bytes& b) { put32(b, 6 + 16 + 8, 1000); }));
  // 0xFFFFFFF8 plus the size of 12 is 4 in 32 bits, which would seem to lie inside the icon.
  cases.push_back(changed("an offset that wraps", [](Bytes& b) { put32(b, 6 + 12, 0xFFFFFFF8u); }));
  cases.push_back(changed("not square", [](Bytes& b) { b[6 + 1] = 17; }));
  cases.push_back(changed("shorter than a signature", [](Bytes& b) { put32(b, 6 + 8, 7); }));
  // Offset 39 is the second byte of the first image, the P of its signature.
  cases.push_back(changed("not a PNG image", [](Bytes& b) { b[6 + 32 + 1] = 'Q'; }));
  for (const Case& c : cases) {
    std::vector<shell_icon_image> images;
    // One bad image refuses the whole icon, with no count of the good ones.
    EXPECT_EQ(read(c.bytes, images, c.capacity), -1) << c.name;
  }
  std::vector<shell_icon_image> images;
  EXPECT_EQ(read_icon_images(nullptr, 0, images.data(), 0), -1);
}

}  // namespace
}  // namespace orbel
