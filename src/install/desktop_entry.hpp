#pragma once
// The launcher where the desktop lists programs: its icon in the user's icon
// theme and its desktop entry, both under the user's data folder.

#include <filesystem>

#include "base/error.hpp"
#include "install/install_payload.hpp"

namespace orbel {

// Every image of the carried icon at
// `icons`/hicolor/{n}x{n}/apps/{SHELL_ICON_NAME}.png. A file that already
// holds an image's bytes is left alone; any other is replaced whole. Nothing
// to place when `load` finds no icon.
Result<void> place_launcher_icon(const std::filesystem::path& icons, const ResourceLoader& load);

// How the launcher's desktop entry turned out.
struct DesktopEntryOutcome {
  // 0: the entry starts the launcher; 1: a different entry is there; else:
  // it could not be made.
  int result = -1;
  std::filesystem::path entry;  // the entry's file
  // The system error of the write that failed, 0 when none did (EEXIST: the
  // name of its temporary file was taken); with 0 as the result, the entry
  // stayed as it was, without those lines.
  int error = 0;
};

// The carried icon under `data_home`/icons, then the desktop entry under
// `data_home`/applications. The icon is only the entry's look: when it
// cannot be placed that is logged and the entry is still made. An entry of
// this launcher that could not gain the lines it lacked is logged too.
DesktopEntryOutcome ensure_desktop_shortcut(const std::filesystem::path& data_home,
                                            const std::filesystem::path& launcher, const std::filesystem::path& root);

// Removes under `data_home` what icon and entry writes of launchers that
// have ended left under their temporary names.
void sweep_desktop_entry_leftovers(const std::filesystem::path& data_home);

}  // namespace orbel
