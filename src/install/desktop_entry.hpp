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

// The carried icon under `data_home`/icons, then the desktop entry under
// `data_home`/applications: 0 when the entry starts `launcher`, 1 when a
// different entry is there, -1 when either could not be made.
int ensure_desktop_shortcut(const std::filesystem::path& data_home, const std::filesystem::path& launcher,
                            const std::filesystem::path& root);

}  // namespace orbel
