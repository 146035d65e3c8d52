/*
 * Adapts the platform's file functions to the table of function pointers that the shell module
 * calls. Each adapter takes C strings, ignores the context pointer, and turns a Result into a
 * status number, an entry kind or a heap string. They share no state, so the table can be copied
 * freely; only its process id and clock value are fixed when it is made.
 */
#include "install/shell_fs_ops.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;

int shell_kind(platform::EntryKind kind) {
  switch (kind) {
    case platform::EntryKind::kFile: return SHELL_ENTRY_FILE;
    case platform::EntryKind::kFolder: return SHELL_ENTRY_FOLDER;
    case platform::EntryKind::kLink: return SHELL_ENTRY_LINK;
    case platform::EntryKind::kOther: break;
  }
  return SHELL_ENTRY_OTHER;
}

// Returns a malloc'd copy that belongs to the receiver. The added terminator makes it a C string,
// but text with a NUL inside reads short unless its length is passed along. Running out of memory
// ends the process, so a null from the callers below means that the file operation failed.
char* heap_text(std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) std::abort();
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// 0, or the failure's system error number (-1 without one).
int outcome(const Result<void>& done) {
  if (done) return 0;
  return done.error().code > 0 ? done.error().code : -1;
}

int list_folder(void*, const char* folder, shell_visit_fn visit, void* visit_ctx) {
  auto entries = platform::list_folder(folder);
  if (!entries) {
    const int code = entries.error().code;
    // A missing folder, or a path that runs through or ends at something that is no folder, is
    // told apart from a real failure such as denied access.
    return (code == ENOENT || code == ENOTDIR) ? SHELL_LIST_MISSING : SHELL_LIST_FAILED;
  }
  for (const platform::FolderEntry& entry : *entries) {
    // A nonzero answer from the visitor ends the walk early, which still counts as a successful
    // listing.
    if (visit(visit_ctx, entry.name.c_str(), shell_kind(entry.kind)) != 0) break;
  }
  return SHELL_LIST_OK;
}

char* read_file(void*, const char* path, size_t* length) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return nullptr;
  *length = bytes->size();
  return heap_text(*bytes);
}

int path_kind(void*, const char* path) {
  const auto kind = platform::entry_kind(path);
  return kind ? shell_kind(*kind) : -1;
}

char* resolve_link(void*, const char* path) {
  auto target = platform::resolve_links(path);
  return target ? heap_text(target->string()) : nullptr;
}

int make_folders(void*, const char* folder) { return outcome(platform::create_directories(folder)); }

int create_new_file(void*, const char* path, const char* bytes, size_t length) {
  return outcome(platform::write_new_file_synced(path, std::string_view(bytes, length)));
}

// Syncing the destination's folder makes the new name last through a power loss. The sync's
// outcome is not reported, because the rename has already taken effect.
int rename_no_replace(void*, const char* from, const char* to) {
  if (int failed = outcome(platform::rename_noreplace(from, to)); failed != 0) return failed;
  platform::sync_directory(fs::path(to).parent_path());
  return 0;
}

int rename_over(void*, const char* from, const char* to) {
  if (int failed = outcome(platform::rename_replace(from, to)); failed != 0) return failed;
  platform::sync_directory(fs::path(to).parent_path());
  return 0;
}

int remove_file(void*, const char* path) { return outcome(platform::remove_file(path)); }

}  // namespace

shell_fs_ops shell_fs_ops_for_this_process() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // The braces zero whatever field is not set below.
  shell_fs_ops ops{};
  ops.list_folder = list_folder;
  ops.read_file = read_file;
  ops.path_kind = path_kind;
  ops.resolve_link = resolve_link;
  ops.make_folders = make_folders;
  ops.create_new_file = create_new_file;
  ops.rename_no_replace = rename_no_replace;
  ops.rename_replace = rename_over;
  ops.remove_file = remove_file;
  ops.pid = platform::current_pid();
  // Whole milliseconds, the rest cut off: 12.3456 seconds on the clock gives 12345.
  ops.ticks = static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  return ops;
}

}  // namespace orbel
