#include "core/file_digests.hpp"

#include <algorithm>
#include <thread>

#include "core/sha256.hpp"
#include "platform/fs.hpp"

namespace orbel {

namespace fs = std::filesystem;

struct FileDigests::Ahead {
  fs::path file;
  // Written by the thread alone; read once it was joined.
  std::optional<platform::FileStamp> before;
  std::optional<platform::FileStamp> after;
  std::optional<std::string> digest;
  std::jthread thread;
};

FileDigests::FileDigests() = default;
FileDigests::FileDigests(FileDigests&&) noexcept = default;
FileDigests& FileDigests::operator=(FileDigests&&) noexcept = default;
FileDigests::~FileDigests() = default;

void FileDigests::prefetch(std::span<const fs::path> files) {
  for (const fs::path& file : files) {
    if (std::ranges::any_of(ahead_, [&](const auto& a) { return a->file == file; })) continue;
    auto ahead = std::make_unique<Ahead>();
    ahead->file = file;
    Ahead& a = *ahead;
    a.thread = std::jthread([&a] {
      a.before = platform::file_stamp(a.file);
      a.digest = orbel::sha256_file_hex(a.file);
      a.after = platform::file_stamp(a.file);
    });
    ahead_.push_back(std::move(ahead));
  }
}

std::optional<std::string> FileDigests::sha256_file_hex(const fs::path& file) {
  auto found = std::ranges::find_if(ahead_, [&](const auto& a) { return a->file == file; });
  if (found != ahead_.end()) {
    std::unique_ptr<Ahead> ahead = std::move(*found);
    ahead_.erase(found);
    ahead->thread.join();
    // A file written or replaced while or since it was read is read again.
    if (ahead->digest && ahead->before && ahead->before == ahead->after &&
        platform::file_stamp(file) == ahead->before) {
      return std::move(ahead->digest);
    }
  }
  return orbel::sha256_file_hex(file);
}

}  // namespace orbel
