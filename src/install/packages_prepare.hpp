#pragma once
// The packages of an application tree: whether they must be installed again
// (the tree's bun.lock against the one recorded in launcher-state.json, or a
// packages-owed record the application left in the git folder), the install
// itself with bun, and the record of what was installed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/json.hpp"
#include "install/install_context.hpp"

namespace orbel {

inline constexpr std::string_view kPackagesOwedName = "pelora-deps-repair.json";
inline constexpr double kPackagesInstallLimitSeconds = 1800;

struct LauncherStateFile {
  std::filesystem::path path;
  Json object;  // always an object
};

// launcher-state.json of the root; a missing, unreadable or unparsable file,
// or one that is not an object, gives an empty object.
LauncherStateFile load_launcher_state(const std::filesystem::path& root);
// The file's form: two-space indent, keys in ascending byte order, no final
// newline.
std::string launcher_state_text(const Json& object);
// Sets bunLockHash (or removes it without a hash), keeping every other key.
void save_bun_lock_hash(const std::filesystem::path& root, const std::optional<std::string>& hash);
void clear_bun_lock_hash(const std::filesystem::path& root);
// Records the hash of the tree's bun.lock when it can be read.
void rehash_bun_lock(const std::filesystem::path& root, const std::filesystem::path& tree);

// Standard output of the context's git with two arguments in `folder`, trimmed;
// none when git is unknown, cannot run, fails or prints nothing. An answer
// asked ahead of that git with the same folder and arguments is taken instead.
std::optional<std::string> git_output(InstallContext& context, const std::filesystem::path& folder,
                                      std::string_view first, std::string_view second);
// Runs what git_output would run for `git` on a thread of its own, for the
// next git_output that asks the same.
void ask_git_ahead(InstallContext& context, const std::filesystem::path& git, const std::filesystem::path& folder,
                   std::string_view first, std::string_view second);

// "bun install --frozen-lockfile" in the folder, output captured, no limit.
Result<void> bun_install(const std::filesystem::path& bun, const std::filesystem::path& folder);

struct PrepareTimings {
  double limit_seconds = kPackagesInstallLimitSeconds;
};

// Installs the tree's packages when they are due; ok when the tree may start.
Result<void> prepare_packages(InstallContext& context, const std::filesystem::path& tree,
                              const std::filesystem::path& bun, const PrepareTimings& timings = {});

}  // namespace orbel
