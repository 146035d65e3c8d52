#pragma once
// Lock files that a git which is gone left in the application checkout's
// .git folder would make every later git command there fail.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orbel {

// A lock older than this is stale whatever it holds.
inline constexpr std::int64_t kStaleGitLockSeconds = 1799;
// An empty lock at least this old is stale.
inline constexpr std::int64_t kStaleEmptyGitLockSeconds = 60;

// A live git process that works in the tree (or below it): its id.
using RunningGitFinder = std::function<std::optional<std::uint32_t>(const std::filesystem::path& tree)>;

struct GitLockSweep {
  // Unix seconds; none: now.
  std::optional<std::int64_t> now;
  // None: the machine's processes are looked at.
  RunningGitFinder running_git;
};

// Looks at packed-refs.lock, HEAD.lock, index.lock, config.lock and
// shallow.lock in `tree`/.git, in that order, when .git is a real folder;
// removes those that are stale and logs each removal or failure. While a git
// still works in the tree, its locks may be in use and stay.
void sweep_git_locks(const std::filesystem::path& tree, const GitLockSweep& sweep = {});

// The first live process named git (or git-*) whose working folder is `tree`
// or inside it.
std::optional<std::uint32_t> find_running_git(const std::filesystem::path& tree);

}  // namespace orbel
