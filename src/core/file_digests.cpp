/*
 * Hashes files on background threads and, when a digest is asked for, uses it only if the file's
 * stamps still agree.
 */
#include "core/file_digests.hpp"

#include "core/sha256.hpp"

namespace orbel {

namespace fs = std::filesystem;

void FileDigests::prefetch(std::span<const fs::path> files) {
  for (const fs::path& file : files) {
    // The work holds its own copy of the path, since the thread can outlive the caller's span.
    ahead_.start(file.string(), [file] {
      Hashed hashed;
      hashed.before = platform::file_stamp(file);
      hashed.digest = orbel::sha256_file_hex(file);
      hashed.after = platform::file_stamp(file);
      return hashed;
    });
  }
}

std::optional<std::string> FileDigests::sha256_file_hex(const fs::path& file) {
  // A file written or replaced while or since it was read is read again.
  if (auto hashed = ahead_.take(file.string());
      hashed && hashed->digest && hashed->before && hashed->before == hashed->after &&
      platform::file_stamp(file) == hashed->before) {
    return std::move(hashed->digest);
  }
  // Also the way for a file never prefetched or whose digest was already taken.
  return orbel::sha256_file_hex(file);
}

}  // namespace orbel
