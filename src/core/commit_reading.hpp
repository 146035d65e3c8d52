#pragma once
// Which commit a checkout holds, read from its .git folder or asked of git,
// and whether a folder is an application tree at all.

#include <filesystem>
#include <optional>
#include <string>

namespace orbel {

// HEAD's commit id from the checkout's own .git folder (not a .git file),
// following one symbolic reference through a loose file or packed-refs.
// None on anything unexpected; nothing is logged.
std::optional<std::string> read_head_commit(const std::filesystem::path& checkout);

// The commit id git reports for HEAD in the checkout, or none.
std::optional<std::string> git_head_commit(const std::filesystem::path& git_exe,
                                           const std::filesystem::path& checkout);

// True when packages/desktop-tesk/host/main.tsx exists in the folder and is
// not a folder.
bool is_app_tree(const std::filesystem::path& folder);

}  // namespace orbel
