#pragma once
// The workspace links of a prebuilt tree, listed in its marker file
// `.pelora-prebuilt-release.json`: each made as a symbolic link to a folder
// of the same tree, or as a copy when it names a file. Every link and target
// must stay inside the tree.

#include <filesystem>

#include "base/error.hpp"
#include "core/json.hpp"

namespace orbel {

inline constexpr const char* kPrebuiltMarkerName = ".pelora-prebuilt-release.json";

// Reads the tree's marker; no marker is nothing to do.
Result<void> apply_prebuilt_links(const std::filesystem::path& tree);
// Makes the marker's links in order and stops at the first error; links made
// before it stay.
Result<void> make_workspace_junctions(const std::filesystem::path& tree, const Json& marker);

}  // namespace orbel
