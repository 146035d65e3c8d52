/*
 * Builds small zip archives, pulls one member out with extract_zip_member and checks the result,
 * the destination file and the ".partial" file beside it. The fixture writes two source files into
 * a temporary folder, and its zip() helper packs them with the chosen method, zip64 setting and
 * kind of damage. Successful extractions must give back the source bytes or a runnable program.
 * Refused ones must report an exact error text and leave the destination as it was, absent or with
 * its old content.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "install/zip_member.hpp"
#include "platform/child_process.hpp"
#include "support/install_peers.hpp"

namespace orbel {
namespace {

using namespace test;

class ZipMember : public ::testing::Test {
 protected:
  void SetUp() override {
    // Compressible and not: deflate must really run, and a flipped byte must
    // land in data that matters.
    std::string payload;
    // Multiplying first and then taking the remainder scatters the numbers: i = 1 gives 7919, i =
    // 2 gives 15838 - 10007 = 5831. They repeat only after 10007 lines, about 100 KB back and so
    // beyond deflate's 32 KB window. The largest product, 19999 * 7919, still fits an int.
    for (int i = 0; i < 20000; ++i) payload += "line " + std::to_string(i * 7919 % 10007) + "\n";
    write_file(dir_ / "payload", payload);
    write_file(dir_ / "tool", "#!/bin/sh\necho placed and running \"$@\"\n");
  }
  // The member names differ from the source names on purpose: "tool" on disk becomes "Tool" in the
  // archive, and "payload" sits under "bin/". NamesMatchExactly relies on both differences.
  fs::path zip(const std::string& name, const test::ZipOptions& options = {}) {
    fs::path out = dir_ / name;
    test::make_zip(out, {{"bin/payload", dir_ / "payload"}, {"Tool", dir_ / "tool"}}, options);
    return out;
  }

  // GoogleTest makes a new fixture object for each test, so tests share no files; the rounds of a
  // loop inside one test do.
  test::TempFolder dir_;
};

TEST_F(ZipMember, StoredDeflatedAndZip64MembersComeOutWhole) {
  struct Case {
    const char* name;
    test::ZipOptions options;
  } cases[] = {
      {"deflated", {"deflated", false, ""}},
      {"stored", {"stored", false, ""}},
      {"zip64", {"deflated", true, ""}},
      {"zip64-stored", {"stored", true, ""}},
  };
  for (const auto& c : cases) {
    const fs::path archive = zip(std::string(c.name) + ".zip", c.options);
    const fs::path dest = dir_ / (std::string(c.name) + ".out");
    auto result = extract_zip_member(archive, "bin/payload", dest);
    ASSERT_TRUE(result) << c.name << ": " << result.error().text;
    EXPECT_EQ(read_file(dest), read_file(dir_ / "payload")) << c.name;
    EXPECT_FALSE(fs::exists(dest.string() + ".partial")) << c.name;
  }
}

TEST_F(ZipMember, PlacedExecutableRuns) {
  const fs::path dest = dir_ / "tool-placed";
  // Extraction has to replace a file that is already there, both its content and its mode.
  write_file(dest, "an older file");
  ASSERT_TRUE(extract_zip_member(zip("a.zip"), "Tool", dest));
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  platform::ChildSpec run;
  run.argv = {dest.string(), "now"};
  auto ran = platform::run_child(run);
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_EQ(ran->out, "placed and running now\n");
}

TEST_F(ZipMember, NamesMatchExactly) {
  const fs::path archive = zip("a.zip");
  // The last name is built with its length, 6, so the NUL and the "x" stay in it; read as a C
  // string it would end early and equal the real member "Tool".
  for (const std::string& name : std::vector<std::string>{"tool", "TOOL", "payload", "bin/Payload", "bin", "bin/", "/bin/payload", "", "Tool ",
                           std::string("Tool\0x", 6)}) {
    const fs::path dest = dir_ / "out";
    auto result = extract_zip_member(archive, name, dest);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().text, "the archive has no " + name);
    EXPECT_FALSE(fs::exists(dest)) << name;
  }
}

TEST_F(ZipMember, DamagedDataIsRefusedAndTheDestinationKept) {
  struct Case {
    const char* name;
    test::ZipOptions options;
  } cases[] = {
      {"flipped deflated byte", {"deflated", false, "flip"}},
      {"flipped stored byte", {"stored", false, "flip"}},
      {"wrong crc", {"deflated", false, "crc"}},
      {"wrong crc, zip64", {"stored", true, "crc"}},
  };
  for (const auto& c : cases) {
    const fs::path archive = zip("damaged.zip", c.options);
    const fs::path dest = dir_ / "out";
    // Written anew in each round, so the check below shows that this round's refusal left it
    // alone.
    write_file(dest, "the old file");
    auto result = extract_zip_member(archive, "bin/payload", dest);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(read_file(dest), "the old file") << c.name;
    // Damaged deflated data may also inflate past the declared size, which is
    // refused before the data's end and leaves nothing.
    const std::string& text = result.error().text;
    if (text.starts_with("bin/payload in the archive is larger than its declared ")) {
      EXPECT_FALSE(fs::exists(dest.string() + ".partial")) << c.name;
      continue;
    }
    // A flipped deflated byte can break the stream itself or decode to wrong bytes that only the
    // checksum catches, so either text is accepted.
    EXPECT_TRUE(text == "CRC error" || text == "Compressed data invalid") << c.name << ": " << text;
    EXPECT_TRUE(fs::exists(dest.string() + ".partial")) << "the partial file stays: " << c.name;
  }
}

TEST_F(ZipMember, DataPastTheDeclaredSizeIsRefusedWithNothingLeft) {
  // A megabyte behind a declared size of 10 bytes: refused when the eleventh
  // byte arrives, long before the data's end could report a CRC error.
  write_file(dir_ / "big", std::string(1 << 20, 'x'));
  for (const char* method : {"deflated", "stored"}) {
    const fs::path archive = dir_ / (std::string(method) + "-oversized.zip");
    // Calls make_zip directly because zip() packs only the fixture's two files; "big" takes the
    // name bin/payload here.
    test::make_zip(archive, {{"bin/payload", dir_ / "big"}}, {method, false, "size"});
    const fs::path dest = dir_ / "out";
    write_file(dest, "the old file");
    auto result = extract_zip_member(archive, "bin/payload", dest);
    ASSERT_FALSE(result) << method;
    EXPECT_EQ(result.error().text, "bin/payload in the archive is larger than its declared 10 bytes") << method;
    EXPECT_EQ(read_file(dest), "the old file") << method;
    // Unlike a CRC error, which leaves the partial file in place, running past the declared size
    // must remove it.
    EXPECT_FALSE(fs::exists(dest.string() + ".partial")) << method;
  }
}

TEST_F(ZipMember, EncryptedMemberAndNonArchivesAreRefused) {
  auto encrypted = extract_zip_member(zip("enc.zip", {"deflated", false, "encrypt"}), "bin/payload", dir_ / "out");
  ASSERT_FALSE(encrypted);
  // An encrypted member is reported as if it were absent, not with an error of its own.
  EXPECT_EQ(encrypted.error().text, "the archive has no bin/payload");

  write_file(dir_ / "empty.zip", "");
  write_file(dir_ / "text.zip", std::string(5000, 'x'));
  for (const char* name : {"empty.zip", "text.zip"}) {
    auto result = extract_zip_member(dir_ / name, "bin/payload", dir_ / "out");
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().text, "Not a zip archive") << name;
  }
  auto missing = extract_zip_member(dir_ / "absent.zip", "bin/payload", dir_ / "out");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");
  // All four attempts above aim at this one path, so a single check at the end covers them.
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

}  // namespace
}  // namespace orbel
