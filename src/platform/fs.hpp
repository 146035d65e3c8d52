#pragma once
// File-system operations whose exact OS behaviour matters: exclusive
// creation, durable writes, renames that replace or refuse to, and link-safe
// removal. Every descriptor is close-on-exec.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/handle.hpp"

namespace orbel::platform {

namespace fs = std::filesystem;

// Creates `path` (failing with EEXIST when something is there), writes all
// bytes and flushes them to disk before closing.
Result<void> write_new_file_synced(const fs::path& path, std::string_view bytes);

// Flushes a folder's entries (after a rename into it). Best effort.
void sync_directory(const fs::path& dir);

// The bytes an ordinary writer may still put on the file system that holds
// `folder`; none when it can't be asked.
std::optional<std::uint64_t> free_space_bytes(const fs::path& folder);

Result<void> rename_replace(const fs::path& from, const fs::path& to);
// Fails with EEXIST when `to` exists. On file systems without an atomic
// no-replace rename, falls back to rename_checked_noreplace.
Result<void> rename_noreplace(const fs::path& from, const fs::path& to);
// The fallback: a check for `to`, then a plain rename.
Result<void> rename_checked_noreplace(const fs::path& from, const fs::path& to);

// What a path names, not followed if a link: equal for the same file or
// folder, different once it was replaced by another.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const fs::path& path);

// What tells a file's content from an earlier one without reading it: the
// file, its size, and the times its content and its inode last changed. The
// path is followed when it is a link, as opening it for reading would.
struct FileStamp {
  FileIdentity identity;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const fs::path& path);

// Removes a file, a link (never its target) or a whole folder tree without
// following links and without crossing into another mount. Best effort.
void remove_tree(const fs::path& path);

// Removes a file or a link (never its target); a folder is never removed.
Result<void> remove_file(const fs::path& path);

// Creates the folder and its missing parents; new folders get `mode`.
Result<void> create_directories(const fs::path& dir, unsigned mode = 0777);

bool is_symlink(const fs::path& path);
bool exists_following(const fs::path& path);

// What is at a path, the path itself never followed when it is a link.
enum class EntryKind { kFile, kFolder, kLink, kOther };
// None when nothing is there (or the path cannot be looked at).
std::optional<EntryKind> entry_kind(const fs::path& path);

struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;  // kOther also when the entry vanished meanwhile
};
// The entries of a folder, without "." and "..", links not followed. Fails
// with ENOENT or ENOTDIR when the folder (or a parent) is missing.
Result<std::vector<FolderEntry>> list_folder(const fs::path& folder);

// The path a link finally names, every link on the way followed, without
// "." or ".." parts. Fails (ENOENT, ELOOP, ...) when it names nothing.
Result<fs::path> resolve_links(const fs::path& path);

// A file opened for reading.
class FileReader {
 public:
  FileReader() = default;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  FileReader(FileReader&&) noexcept = default;
  FileReader& operator=(FileReader&&) noexcept = default;

  Result<void> open(const fs::path& path);
  // Bytes read; 0 at the end of the file.
  Result<std::size_t> read(std::span<std::byte> buffer);
  Result<std::uint64_t> size() const;
  Result<void> seek(std::uint64_t offset);

 private:
  OwnedHandle fd_;
};

Result<std::string> read_whole_file(const fs::path& path);

}  // namespace orbel::platform
