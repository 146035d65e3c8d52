#pragma once
// What writes cut short by a crash, a kill or a full disk leave in the
// install root and the user's data folder, removed at the next start.

#include <filesystem>
#include <optional>

#include "core/install_root.hpp"

namespace orbel {

// Removes, in the folders the launcher writes (the root, bin, logs,
// models/dictation and runtimes), the atomic writer's temporary files whose
// writer has ended, and the downloads and unpacked runtime archives that only
// the launcher holding the root's lock ever writes; in the root also the
// slots lock folders that writers which have ended left under their
// temporary names; and under `data_home` (the user's data folder, when
// known) what icon and desktop-entry writes of ended launchers left. Only
// names of the launcher's own making are touched, and no other folder. Call
// with the lock held and before any install step: it reads each folder once.
void sweep_leftovers(const InstallLayout& layout, const std::optional<std::filesystem::path>& data_home);

}  // namespace orbel
