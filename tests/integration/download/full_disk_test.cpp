// Writes that run out of room on a real full disk: a tmpfs of a few pages,
// mounted by a copy of this program in a user and mount namespace of its own
// (no privilege needed). Each error names the file that could not be written
// and is of the disk-full kind.

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/sha256.hpp"
#include "install/pinned_download.hpp"
#include "platform/child_process.hpp"
#include "platform/file_write.hpp"
#include "support/files.hpp"
#include "support/roles.hpp"
#include "support/small_disk.hpp"
#include "support/temp_folder.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDirVariable = "ORBEL_SMALL_DISK_DIR";
constexpr std::size_t kSmallDiskBytes = 4 << 20;
constexpr std::size_t kMoreThanFits = 8 << 20;

ORBEL_TEST_ROLE(WritesOnASmallDisk) {
  const fs::path dir(std::getenv(kDirVariable));
  const fs::path disk = dir / "disk";
  fs::create_directories(disk);
  const std::string size = "size=" + std::to_string(kSmallDiskBytes);
  ASSERT_EQ(::mount("orbel-small", disk.c_str(), "tmpfs", 0, size.c_str()), 0) << "mount";
  const std::string big(kMoreThanFits, 'b');
  const fs::path source = dir / "source.bin";
  testing::write_file(source, big);

  // A copy names its destination, the file it could not write, not the
  // source it read.
  const fs::path destination = disk / "runtime.zip";
  auto fetched = fetch_pinned("file://" + source.string(), destination, sha256_hex(big));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().text, destination.string() + ".download: No space left on device");
  EXPECT_TRUE(fetched.error().is(ErrorKind::kDiskFull));

  // The partial download went with the failure: the room is free again
  // while the user looks at the message.
  EXPECT_FALSE(fs::exists(destination.string() + ".download"));
  EXPECT_FALSE(failure_writing_in(disk, "a child failed").is(ErrorKind::kDiskFull));

  // A write names the file written.
  const fs::path written = disk / "member.partial";
  platform::NewFile file;
  ASSERT_TRUE(file.create(written, 0644));
  auto wrote = file.write(std::as_bytes(std::span(big)));
  ASSERT_FALSE(wrote);
  EXPECT_NE(wrote.error().text.find(written.string() + ": No space left on device"), std::string::npos)
      << wrote.error().text;
  EXPECT_TRUE(wrote.error().is(ErrorKind::kDiskFull));

  // The disk is still full of that partial file: a step that failed without
  // a system error of its own is judged by that.
  EXPECT_TRUE(failure_writing_in(disk, "a child failed").is(ErrorKind::kDiskFull));
  remove_path(written);

  // An atomic write leaves nothing behind.
  auto atomic = write_file_atomic(disk / "state.json", big);
  ASSERT_FALSE(atomic);
  EXPECT_TRUE(atomic.error().is(ErrorKind::kDiskFull));
  EXPECT_TRUE(fs::is_empty(disk));
}

TEST(FullDisk, WritesThatRunOutOfRoomNameTheirFileAndSayTheDiskIsFull) {
  const testing::TempFolder dir("full-disk");
  if (!testing::can_mount_small_disk(dir.path())) {
    GTEST_SKIP() << "no user namespace here to mount a small tmpfs in";
  }
  auto ran = testing::run_role_in_own_mounts("WritesOnASmallDisk",
                                             {std::string(kDirVariable) + "=" + dir.path().string()});
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_EQ(exit_description(ran->status), "exit 0") << ran->out << ran->err;
}

}  // namespace
}  // namespace orbel
