#pragma once
// Files that are filled under a temporary name and only then renamed into
// place: created fresh, written, flushed to disk. Every descriptor is
// close-on-exec.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "platform/handle.hpp"

namespace orbel::platform {

namespace fs = std::filesystem;

// A new file being written at a name of the launcher's own (a download, a
// partial file). Errors carry the system error number and name the file.
class NewFile {
 public:
  NewFile() = default;

  // Removes what is at `path` first, a folder with its whole tree included
  // (links are removed, never followed), so a writer that still holds an
  // earlier file of that name (a process that died mid-way leaves its
  // children running) can never write into this one; then creates it
  // exclusively.
  Result<void> create(const fs::path& path, unsigned mode);
  Result<void> write(std::span<const std::byte> bytes);
  // Flushes the data to disk and closes the file.
  Result<void> sync_and_close();
  // The open file, for a child to write into.
  NativeHandle handle() const { return fd_.get(); }

 private:
  fs::path path_;
  OwnedHandle fd_;
};

// Copies `from` into a new file at `to` (made as NewFile::create does) and
// flushes it. The error is "{file}: {system error}" with its number, the file
// being the one that failed: `from` when reading, `to` when writing. A source
// longer than `size_limit` bytes (0: no limit) fails with EFBIG (of the
// too-large kind), naming `from`, once the copy passes it.
Result<void> copy_to_new_file(const fs::path& from, const fs::path& to, std::uint64_t size_limit = 0);

// Flushes an existing file's data to disk.
Result<void> sync_file(const fs::path& path);

// Flushes every file and folder below `dir`, and `dir` itself, not following
// links: a tree about to be renamed into place is whole on disk first.
Result<void> sync_tree(const fs::path& dir);

Result<void> set_file_mode(const fs::path& path, unsigned mode);

// True when `path` names a regular file (following links).
bool is_regular_file(const fs::path& path);

}  // namespace orbel::platform
