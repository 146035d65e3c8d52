#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/sha256.hpp"
#include "support/temp_folder.hpp"

namespace orbel {
namespace {

class Sha256Paths : public ::testing::TestWithParam<Sha256Path> {
 protected:
  void SetUp() override {
    if (GetParam() == Sha256Path::kShaExtensions && !sha256_cpu_has_sha_extensions()) {
      GTEST_SKIP() << "this processor has no SHA extensions";
    }
    sha256_select_path(GetParam());
  }
  void TearDown() override { sha256_select_path(Sha256Path::kAuto); }
};

struct Known {
  std::string input;
  const char* digest;
};

// FIPS 180-4 examples and the long messages of its test suite.
TEST_P(Sha256Paths, KnownAnswers) {
  const Known cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // 55, 56 and 64 bytes: the padding takes one block, two blocks, one more block.
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.digest) << "input of " << c.input.size() << " bytes";
  }
}

// Both paths agree on every length around the block and padding edges, fed
// whole and in uneven pieces.
TEST_P(Sha256Paths, AgreesWithPortableAcrossLengthsAndPieces) {
  std::mt19937 rng(7);
  std::string data(300, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (std::size_t len = 0; len <= data.size(); ++len) {
    std::string_view msg(data.data(), len);
    sha256_select_path(Sha256Path::kPortable);
    std::string expected = sha256_hex(msg);
    sha256_select_path(GetParam());
    Sha256 pieces;
    for (std::size_t i = 0; i < len; i += 7) pieces.update(msg.substr(i, 7));
    ASSERT_EQ(hex_lower(pieces.finish()), expected) << "length " << len;
    ASSERT_EQ(sha256_hex(msg), expected) << "length " << len;
  }
}

// Random messages fed in random pieces, empty ones included, agree with the
// portable path fed whole.
TEST_P(Sha256Paths, AgreesWithPortableOnRandomSplits) {
  std::mt19937 rng(19);
  for (int round = 0; round < 200; ++round) {
    std::string data(rng() % 5000, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    sha256_select_path(Sha256Path::kPortable);
    const std::string expected = sha256_hex(data);
    sha256_select_path(GetParam());
    Sha256 pieces;
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t n = std::min<std::size_t>(rng() % 300, data.size() - at);
      pieces.update(std::string_view(data).substr(at, n));
      at += n;
    }
    ASSERT_EQ(hex_lower(pieces.finish()), expected) << "round " << round << ", " << data.size() << " bytes";
  }
}

// An empty span may carry a null pointer: at the start, inside a partly
// filled block and after whole blocks, it adds nothing.
TEST_P(Sha256Paths, EmptySpanWithoutStorageAddsNothing) {
  const std::string data(200, 'q');
  const std::span<const std::uint8_t> none;
  ASSERT_EQ(none.data(), nullptr);
  Sha256 hash;
  hash.update(none);
  hash.update(std::string_view(data).substr(0, 10));
  hash.update(none);
  hash.update(std::string_view(data).substr(10, 118));
  hash.update(none);
  hash.update(std::string_view(data).substr(128));
  hash.update(std::string_view());
  EXPECT_EQ(hex_lower(hash.finish()), sha256_hex(data));
}

// Large enough that reading and hashing overlap, and not a whole number of
// read pieces.
TEST_P(Sha256Paths, LargeFileSameDigestAsBytes) {
  const testing::TempFolder temp("sha-large");
  const auto dir = temp.path();
  std::string data((9u << 20) + 4321, '\0');
  std::mt19937 rng(23);
  for (char& c : data) c = static_cast<char>(rng());
  const auto path = dir / "blob";
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  const auto digest = sha256_file_hex(path);
  sha256_select_path(Sha256Path::kPortable);
  EXPECT_EQ(digest, sha256_hex(data));
}

INSTANTIATE_TEST_SUITE_P(, Sha256Paths, ::testing::Values(Sha256Path::kPortable, Sha256Path::kShaExtensions),
                         [](const auto& param_info) { return param_info.param == Sha256Path::kPortable ? "Portable" : "ShaExtensions"; });

TEST(Sha256File, SameDigestAsBytesAndNoneWhenMissing) {
  const testing::TempFolder temp("sha");
  const auto dir = temp.path();
  // Larger than one 64 KiB read piece and not a multiple of it.
  std::string data(3 * 65536 + 1234, '\0');
  std::mt19937 rng(11);
  for (char& c : data) c = static_cast<char>(rng());
  auto path = dir / "blob";
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  EXPECT_EQ(sha256_file_hex(path), sha256_hex(data));
  EXPECT_EQ(sha256_file_hex(dir / "missing"), std::nullopt);
  EXPECT_EQ(sha256_file_hex(dir), std::nullopt) << "a folder cannot be read as a file";
}

TEST(HexLower, TwoLowerCaseDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
}

}  // namespace
}  // namespace orbel
