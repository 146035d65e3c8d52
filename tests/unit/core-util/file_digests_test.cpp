#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/file_digests.hpp"
#include "core/sha256.hpp"
#include "support/temp_folder.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Whatever happens to a file after its digest was asked for ahead, the digest
// handed out is that of what the file holds when it is asked for, and each
// one taken ahead is handed out once.
TEST(FileDigests, ADigestTakenAheadIsTheFileAsItIsWhenAskedFor) {
  testing::TempFolder dir;
  const fs::path file = dir / "runtime";
  // Large enough that the hashing thread reads it in several pieces.
  const std::string original(3u << 20, 'a');
  struct Case {
    const char* what;
    std::function<void()> then;
    bool prefetched = true;
  } cases[] = {
      {"left alone", [] {}},
      {"rewritten, shorter", [&] { write(file, "#!/bin/sh\nexit 0\n"); }},
      {"rewritten, longer", [&] { write(file, original + "b"); }},
      {"replaced by another file of its size",
       [&] {
         write(dir / "other", std::string(original.size(), 'b'));
         fs::rename(dir / "other", file);
       }},
      {"removed", [&] { fs::remove(file); }},
      {"never asked for ahead", [&] { write(file, "new"); }, false},
  };
  for (const Case& c : cases) {
    write(file, original);
    FileDigests digests;
    if (c.prefetched) {
      const fs::path files[] = {file, file};
      digests.prefetch(files);
      EXPECT_EQ(digests.pending(), 1u) << c.what;
    }
    c.then();
    EXPECT_EQ(digests.sha256_file_hex(file), sha256_file_hex(file)) << c.what;
    EXPECT_EQ(digests.pending(), 0u) << c.what;
  }
}

}  // namespace
}  // namespace orbel
