/*
 * Fills a table of C-style callbacks with this system's file operations. The callbacks ignore
 * their context pointer and turn Result values and errno into plain codes, where 0 is success for
 * those that change files. Both renames also sync the target's parent folder, so that the new name
 * is on disk before success is reported. The table carries the pid and a monotonic millisecond
 * count taken when it is built.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fs.hpp"
#include "platform/handle.hpp"
#include "platform/shell_fs.hpp"

namespace orbel::platform {
namespace {

int list_folder(void*, const char* folder, shell_visit_fn visit, void* visit_ctx) {
  OwnedHandle fd(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that isn't there, or a path that isn't a folder, is told apart from one that exists
  // but can't be read.
  if (!fd) return (errno == ENOENT || errno == ENOTDIR) ? SHELL_LIST_MISSING : SHELL_LIST_FAILED;
  // On failure the descriptor still belongs to the handle, which closes it; release() may
  // therefore come only after success.
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) return SHELL_LIST_FAILED;
  (void)fd.release();  // the stream owns it now
  int result = SHELL_LIST_OK;
  for (;;) {
    // readdir() returns null both at the end and on error, and errno alone tells them apart. It is
    // cleared on each round because the calls below may set it.
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) result = SHELL_LIST_FAILED;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st;
    int kind = SHELL_ENTRY_OTHER;
    // Links are reported as links, not as their targets. An entry that vanished or can't be
    // examined is still visited, as "other".
    if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) kind = SHELL_ENTRY_LINK;
      else if (S_ISDIR(st.st_mode)) kind = SHELL_ENTRY_FOLDER;
      else if (S_ISREG(st.st_mode)) kind = SHELL_ENTRY_FILE;
    }
    // A visitor that stops early doesn't make the listing a failure.
    if (visit(visit_ctx, entry->d_name, kind) != 0) break;
  }
  ::closedir(stream);
  return result;
}

// The caller owns the malloc'd copy. On failure the result is null and *length is left untouched.
char* read_file(void*, const char* path, size_t* length) {
  auto bytes = read_whole_file(path);
  if (!bytes) return nullptr;
  // The extra byte holds a closing NUL that *length doesn't count, so an empty file gives a valid
  // pointer and length 0.
  char* copy = static_cast<char*>(std::malloc(bytes->size() + 1));
  if (copy == nullptr) std::abort();
  std::memcpy(copy, bytes->data(), bytes->size());
  copy[bytes->size()] = '\0';
  *length = bytes->size();
  return copy;
}

int path_exists(void*, const char* path) {
  struct stat st;
  // lstat() doesn't follow links, so a dangling link counts as existing.
  return ::lstat(path, &st) == 0 ? 1 : 0;
}

// 0, or the failure's system error number (-1 without one).
int outcome(const Result<void>& done) {
  if (done) return 0;
  return done.error().code > 0 ? done.error().code : -1;
}

int make_folders(void*, const char* folder) { return outcome(create_directories(folder)); }

int create_new_file(void*, const char* path, const char* bytes, size_t length) {
  return outcome(write_new_file_synced(path, std::string_view(bytes, length)));
}

int rename_no_replace(void*, const char* from, const char* to) {
  if (int failed = outcome(rename_noreplace(from, to)); failed != 0) return failed;
  sync_directory(fs::path(to).parent_path());
  return 0;
}

int rename_over(void*, const char* from, const char* to) {
  if (int failed = outcome(rename_replace(from, to)); failed != 0) return failed;
  sync_directory(fs::path(to).parent_path());
  return 0;
}

int remove_file(void*, const char* path) { return ::unlink(path) == 0 ? 0 : errno; }

}  // namespace

shell_fs_ops shell_fs_ops_for_this_process() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  shell_fs_ops ops{};
  ops.list_folder = list_folder;
  ops.read_file = read_file;
  ops.path_exists = path_exists;
  ops.make_folders = make_folders;
  ops.create_new_file = create_new_file;
  ops.rename_no_replace = rename_no_replace;
  ops.rename_replace = rename_over;
  ops.remove_file = remove_file;
  ops.pid = static_cast<unsigned long>(::getpid());
  // For example, 12 s and 345678901 ns give 12345.
  ops.ticks = static_cast<unsigned long long>(now.tv_sec) * 1000ULL +
              static_cast<unsigned long long>(now.tv_nsec / 1000000);
  return ops;
}

}  // namespace orbel::platform
