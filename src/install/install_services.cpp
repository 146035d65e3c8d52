/*
 * Fills the install's service table with the calls a real start uses. The applications folders are
 * worked out when a service is called, not when the table is built, and on_step is left empty.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "core/install_root.hpp"
#include "install/desktop_entry.hpp"
#include "install/ensure_installed.hpp"
#include "install/git_toolkit.hpp"
#include "install/runtimes.hpp"
#include "platform/process.hpp"
#include "install/shell_fs_ops.hpp"
#include "shell/shell.h"

namespace orbel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultDataDirs = "/usr/local/share:/usr/share";

std::optional<fs::path> user_applications() {
  auto data = local_app_data_dir();
  if (!data) return std::nullopt;
  return *data / "applications";
}

// The applications folders of XDG_DATA_DIRS (absolute entries only).
std::vector<std::string> system_applications() {
  std::string dirs = platform::get_env("XDG_DATA_DIRS").value_or("");
  // Unset, empty and blank values all fall back to the default folders.
  if (dirs.find_first_not_of(" \t") == std::string::npos) dirs = kDefaultDataDirs;
  std::vector<std::string> out;
  std::size_t at = 0;
  // "/a::rel:/b" gives /a/applications and /b/applications; the empty and the relative entry are
  // dropped. After a trailing colon `at` equals the size, which yields one last empty part and
  // ends the loop.
  while (at <= dirs.size()) {
    std::size_t colon = dirs.find(':', at);
    std::string part = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (!part.empty() && part.front() == '/') out.push_back((fs::path(part) / "applications").string());
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return out;
}

}  // namespace

InstallServices default_install_services() {
  InstallServices services;
  services.app_shortcut_present = [] {
    auto user = user_applications();
    // Neither 0 nor 1, so the caller takes it as a failed check.
    if (!user) return -1;
    std::vector<std::string> system = system_applications();
    std::vector<const char*> folders;
    // These pointers borrow from `system`, which must stay alive and unchanged until the call
    // below returns.
    for (const std::string& s : system) folders.push_back(s.c_str());
    shell_fs_ops ops = shell_fs_ops_for_this_process();
    return app_shortcut_present(&ops, user->c_str(), folders.data(), folders.size());
  };
  services.ensure_start_menu_shortcut = [](const fs::path& launcher, const fs::path& root) {
    auto data = local_app_data_dir();
    return data ? ensure_desktop_shortcut(*data, launcher, root) : DesktopEntryOutcome{};
  };
  services.ensure_bun = [](InstallContext& context, const fs::path& tree) { return ensure_bun(context, tree); };
  services.ensure_git_toolkit = [](InstallContext& context) { return ensure_git_toolkit(context); };
  return services;
}

}  // namespace orbel
