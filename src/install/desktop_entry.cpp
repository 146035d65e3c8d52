#include "install/desktop_entry.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/utf8.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "install/shell_fs_ops.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "shell/shell.h"

namespace orbel {
namespace {

namespace fs = std::filesystem;

// The theme every desktop falls back to, where a program puts its own icon.
constexpr std::string_view kIconTheme = "hicolor";

// The file holds exactly these bytes. Its size is asked first, so that a
// large file of someone else's is never read.
bool holds(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (fs::file_size(path, ec) != bytes.size() || ec) return false;
  const auto current = read_file_bytes(path);
  return current && *current == bytes;
}

// The desktop entry's temporary files in `folder` whose writers have ended
// (plain files only: a link of that name is someone else's).
void remove_entry_temporaries_of_ended_writers(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const unsigned long writer = shortcut_temp_writer(it->path().filename().c_str());
    if (writer == 0 || writer > UINT32_MAX || platform::is_process_alive(static_cast<std::uint32_t>(writer))) continue;
    std::error_code kind_ec;
    if (it->is_symlink(kind_ec) || !it->is_regular_file(kind_ec)) continue;
    remove_path(it->path());
  }
}

// The entry starts this launcher but stays without the lines it lacked: the
// file that was to gain them (the one a link names) and why.
void log_lines_not_gained(const DesktopEntryOutcome& outcome) {
  fs::path file = outcome.entry;
  if (platform::is_symlink(file)) {
    if (auto target = platform::resolve_links(file)) file = *target;
  }
  // Only an existing file was being rewritten, so a name in the way is that
  // of its temporary file: someone else's, left alone.
  const std::string cause =
      outcome.error == EEXIST ? "the name of its temporary file is taken" : system_error_text(outcome.error);
  log_line("install: could not give the entry its icon and startup notification, so it stays as it was: " +
           lossy_utf8(file.string()) + ": " + cause);
}

}  // namespace

Result<void> place_launcher_icon(const fs::path& icons, const ResourceLoader& load) {
  const auto resource = load ? load(SHELL_ICON_RESOURCE_ID) : std::nullopt;
  if (!resource) return {};
  std::array<shell_icon_image, SHELL_ICON_MAX_IMAGES> images{};
  const int count = read_icon_images(resource->data(), static_cast<std::uint32_t>(resource->size()),
                                     images.data(), static_cast<int>(images.size()));
  for (int i = 0; i < count; ++i) {
    const shell_icon_image& image = images[static_cast<std::size_t>(i)];
    const std::string side = std::to_string(image.size);
    const fs::path path = icons / kIconTheme / (side + "x" + side) / "apps" / (SHELL_ICON_NAME ".png");
    const std::string_view png(reinterpret_cast<const char*>(image.png), image.png_size);
    if (holds(path, png)) continue;
    if (auto written = write_file_atomic(path, png); !written) return written;
  }
  return {};
}

DesktopEntryOutcome ensure_desktop_shortcut(const fs::path& data_home, const fs::path& launcher,
                                            const fs::path& root) {
  const fs::path icons = data_home / "icons";
  if (auto placed = place_launcher_icon(icons, load_carried_resource); !placed) {
    log_line("install: the launcher's icon was not placed in " + lossy_utf8(icons.string()) + ": " +
             placed.error().text);
  }
  shell_fs_ops ops = shell_fs_ops_for_this_process();
  const fs::path applications = data_home / "applications";
  DesktopEntryOutcome outcome;
  outcome.entry = applications / SHELL_ENTRY_NAME;
  outcome.result =
      ensure_start_menu_shortcut(&ops, applications.c_str(), launcher.c_str(), root.c_str(), &outcome.error);
  if (outcome.result == 0 && outcome.error != 0) log_lines_not_gained(outcome);
  return outcome;
}

void sweep_desktop_entry_leftovers(const fs::path& data_home) {
  // The icon's temporaries, in every size folder of the theme (a link is
  // never entered: the theme's folders are shared with other programs).
  std::error_code ec;
  for (fs::directory_iterator it(data_home / "icons" / kIconTheme, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
    if (fs::is_symlink(it->path() / "apps", kind_ec)) continue;
    remove_temporaries_of_ended_writers(it->path() / "apps" / (SHELL_ICON_NAME ".png"));
  }
  const fs::path applications = data_home / "applications";
  remove_entry_temporaries_of_ended_writers(applications);
  // An entry kept as a link gains its lines through a temporary beside the
  // file it names.
  const fs::path entry = applications / SHELL_ENTRY_NAME;
  if (!platform::is_symlink(entry)) return;
  const auto target = platform::resolve_links(entry);
  if (target && target->parent_path() != applications) remove_entry_temporaries_of_ended_writers(target->parent_path());
}

}  // namespace orbel
