#pragma once
// The launcher's private git: a portable tool kit under the install root's
// runtimes folder, installed from a zstd tar archive or, when that fails, from
// a self-extracting shell archive, both pinned by SHA-256.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "install/pinned_download.hpp"
#include "platform/child_process.hpp"
#include "install/install_context.hpp"

namespace orbel {

// The tool kit's version text; it names the folder and the archives.
inline constexpr std::string_view kToolkitVersion = "2.53.0";

// Whether `file_name` is one that earlier builds gave the kit's archive or
// self-extractor in `runtimes` while it was unpacked. No build writes those
// names any more, so one that stands there was left by a killed launcher.
bool is_former_toolkit_file_name(std::string_view file_name);

// What stands in {root}/runtimes while the kit is installed: its archive
// ("git-toolkit-{version}.tar.zst"), its self-extractor
// ("git-toolkit-{version}.sh") and the folder it is unpacked into
// (".git-{version}.partial").
std::string toolkit_archive_name();
std::string toolkit_extractor_name();
std::string toolkit_partial_name();

struct ToolkitSource {
  std::string url;
  std::string sha256;
};

// This build's own archives and their pins.
ToolkitSource built_in_toolkit_primary();
ToolkitSource built_in_toolkit_fallback();

struct ToolkitSettings {
  static constexpr std::chrono::milliseconds kPlacementPause{250};
  static constexpr int kPlacementRetries = 20;

  ToolkitSource primary = built_in_toolkit_primary();
  ToolkitSource fallback = built_in_toolkit_fallback();
  // curl, tar and the environment of every child started here.
  FetchSettings fetch = FetchSettings::limited_to(kToolkitArchiveLimit);
  std::filesystem::path shell = "/bin/sh";  // runs the kit's post-install.sh
  std::chrono::milliseconds placement_pause = kPlacementPause;
  int placement_retries = kPlacementRetries;
};

// The git to use: the installed tool kit's, or a fresh install of it. The
// error (logged) when neither archive gave a working kit: of the disk-full
// kind when a full disk kept it out, of the transfer kind when only
// downloads over the network failed, else what failed here and where (a
// source of this machine's own that is missing or unlike its pin is one).
Result<std::filesystem::path> ensure_git_toolkit(InstallContext& context, const ToolkitSettings& settings = {});

// {root}/runtimes/git-{version}/cmd/git
std::filesystem::path toolkit_git_path(const std::filesystem::path& root);

struct GitVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string text;  // what git printed, trimmed
};

// Runs `git --version`; none when it cannot run, fails, or prints something
// other than "git version {major}.{minor}...". `environment` replaces this
// process's environment as the base of the child's.
std::optional<GitVersion> git_version_text(
    const std::filesystem::path& git, const std::optional<std::vector<std::string>>& environment = std::nullopt);

// Reads the version out of what `git --version` printed.
std::optional<GitVersion> parse_git_version(std::string_view output);

// Removes GIT_EXEC_PATH, GIT_TEMPLATE_DIR, MSYSTEM and EXEPATH.
void clear_toolkit_git_env(platform::ChildSpec& spec);

// "tar could not run: {}"
std::string tar_failure_text(const Error& error);

}  // namespace orbel
