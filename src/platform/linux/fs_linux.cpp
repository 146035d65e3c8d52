/*
 * Wraps Linux file calls for writing, renaming, inspecting, listing, removing and reading.
 * Operations that return a Result carry the errno value with a short description, while the
 * queries answer nullopt or false on failure, and sync_directory and remove_tree report nothing.
 * Calls built on lstat look at a link itself, whereas those on stat follow it, so the choice
 * between them matters to callers.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/eintr.hpp"
#include "platform/fs.hpp"
#include "platform/linux/descriptor_io.hpp"

namespace orbel::platform {
namespace {

Result<void> errno_result(std::string_view what, const fs::path& path) {
  // Saved first, because building the message allocates and may change errno.
  int err = errno;
  return std::unexpected(system_error(std::string(what) + " " + path.string(), err));
}

// Removes the entries of the open folder `dir`, never following links and
// never entering a folder on another device.
void remove_children(int dir, dev_t device) {
  // The stream takes over the descriptor it is given and closes it, so it gets a duplicate; `dir`
  // stays the caller's and serves the *at calls below.
  OwnedHandle copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!copy) return;
  DIR* stream = ::fdopendir(copy.get());
  if (!stream) return;
  (void)copy.release();  // the stream owns it now
  while (dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != device) continue;  // a mount point: leave what is behind it
      OwnedHandle child(::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // The child must be emptied before its own removal, which fails on a folder that still has
      // content. Failures are passed over and the loop goes on with the next entry.
      if (child) remove_children(child.get(), device);
      ::unlinkat(dir, entry->d_name, AT_REMOVEDIR);
    } else {
      ::unlinkat(dir, entry->d_name, 0);
    }
  }
  ::closedir(stream);
}

}  // namespace

// O_EXCL makes an existing path an error instead of overwriting it. Once the file is created, a
// later failure leaves it in place for the caller to deal with.
Result<void> write_new_file_synced(const fs::path& path, std::string_view bytes) {
  OwnedHandle fd(retry_on_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); }));
  if (!fd) return errno_result("create", path);
  if (int err = write_fully(fd.get(), bytes.data(), bytes.size())) {
    // write_fully returns the error number, while errno_result reads errno.
    errno = err;
    return errno_result("write", path);
  }
  if (::fsync(fd.get()) != 0) return errno_result("flush", path);
  // The handle gives the descriptor up before close, so its destructor cannot close the same
  // number again.
  if (::close(fd.release()) != 0) return errno_result("close", path);
  return {};
}

// Flushes the folder's entries, such as a new or renamed file's name, which fsync of the file
// alone need not cover. It is best effort, and an empty path means the current folder.
void sync_directory(const fs::path& dir) {
  OwnedHandle fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

std::optional<std::uint64_t> free_space_bytes(const fs::path& folder) {
  struct statvfs st {};
  if (retry_on_eintr([&] { return ::statvfs(folder.c_str(), &st); }) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4,096,000. Widening first keeps the product in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

Result<void> rename_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_result("rename to", to);
  return {};
}

Result<void> rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int error = errno;
  // NFS, 9p and many FUSE file systems refuse every rename flag. There the
  // target is checked first: a plain rename still never replaces a folder
  // with content, and the window between check and rename is all that is lost.
  if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) return rename_checked_noreplace(from, to);
  errno = error;
  return errno_result("rename to", to);
}

Result<void> rename_checked_noreplace(const fs::path& from, const fs::path& to) {
  struct stat st;
  // With lstat, even a dangling link counts as an existing target. When lstat fails, the rename
  // goes ahead and reports any error of its own.
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return errno_result("rename to", to);
  }
  return rename_replace(from, to);
}

// Device and inode together identify a file. A link yields its own identity, not its target's,
// unlike file_stamp below.
std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds are widened before multiplying: 2 s and 5 ns become 2,000,000,005.
  auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                   static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

// Removes a file, a link itself or a folder with its content. Nothing is reported: a mount point
// inside is left alone, which also keeps the folders above it, so a caller that needs the path
// gone must check.
void remove_tree(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    OwnedHandle dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir) remove_children(dir.get(), st.st_dev);
    dir.reset();
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return errno_result("remove", path);
  return {};
}

// Works from the deepest folder up, then creates on the way back. For a/b/c with only a present,
// the calls descend to a, which returns at once, then a/b is made and then a/b/c. The mode applies
// to each folder created, less the umask.
Result<void> create_directories(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    errno = ENOTDIR;
    return errno_result("create folder", dir);
  }
  fs::path parent = dir.parent_path();
  // The parent of "/" is "/" itself, so without the comparison the recursion would not end there.
  if (!parent.empty() && parent != dir) {
    if (auto made = create_directories(parent, mode); !made) return made;
  }
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return errno_result("create folder", dir);
  return {};
}

bool is_symlink(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// False for a dangling link, for which is_symlink is true.
bool exists_following(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// Links are recognised only if the mode came from a call that does not follow them, as both
// callers ensure.
EntryKind kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return EntryKind::kLink;
  if (S_ISDIR(mode)) return EntryKind::kFolder;
  if (S_ISREG(mode)) return EntryKind::kFile;
  return EntryKind::kOther;
}

}  // namespace

std::optional<EntryKind> entry_kind(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return kind_of(st.st_mode);
}

Result<std::vector<FolderEntry>> list_folder(const fs::path& folder) {
  OwnedHandle fd(retry_on_eintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd) return std::unexpected(system_error("open " + folder.string(), errno));
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) return std::unexpected(system_error("list " + folder.string(), errno));
  (void)fd.release();  // the stream owns it now
  std::vector<FolderEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    const bool looked = ::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    // An entry that cannot be examined, perhaps because it has just vanished, is still listed, as
    // kOther.
    entries.push_back({std::string(name), looked ? kind_of(st.st_mode) : EntryKind::kOther});
  }
  // Kept before closedir can overwrite it.
  const int read_error = errno;
  ::closedir(stream);
  if (read_error != 0) return std::unexpected(system_error("list " + folder.string(), read_error));
  return entries;
}

// The whole path must exist, since realpath fails otherwise. It allocates the result with malloc,
// hence the free.
Result<fs::path> resolve_links(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(system_error("resolve " + path.string(), errno));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

Result<void> FileReader::open(const fs::path& path) {
  // Reopening a reader closes the file it held before, even if the new open fails.
  fd_.reset(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd_) return errno_result("open", path);
  return {};
}

// May return fewer bytes than the buffer holds; 0 means the end of the file, or an empty buffer.
Result<std::size_t> FileReader::read(std::span<std::byte> buffer) {
  const ssize_t n = retry_on_eintr([&] { return ::read(fd_.get(), buffer.data(), buffer.size()); });
  if (n < 0) return std::unexpected(system_error("read", errno));
  return static_cast<std::size_t>(n);
}

Result<std::uint64_t> FileReader::size() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) {
    int err = errno;
    return std::unexpected(system_error("stat", err));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> FileReader::seek(std::uint64_t offset) {
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    int err = errno;
    return std::unexpected(system_error("seek", err));
  }
  return {};
}

Result<std::string> read_whole_file(const fs::path& path) {
  FileReader file;
  if (auto opened = file.open(path); !opened) return std::unexpected(opened.error());
  std::string bytes;
  // The size only saves reallocations. The loop reads until 0 bytes come back, so a file that
  // grows, or a /proc file that reports size 0, is still read to its end.
  if (auto size = file.size(); size && *size > 0) bytes.reserve(*size);
  char buffer[65536];
  for (;;) {
    auto got = file.read(std::as_writable_bytes(std::span(buffer)));
    // The reader does not know its path, so the error is rebuilt here with the path and the same
    // code.
    if (!got) return std::unexpected(system_error("read " + path.string(), got.error().code));
    if (*got == 0) break;
    bytes.append(buffer, *got);
  }
  return bytes;
}

}  // namespace orbel::platform
