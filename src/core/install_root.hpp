#pragma once
// The install root: where it is, the start-up gate that claims it, and the
// fixed names inside it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orbel {

namespace fs = std::filesystem;

inline constexpr std::string_view kInstallMarkerName = "orbel-install.txt";
inline constexpr std::string_view kInstallMarkerText = "Orbel private Windows desktop 1";

// The root's own folders that must never be links, in the order they are checked.
inline constexpr std::string_view kFixedFolders[] = {
    "bin", "app", "app.partial", "logs", "models", "models/dictation", "runtimes",
    "cache", "run", "pelora-home", "user-data", "owned", "b"};

struct InstallLayout {
  fs::path root;
  std::uint8_t private_data = 1;

  fs::path install_marker() const { return root / kInstallMarkerName; }
  fs::path launcher_lock() const { return root / "launcher.lock"; }
  fs::path slots_json() const { return root / "slots.json"; }
  fs::path slots_lock_dir() const { return root / "slots.json.lock"; }
  fs::path launcher_state_json() const { return root / "launcher-state.json"; }
  fs::path launcher_trial_json() const { return root / "launcher-trial.json"; }
  fs::path supervisor_recovery_json() const { return root / "supervisor-recovery.json"; }
  fs::path setup_counts_lock() const { return root / "setup-counts.lock"; }
  fs::path setup_counts_jsonl() const { return root / "setup-counts.jsonl"; }
  // `step` is "install", "hydrate" or "start".
  fs::path setup_step_json(std::string_view step) const {
    return root / ("setup-" + std::string(step) + ".json");
  }
  fs::path start_ready() const { return root / "start-ready"; }
  fs::path launcher_release_hybrid() const { return root / "launcher-release-hybrid"; }
  fs::path app_release_state() const { return root / "app-release-state"; }
  fs::path app_release_floors() const { return root / "app-release-floors"; }
  fs::path bundle() const { return root / "Orbel.bundle"; }

  fs::path app_dir() const { return root / "app"; }
  fs::path app_partial_dir() const { return root / "app.partial"; }
  fs::path bin_dir() const { return root / "bin"; }
  fs::path logs_dir() const { return root / "logs"; }
  fs::path launcher_log() const { return logs_dir() / "launcher.log"; }
  fs::path electron_log() const { return logs_dir() / "electron.log"; }
  fs::path install_log() const { return logs_dir() / "install.log"; }
  fs::path models_dir() const { return root / "models"; }
  fs::path dictation_models_dir() const { return models_dir() / "dictation"; }
  fs::path runtimes_dir() const { return root / "runtimes"; }
  fs::path cache_dir() const { return root / "cache"; }
  fs::path run_dir() const { return root / "run"; }
  fs::path pelora_home_dir() const { return root / "pelora-home"; }
  fs::path user_data_dir() const { return root / "user-data"; }
  fs::path owned_dir() const { return root / "owned"; }
  fs::path browser_socket_dir() const { return root / "b"; }
};

// Joins a "/"-separated relative text onto `base`, one component per piece.
fs::path join_slash_path(const fs::path& base, std::string_view relative);

// `args` is the whole command line, the program first.
// Claims the root for this start: refuses command-line use and any root or
// fixed folder that is not the launcher's own, creates the root with its
// marker on a first start, makes it the working folder and replaces the
// inherited launcher and tool variables with the edition's own. The error's
// text is meant for the user.
Result<void> prepare_install_root(std::span<const std::string> args);

// The variable's value trimmed of whitespace; none when unset, blank or not
// valid UTF-8.
std::optional<std::string> env_var_nonempty(const std::string& name);

// HOME, else the account's home folder.
std::optional<fs::path> home_dir();

// XDG_DATA_HOME when it is an absolute path, else the home's .local/share.
std::optional<fs::path> local_app_data_dir();

// local_app_data_dir joined with "Orbel"; none when no home can be found.
std::optional<fs::path> launcher_root_dir();

// The entry itself (not following a link) is a link.
bool is_reparse_point(const fs::path& path);

bool has_home_pelora_dir(const fs::path& home);

// True when a variable named `name` is one the start-up gate removes: an
// upper-cased name that begins with one of the launcher's or its tools'
// prefixes, or NODE_OPTIONS.
bool is_scrubbed_variable(std::string_view name);

}  // namespace orbel
