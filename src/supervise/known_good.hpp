#pragma once
// The known-good mark: a run that stayed up for the stable period after ready
// makes its commit the known-good version.

#include <filesystem>
#include <optional>
#include <string>

#include "supervise/recovery.hpp"

namespace orbel {

struct KnownGoodInput {
  std::filesystem::path install_root;
  double stable_seconds = 0;
  std::optional<std::filesystem::path> git_exe;
  std::string commit;
  std::string tree_ref;
};

// Writes slots.json through the slots writer, moves refs/pelora/known-good in
// `app` for a run of that tree, and clears the commit from the recovery
// record. Every failure is logged; the run goes on.
void mark_known_good(const KnownGoodInput& input, RecoveryCache& recovery);

}  // namespace orbel
