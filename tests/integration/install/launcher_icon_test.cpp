// The launcher's icon in the user's icon theme, from the icon this test
// program carries as the launcher does: every size in place, each file
// replaced only when its bytes differ, and nothing placed without an icon.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <map>

#include "install/desktop_entry.hpp"
#include "integration/install/install_fixture.hpp"
#include "platform/draw.hpp"
#include "ui/view_draw.hpp"
#include "shell/shell.h"

namespace orbel {
namespace {

using testing_support::mark_of;
using testing_support::TempDir;

// Pixel sides the tests walk. The carried icon must hold exactly these, so a size added to the
// icon or dropped from it has to be changed here too.
const std::vector<int> kSizes = {16, 24, 32, 48, 64, 128, 256};

fs::path icon_file(const fs::path& icons, int side) {
  const std::string s = std::to_string(side);
  return icons / "hicolor" / (s + "x" + s) / "apps" / "com.quorend.orbel.png";
}

// Keyed by side, with the PNG bytes copied out of the resource. A missing resource gives an empty
// map and two images of one size share an entry, so either fails the count check in the first
// test.
std::map<int, std::string> carried_images() {
  std::map<int, std::string> out;
  auto resource = load_carried_resource(SHELL_ICON_RESOURCE_ID);
  if (!resource) return out;
  std::array<shell_icon_image, SHELL_ICON_MAX_IMAGES> images{};
  const int count = read_icon_images(resource->data(), static_cast<std::uint32_t>(resource->size()), images.data(),
                                     static_cast<int>(images.size()));
  for (int i = 0; i < count; ++i) {
    // The length is passed because PNG data holds zero bytes, at which a string built from the
    // pointer alone would end.
    out[static_cast<int>(images[i].size)] = std::string(reinterpret_cast<const char*>(images[i].png), images[i].png_size);
  }
  return out;
}

// Decoded pixels are compared, not PNG bytes, so another encoding of the same picture passes.
TEST(LauncherIcon, TheCarriedIconIsTheMarkAtEverySizeTheDesktopsAskFor) {
  const auto images = carried_images();
  ASSERT_EQ(images.size(), kSizes.size()) << "this test program carries the launcher's icon";
  TempDir dir;
  for (int side : kSizes) {
    ASSERT_TRUE(images.contains(side)) << side;
    const fs::path file = dir.path() / (std::to_string(side) + ".png");
    testing::write_file(file, images.at(side));
    auto carried = platform::ImageCanvas::read_png(file);
    ASSERT_TRUE(carried.has_value()) << side << ": " << carried.error().text;
    auto drawn = render_mark(side);
    ASSERT_TRUE(drawn.has_value());
    ASSERT_EQ(carried->width(), side);
    ASSERT_EQ(carried->height(), side);
    // Counted first, so a wrong image gives one failure per size and not up to 65536 of them at
    // 256 x 256.
    long different = 0;
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) different += carried->pixel(x, y) != drawn->pixel(x, y);
    EXPECT_EQ(different, 0) << side << ": the icon is the view's mark as this build draws it";
  }
}

TEST(LauncherIcon, PlacedOnceAndReplacedOnlyWhereItsBytesDiffer) {
  TempDir dir;
  const fs::path icons = dir.path() / "icons";
  const auto images = carried_images();
  ASSERT_TRUE(place_launcher_icon(icons, load_carried_resource));
  for (int side : kSizes) EXPECT_EQ(testing::read_file(icon_file(icons, side)), images.at(side)) << side;

  // Someone else's change to one size, another size gone, the rest intact.
  testing::write_file(icon_file(icons, 48), "not the icon");
  fs::remove(icon_file(icons, 128));
  std::map<int, testing_support::FileMark> before;
  // The removed 128 file gets mark_of's all-zero mark, so the inode check below holds for a file
  // made anew as well.
  for (int side : kSizes) before[side] = mark_of(icon_file(icons, side));
  ASSERT_TRUE(place_launcher_icon(icons, load_carried_resource));
  for (int side : kSizes) {
    EXPECT_EQ(testing::read_file(icon_file(icons, side)), images.at(side)) << side;
    if (side == 48 || side == 128) {
      // A new inode means another file took the name; writing into the old file would have kept
      // it.
      EXPECT_NE(mark_of(icon_file(icons, side)).inode, before[side].inode) << side << ": replaced whole";
    } else {
      // Inode and modification time must both match, so even a rewrite with the same bytes would
      // show.
      EXPECT_EQ(mark_of(icon_file(icons, side)), before[side]) << side << ": left alone";
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(icons)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path() << ": no temporary file left";
  }
}

TEST(LauncherIcon, NothingIsPlacedWithoutAnIconAndAFolderInTheWayFails) {
  TempDir dir;
  const fs::path icons = dir.path() / "icons";
  const ResourceLoader none = [](std::uint16_t) -> std::optional<std::span<const unsigned char>> {
    return std::nullopt;
  };
  // A loader with no icon is a success, and not even the icons folder is made.
  EXPECT_TRUE(place_launcher_icon(icons, none));
  EXPECT_FALSE(fs::exists(icons));

  // A folder stands where the 32 pixel file belongs; its child shows whether anything was cleared
  // to make room.
  fs::create_directories(icon_file(icons, 32) / "in the way");
  EXPECT_FALSE(place_launcher_icon(icons, load_carried_resource));
  EXPECT_TRUE(fs::is_directory(icon_file(icons, 32) / "in the way")) << "nothing of someone else's is removed";
}

}  // namespace
}  // namespace orbel
