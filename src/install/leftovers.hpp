#pragma once
// What writes cut short by a crash, a kill or a full disk leave in the
// install root, removed at the next start.

#include "core/install_root.hpp"

namespace orbel {

// Removes, in the folders the launcher writes (the root, bin, logs,
// models/dictation and runtimes), the atomic writer's temporary files whose
// writer has ended, and the downloads and unpacked runtime archives that only
// the launcher holding the root's lock ever writes. Only names of the
// launcher's own making are touched, and never a folder. Call with the lock
// held and before any install step: it reads each folder once.
void sweep_leftovers(const InstallLayout& layout);

}  // namespace orbel
