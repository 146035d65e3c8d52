// The windows' icon property made from an icon resource: each image's size
// and its pixels as straight ARGB, the large images left out, and images
// that are not what the resource says they are skipped.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/draw.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"
#include "ui/launcher_icon.hpp"

// Last: Xlib's macros would break the headers above.
#include "platform/linux/window_icon.hpp"

namespace orbel::platform {
namespace {

using Bytes = std::vector<unsigned char>;

// A `side` square PNG whose top-left pixel is `corner` and the rest clear.
std::string png_of(int side, Color corner) {
  testing::TempFolder dir("window-icon");
  auto canvas = ImageCanvas::create(side, side, 1.0);
  EXPECT_TRUE(canvas.has_value());
  canvas->surface().fill_rect(0, 0, 1, 1, 0, corner);
  canvas->end_paint();
  EXPECT_TRUE(canvas->write_png(dir / "image.png").has_value());
  return testing::read_file(dir / "image.png");
}

// An icon resource listing each (side, PNG bytes) pair in order.
Bytes icon_of(const std::vector<std::pair<int, std::string>>& images) {
  Bytes b = {0, 0, 1, 0, static_cast<unsigned char>(images.size()), 0};
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (const auto& [side, png] : images) {
    const auto length = static_cast<std::uint32_t>(png.size());
    const unsigned char s = static_cast<unsigned char>(side % 256);
    const unsigned char entry[16] = {s, s, 0, 0, 1, 0, 32, 0,
                                     static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                     static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24),
                                     static_cast<unsigned char>(offset), static_cast<unsigned char>(offset >> 8),
                                     static_cast<unsigned char>(offset >> 16), static_cast<unsigned char>(offset >> 24)};
    b.insert(b.end(), entry, entry + 16);
    offset += length;
  }
  for (const auto& image : images) b.insert(b.end(), image.second.begin(), image.second.end());
  return b;
}

TEST(WindowIcon, EachImageIsItsSizeThenItsPixelsAsStraightArgb) {
  const Color half_green{0.0f, 1.0f, 0.0f, 128.0f / 255.0f};
  const Bytes icon = icon_of({{2, png_of(2, half_green)}, {3, png_of(3, Color{1.0f, 0.0f, 0.0f, 1.0f})}});
  const std::vector<unsigned long> cardinals = window_icon_cardinals(window_icon_of(icon));
  ASSERT_EQ(cardinals.size(), 2u + 4u + 2u + 9u);
  EXPECT_EQ(cardinals[0], 2u);
  EXPECT_EQ(cardinals[1], 2u);
  // Full green at alpha 0x80, not green darkened by the alpha.
  EXPECT_EQ(cardinals[2], 0x8000FF00u) << std::hex << cardinals[2];
  for (int i = 3; i < 6; ++i) EXPECT_EQ(cardinals[i], 0u) << "clear pixels are all zero";
  EXPECT_EQ(cardinals[6], 3u);
  EXPECT_EQ(cardinals[7], 3u);
  EXPECT_EQ(cardinals[8], 0xFFFF0000u) << std::hex << cardinals[8];
  for (int i = 9; i < 17; ++i) EXPECT_EQ(cardinals[i], 0u);
}

TEST(WindowIcon, LargeMisstatedAndBrokenImagesAreLeftOut) {
  const Color white{1.0f, 1.0f, 1.0f, 1.0f};
  std::string broken = png_of(16, white);
  broken.resize(broken.size() / 2);
  const Bytes icon = icon_of({{16, png_of(16, white)},
                              {24, png_of(16, white)},  // listed as 24, a 16 inside
                              {32, broken},
                              {static_cast<int>(kLargestWindowIcon), png_of(static_cast<int>(kLargestWindowIcon), white)},
                              {256, png_of(256, white)}});
  const std::vector<unsigned long> cardinals = window_icon_cardinals(window_icon_of(icon));
  const std::size_t largest = kLargestWindowIcon * kLargestWindowIcon;
  ASSERT_EQ(cardinals.size(), 2u + 16u * 16u + 2u + largest);
  EXPECT_EQ(cardinals[0], 16u);
  EXPECT_EQ(cardinals[2 + 16 * 16], kLargestWindowIcon);

  EXPECT_TRUE(window_icon_cardinals(window_icon_of(Bytes{1, 2, 3})).empty()) << "no icon at all";
}

}  // namespace
}  // namespace orbel::platform
