/*
 * Walks a fixed list of install folders and removes the files whose names mark them as unfinished
 * work. One name test serves all of them, and the folder's kind widens what it accepts. The
 * process id is read once and handed down, so that this launcher's own temporaries are kept.
 */
#include "install/leftovers.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/files.hpp"
#include "core/slots_lock.hpp"
#include "install/desktop_entry.hpp"
#include "install/git_toolkit.hpp"
#include "install/pinned_download.hpp"
#include "install/runtimes.hpp"
#include "platform/process.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;

enum class Folder : std::uint8_t {
  kPlain,     // only the atomic writer's files
  kDownloads, // also downloads
  kRuntimes,  // also downloads and runtime archives
};

bool left_behind(std::string_view name, Folder folder, std::uint32_t self) {
  if (const std::optional<std::uint32_t> writer = atomic_write_temp_owner(name)) {
    // The process id settles such a name alone: if another process now has the id, the file stays
    // until a later sweep.
    return *writer != self && !platform::is_process_alive(*writer);
  }
  // The size test spares a file named exactly like the suffix, with nothing before it.
  if (folder != Folder::kPlain && name.size() > kDownloadSuffix.size() && name.ends_with(kDownloadSuffix)) return true;
  return folder == Folder::kRuntimes && (is_runtime_archive_name(name) || is_former_toolkit_file_name(name));
}

void sweep_folder(const fs::path& dir, Folder folder, std::uint32_t self) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!left_behind(it->path().filename().native(), folder, self)) continue;
    std::error_code kind_ec;
    // An entry whose kind can't be read is kept, like a folder.
    if (it->is_directory(kind_ec) || kind_ec) continue;
    remove_path(it->path());
  }
}

}  // namespace

void sweep_leftovers(const InstallLayout& layout, const std::optional<fs::path>& data_home) {
  const std::uint32_t self = platform::current_pid();
  sweep_folder(layout.root, Folder::kPlain, self);
  remove_temporaries_of_ended_writers(slots_lock_folder(layout.root));
  sweep_folder(layout.bin_dir(), Folder::kDownloads, self);
  sweep_folder(layout.logs_dir(), Folder::kPlain, self);
  sweep_folder(layout.dictation_models_dir(), Folder::kPlain, self);
  sweep_folder(layout.runtimes_dir(), Folder::kRuntimes, self);
  if (data_home) sweep_desktop_entry_leftovers(*data_home);
}

}  // namespace orbel
