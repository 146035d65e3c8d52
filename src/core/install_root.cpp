/*
 * Readies the process to run from its own per-user folder. prepare_install_root checks the
 * arguments, derives the root from the data or home folder, claims it if absent and verifies it in
 * either case. Only then does it change process state: the working folder first, the environment
 * last, so a refused start leaves the variables as they were. The scrub has to run before the
 * fixed variables are set, because their names carry prefixes it removes.
 */
#include "core/install_root.hpp"

#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "core/files.hpp"
#include "core/options.hpp"
#include "core/text.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/user_folders.hpp"

namespace orbel {
namespace {

constexpr std::string_view kArgumentsRefused = "Open Orbel directly without command-line options.";
constexpr std::string_view kNoSeparateFolder = "Orbel needs a separate local folder.";

constexpr std::array<std::string_view, 5> kScrubbedPrefixes = {"PELORA_", "VITE_PELORA_", "ORBEL_",
                                                               "GIT_", "BUN_"};

// Matches whole arguments only, so "--start=1" is refused.
bool is_gate_argument(std::string_view arg) {
  return arg == "--show" || arg == "--recovery" || arg == "--start";
}

void scrub_environment() {
  // Names first, then removal: removing while walking would skip entries.
  std::vector<std::string> doomed;
  for (const std::string& entry : platform::environment_entries()) {
    // An entry without "=" counts as a name in full; one that begins with "=" has an empty name
    // and is left alone.
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (!name.empty() && is_scrubbed_variable(name)) doomed.emplace_back(name);
  }
  for (const std::string& name : doomed) platform::unset_env(name);
}

// The folder values are absolute, since a relative root was refused earlier, so they mean the same
// from whatever working folder a child has.
void set_fixed_variables(const InstallLayout& layout) {
  const std::pair<const char*, std::string> fixed[] = {
      {"PELORA_LAST_FRAME", "0"},
      {"PELORA_TESK_URL_SCHEMES", ","},
      {"PELORA_TESK_WINDOW", "{\"title\":\"Orbel\"}"},
      {"PELORA_EDITION_ID", "orbel"},
      {"PELORA_SKIP_DESKTOP_POSTINSTALL", "1"},
      {"PELORA_SKIP_BROWSER_HYDRATE", "1"},
      {"PELORA_SKIP_OFFICE_HYDRATE", "1"},
      {"PELORA_CLAUDE_CLI_UPDATES", "off"},
      {"PELORA_ANTIGRAVITY_CLI_UPDATES", "off"},
      {"PELORA_IN_APP_BROWSER_INIT_PORT", "47381"},
      {"PELORA_ANONYMOUS_COUNTS_ENDPOINT", launcher_config().default_backend_url},
      {"PELORA_TESK_USER_DATA_DIR", layout.user_data_dir().string()},
      {"PELORA_OWNED_PROCESS_DIR", layout.owned_dir().string()},
      {"PELORA_RUNTIME_IPC_DIR", layout.run_dir().string()},
      {"BUN_INSTALL_CACHE_DIR", (layout.cache_dir() / "bun").string()},
  };
  for (const auto& [name, value] : fixed) platform::set_env(name, value);
}

// Another install of the application family on this account shares the
// default browser bridge; ours then keeps its own.
bool other_install_present() {
  // The data folder and the home are looked at separately, because XDG_DATA_HOME can point outside
  // the home.
  if (auto local = local_app_data_dir()) {
    if (path_exists(*local / "Pelora") || path_exists(join_slash_path(*local, "Programs/Pelora"))) {
      return true;
    }
  }
  auto home = home_dir();
  return home && has_home_pelora_dir(*home);
}

Error folder_not_created(int code) {
  return Error("Couldn't create the Orbel folder: " + system_error_text(code), code);
}

// Makes the root with its marker in one step that a crash cannot split: the
// folder is filled under a temporary name beside it and renamed into place,
// so the root either does not exist or holds its marker. Losing the rename
// to another first start is fine: its root is as good as ours.
Result<void> claim_new_root(const fs::path& root) {
  std::error_code ec;
  // Creates the parents only; the root itself must first appear through the rename below.
  fs::create_directories(root.parent_path(), ec);
  if (ec) return std::unexpected(folder_not_created(ec.value()));

  // For a root named "Orbel" this is a name like ".Orbel.tmp-4242-1700000000000" in the same
  // parent. The process id in it lets a later start recognise a leftover claim.
  const fs::path claim = temp_path_beside(root);
  if (auto made = platform::create_private_dir(claim); !made) {
    return std::unexpected(folder_not_created(made.error().code));
  }
  // A layout over the claim puts the marker where the root's own layout will look for it after the
  // rename.
  const fs::path marker = InstallLayout{claim}.install_marker();
  if (auto written = platform::write_new_file_synced(marker, kInstallMarkerText); !written) {
    platform::remove_tree(claim);
    return std::unexpected(written.error());
  }
  // Syncs the marker's entry before the rename, so that the root's name does not reach the disk
  // ahead of its content.
  platform::sync_directory(claim);
  // A plain rename could replace an empty folder already at the root; this one fails instead.
  auto moved = rename_no_replace(claim, root);
  if (!moved) {
    platform::remove_tree(claim);
    // Success here means only that a root exists. The caller still checks its owner and marker, as
    // for one found in place.
    if (moved.error().is(ErrorKind::kExists)) return {};
    return std::unexpected(folder_not_created(moved.error().code));
  }
  platform::sync_directory(root.parent_path());
  return {};
}

}  // namespace

fs::path join_slash_path(const fs::path& base, std::string_view relative) {
  fs::path joined = base;
  while (!relative.empty()) {
    std::size_t slash = relative.find('/');
    std::string_view piece = relative.substr(0, slash);
    // Skipping empty pieces makes "a//b" the same as "a/b", and "/a" lands below base.
    if (!piece.empty()) joined /= fs::path(std::string(piece));
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return joined;
}

std::optional<std::string> env_var_nonempty(const std::string& name) {
  auto value = platform::get_env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  std::string_view trimmed = trim_whitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<fs::path> home_dir() {
  if (auto home = env_var_nonempty("HOME")) return fs::path(*home);
  return platform::account_home_dir();
}

std::optional<fs::path> local_app_data_dir() {
  if (auto data = env_var_nonempty("XDG_DATA_HOME"); data && fs::path(*data).is_absolute()) {
    return fs::path(*data);
  }
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> launcher_root_dir() {
  if (auto local = local_app_data_dir()) return *local / "Orbel";
  return std::nullopt;
}

bool is_reparse_point(const fs::path& path) { return is_link(path); }

// Looks at the entry itself, so even a dangling .pelora link counts as present; a lookup that
// fails counts as absent.
bool has_home_pelora_dir(const fs::path& home) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(home / ".pelora", ec));
}

// The underscore is part of each prefix: "git_dir" matches through "GIT_", while "GITHUB_TOKEN"
// does not. NODE_OPTIONS must match as a whole name.
bool is_scrubbed_variable(std::string_view name) {
  std::string upper = ascii_upper(name);
  if (upper == "NODE_OPTIONS") return true;
  for (std::string_view prefix : kScrubbedPrefixes) {
    if (upper.starts_with(prefix)) return true;
  }
  return false;
}

Result<void> prepare_install_root(std::span<const std::string> args) {
  // Starts at 1 to pass over the program's own name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!is_gate_argument(args[i])) return fail(std::string(kArgumentsRefused));
  }

  auto found = launcher_root_dir();
  // The link check comes before path_exists, which follows links: a dangling link would look like
  // a missing root, and a link to a folder like the root itself.
  if (!found || !found->is_absolute() || is_reparse_point(*found)) {
    return fail(std::string(kNoSeparateFolder));
  }
  const fs::path root = *found;
  const InstallLayout layout{root};

  if (!path_exists(root)) {
    if (auto claimed = claim_new_root(root); !claimed) return claimed;
  }
  // Someone else's folder at our place could be swapped or read under us.
  if (!platform::owned_by_current_user(root)) return fail(std::string(kNoSeparateFolder));

  // Runs for a freshly claimed root too, which covers one that another start put there first. The
  // bytes must match exactly, so even an added newline refuses the folder.
  auto marker = read_file_bytes(layout.install_marker());
  if (!marker || *marker != kInstallMarkerText) {
    return fail(ErrorKind::kExists, root.string() +
                " already exists. Orbel won't replace another installation. Move that folder aside first.");
  }

  // The list names "models" before "models/dictation", so a parent is known not to be a link
  // before a path through it is checked.
  for (std::string_view name : kFixedFolders) {
    if (is_reparse_point(join_slash_path(root, name))) {
      return fail("Orbel needs its own " + std::string(name) + " folder.");
    }
  }

  // A claim whose launcher was killed before its rename left its folder
  // beside the root.
  remove_temporaries_of_ended_writers(root);

  std::error_code ec;
  // From here on relative paths resolve inside the root. This is the last step that can refuse the
  // start.
  fs::current_path(root, ec);
  if (ec) return fail(system_error_text(ec.value()), ec.value());

  scrub_environment();
  set_fixed_variables(layout);
  // These names begin with PELORA_, so they too have to be set after the scrub.
  if (other_install_present()) {
    platform::set_env("PELORA_BROWSER_BRIDGE", "isolated");
    platform::set_env("PELORA_BROWSER_SOCKET_DIR", layout.browser_socket_dir().string());
  }
  return {};
}

}  // namespace orbel
