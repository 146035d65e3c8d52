/*
 * Builds the environment list an engine process is started with. build_engine_env reads the
 * launcher's own variables, filters the inherited entries, and then lays groups of settings over
 * them; env_set replaces an entry, so a later group overrides an earlier one and the order of the
 * calls matters. Many names the filter drops are set again with values for this spawn, which keeps
 * stale ones from an outer launcher out. The release namespace is looked up in release files, the
 * launcher's own variable, the git config and a bootstrap source, in that order.
 */
#include "supervise/engine_env.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "base/utf8.hpp"
#include "core/files.hpp"
#include "core/install_root.hpp"
#include "core/log.hpp"
#include "core/quiet_mode.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

namespace orbel {
namespace {

// Never handed on to the engine, whatever their letter case.
constexpr std::array<std::string_view, 26> kRemovedNames = {
    "PELORA_AGENT_ID",
    "PELORA_DRAFTS_DIR",
    "PELORA_RUNNING_APP_DIR",
    "PELORA_LAUNCHER_KEY_FILE",
    "PELORA_LAUNCHER_ROOT",
    "ELECTRON_RUN_AS_NODE",
    "PELORA_V2_DEV_DATA_DIR",
    "PELORA_APP_DIR",
    "PELORA_RUNTIME_STATE_DIR",
    "PELORA_DEV_RESTART_REQUEST_FILE",
    "PELORA_DEV_USER_QUIT_REQUEST_FILE",
    "PELORA_ELECTRON_DEV_RUNNER_PID",
    "PELORA_ELECTRON_READY_FILE",
    "NODE_OPTIONS",
    "PELORA_LAUNCHER_RTTIME_RELAUNCHED",
    "PELORA_LAUNCHER_ENGINE",
    "PELORA_LAUNCHER_ENGINE_BIN",
    "PELORA_TESK_ROOT",
    "PELORA_TESK_BUN",
    "PELORA_TESK_SERVICES",
    "PELORA_LAUNCHER_PIPE",
    "PELORA_LAUNCHER_SOCKET",
    "PELORA_LAUNCHER_STATUS_FILE",
    "PELORA_LAUNCHER_SPAWN_GEN",
    "PELORA_PREBUILT_RELEASE",
    "PELORA_SUPERVISOR_SLOTS",
};

// Development switches: kept only for a private install with a key file.
constexpr std::array<std::string_view, 9> kDevelopmentNames = {
    "PELORA_DEV_HARNESS",
    "PELORA_DEV_HARNESS_STORAGE_KEY",
    "PELORA_V2_DEV_USER_DATA_DIR",
    "PELORA_REMOTE_DEBUG_PORT",
    "PELORA_DEV_HARNESS_SESSION_TOKEN",
    "PELORA_DRAFT_COPY",
    "PELORA_DRAFT_AI",
    "PELORA_STAND_IN_SCRIPT",
    "PELORA_LENT_AI_FILE",
};

constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
constexpr char kPathSeparator = ':';
constexpr std::string_view kPathName = "PATH";
constexpr std::size_t kMaxNamespaceBytes = 95;
constexpr std::size_t kMaxEngineBytes = 63;
constexpr std::size_t kMaxChannelBytes = 95;

std::string display(const std::filesystem::path& path) { return lossy_utf8(path.string()); }

// Takes the first entry with exactly this name. "NAME=" gives an empty text, which differs from
// the empty result for a missing name; "NAME2=x" doesn't match "NAME".
std::optional<std::string> own_value(const std::vector<std::string>& entries, std::string_view name) {
  for (const auto& e : entries) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

// Lines split at "\n", one "\r" before it dropped; a last line without "\n"
// counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", with no
  // empty line after the last "\n".
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    auto line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

// True for an empty field as well, so callers check for emptiness themselves.
bool name_chars(std::string_view field) {
  return std::all_of(field.begin(), field.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

struct ReleaseRow {
  std::string name_space;
  std::string engine;
};

// Appends to `rows`, so several files can be gathered into one list. A file that is missing, isn't
// UTF-8 or has another first line adds nothing, while a bad row is skipped on its own. The row
// "acme tesk stable 12" adds acme with engine tesk. The channel and the number must be well formed
// too, though they aren't kept.
void read_release_rows(const std::filesystem::path& file, std::string_view header, std::vector<ReleaseRow>& rows) {
  auto bytes = read_file_bytes(file);
  if (!bytes || !is_valid_utf8(*bytes)) return;
  auto lines = split_lines(*bytes);
  if (lines.size() < 2 || lines[0] != header) return;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string_view> fields;
    std::string_view line = lines[i];
    std::size_t pos = 0;
    for (;;) {
      auto sp = line.find(' ', pos);
      // Each single space separates, so two in a row make an empty field: "acme  tesk stable 12"
      // has five fields and is skipped.
      fields.push_back(line.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos));
      if (sp == std::string_view::npos) break;
      pos = sp + 1;
    }
    if (fields.size() != 4) continue;
    auto ns = fields[0], engine = fields[1], channel = fields[2], number = fields[3];
    // name_chars accepts dots, so "." and "..", which mean folders in a path, are refused by name.
    if (ns.empty() || ns.size() > kMaxNamespaceBytes || ns == "." || ns == ".." || !name_chars(ns)) continue;
    if (engine.empty() || engine.size() > kMaxEngineBytes || !name_chars(engine)) continue;
    if (channel.empty() || channel.size() > kMaxChannelBytes || !name_chars(channel)) continue;
    if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    rows.push_back(ReleaseRow{std::string(ns), std::string(engine)});
  }
}

// The first row for tesk wins, with the state file read before the floors file. Without one, the
// rows must agree: two rows naming acme give acme, while one acme and one beta give nothing, as
// neither can be preferred.
std::optional<std::string> namespace_from_release_files(const InstallLayout& layout) {
  std::vector<ReleaseRow> rows;
  read_release_rows(layout.app_release_state(), "pelora-app-release-state 1", rows);
  read_release_rows(layout.app_release_floors(), "pelora-app-release-floors 1", rows);
  for (const auto& row : rows)
    if (row.engine == "tesk") return row.name_space;
  if (rows.empty()) return std::nullopt;
  for (const auto& row : rows)
    if (row.name_space != rows.front().name_space) return std::nullopt;
  return rows.front().name_space;
}

// A missing file gives no value and a blank one gives an empty text; git_config_folder treats the
// two "commondir" cases separately.
std::optional<std::string> read_trimmed(const std::filesystem::path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) return std::nullopt;
  return std::string(trim_whitespace(*bytes));
}

// Finds the folder that holds git's "config" for a plain checkout and for a linked worktree, where
// ".git" is a file with a "gitdir:" line. A relative path in that line is taken from `app`.
std::optional<std::filesystem::path> git_config_folder(const std::filesystem::path& app) {
  std::filesystem::path dot_git = app / ".git";
  std::error_code ec;
  auto status = std::filesystem::symlink_status(dot_git, ec);
  if (!ec && std::filesystem::is_directory(status)) return dot_git;
  auto text = read_trimmed(dot_git);
  constexpr std::string_view kGitdir = "gitdir:";
  if (!text || !text->starts_with(kGitdir)) return std::nullopt;
  std::filesystem::path git_dir(std::string(trim_whitespace(std::string_view(*text).substr(kGitdir.size()))));
  if (git_dir.is_relative()) git_dir = app / git_dir;
  // A worktree's own folder names the shared one in "commondir", relative to itself. With "gitdir:
  // /src/main/.git/worktrees/app" and a commondir of "../..", the result leads to /src/main/.git,
  // where the config lies.
  if (auto common = read_trimmed(git_dir / "commondir")) {
    if (common->empty()) return git_dir;
    std::filesystem::path folder(*common);
    return folder.is_relative() ? git_dir / folder : folder;
  }
  return git_dir;
}

// Strips the brackets and joins the words with single spaces, so a header with extra blanks
// between "remote" and the quoted name still equals the text it is compared with. Letter case is
// kept.
std::string normalise_section(std::string_view line) {
  while (!line.empty() && line.front() == '[') line.remove_prefix(1);
  while (!line.empty() && line.back() == ']') line.remove_suffix(1);
  std::string joined;
  std::size_t pos = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (pos < line.size()) {
    while (pos < line.size() && space(line[pos])) ++pos;
    std::size_t start = pos;
    while (pos < line.size() && !space(line[pos])) ++pos;
    if (pos > start) {
      if (!joined.empty()) joined += ' ';
      joined.append(line.substr(start, pos - start));
    }
  }
  return joined;
}

// Returns the first url that isn't empty in the upstream remote's section. Each header line
// switches in_section on or off, so a url of another remote is never taken, and a section that
// appears twice is read both times. An empty url doesn't end the search.
std::optional<std::string> upstream_remote_url(const std::filesystem::path& app) {
  auto folder = git_config_folder(app);
  if (!folder) return std::nullopt;
  auto config = read_file_bytes(*folder / "config");
  if (!config) return std::nullopt;
  bool in_section = false;
  for (auto raw : split_lines(*config)) {
    std::string_view line = trim_whitespace(raw);
    if (line.starts_with('[')) {
      in_section = normalise_section(line) == "remote \"pelora-upstream\"";
      continue;
    }
    if (!in_section) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!equals_ascii_nocase(trim_whitespace(line.substr(0, eq)), "url")) continue;
    std::string_view value = trim_whitespace(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

bool has_exact(const EnvList& env, std::string_view name) {
  return std::any_of(env.begin(), env.end(), [&](const EnvEntry& e) { return e.name == name; });
}

}  // namespace

// Leaves exactly one entry of this name, at the end of the list. `name` and `value` must not point
// into `env`, since the removal happens before they are copied.
void env_set(EnvList& env, std::string_view name, std::string_view value) {
  env_remove(env, name);
  env.push_back(EnvEntry{std::string(name), std::string(value)});
}

void env_remove(EnvList& env, std::string_view name) {
  std::erase_if(env, [&](const EnvEntry& e) { return e.name == name; });
}

// Drops what the engine must not inherit and keeps the rest in order. Names in kRemovedNames match
// in any letter case, the development switches only as written.
EnvList filter_inherited_env(const std::vector<std::string>& entries, bool key_file, bool private_data) {
  EnvList kept;
  for (const auto& entry : entries) {
    // Searching from the second character lets a name begin with "=": "=X=1" is split into "=X"
    // and "1". An entry without a later "=" is skipped.
    auto eq = entry.find('=', 1);
    if (entry.empty() || eq == std::string::npos) continue;
    std::string_view name(entry.data(), eq);
    if (std::any_of(kRemovedNames.begin(), kRemovedNames.end(),
                    [&](std::string_view n) { return equals_ascii_nocase(name, n); }))
      continue;
    // Both conditions are needed: a key file without private data, or private data without a key
    // file, still drops the switches.
    if (!(private_data && key_file) &&
        std::find(kDevelopmentNames.begin(), kDevelopmentNames.end(), name) != kDevelopmentNames.end())
      continue;
    // A private install gets its own data folder later, in set_private_data_folders; the inherited
    // one would lie outside its root.
    if (private_data && name == "PELORA_DATA_DIR") continue;
    kept.push_back(EnvEntry{std::string(name), entry.substr(eq + 1)});
  }
  return kept;
}

EnvList filter_inherited_env(bool key_file, bool private_data) {
  return filter_inherited_env(platform::environment_entries(), key_file, private_data);
}

// The old quiet value goes first, so an inherited one can't outlast the mode that set it. In quiet
// mode the startup id and activation token go too, because a desktop may use them to bring the new
// window forward.
void add_quiet_env(EnvList& env) {
  env_remove(env, "PELORA_LAUNCH_QUIET");
  auto mode = quiet_mode();
  if (!mode) return;
  env_remove(env, "DESKTOP_STARTUP_ID");
  env_remove(env, "XDG_ACTIVATION_TOKEN");
  env.push_back(EnvEntry{"PELORA_LAUNCH_QUIET", *mode});
}

// Tries the sources in order and stops at the first that answers. A blank own namespace counts as
// missing, and a callback that isn't set is passed over. The bootstrap source is asked last, and
// not at all when `source` is set.
std::optional<std::string> release_namespace(const EngineEnvInput& input,
                                             const std::optional<std::string>& own_namespace) {
  const InstallLayout layout{input.install_root};
  if (auto ns = namespace_from_release_files(layout)) return ns;
  if (own_namespace) {
    std::string_view trimmed = trim_whitespace(*own_namespace);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto url = upstream_remote_url(layout.app_dir()); url && input.remote_owner) {
    if (auto owner = input.remote_owner(*url)) return owner;
  }
  if (!input.source && input.bootstrap_app_source) return input.bootstrap_app_source(input.backend_url);
  return std::nullopt;
}

namespace {

// The launcher's own variables that shape what the engine gets.
struct OwnVariables {
  bool key_file = false;  // a development key file is named: development switches pass
  std::optional<std::string> app_namespace;
};

// Must read the unfiltered environment, because filter_inherited_env drops the key file's name.
// The key file counts as named when its value is UTF-8 and not empty; whether the file exists
// isn't checked. A namespace that isn't UTF-8 is treated as missing.
OwnVariables read_own_variables(const std::vector<std::string>& process_env) {
  OwnVariables own;
  auto key_file_value = own_value(process_env, "PELORA_LAUNCHER_KEY_FILE");
  own.key_file = key_file_value && is_valid_utf8(*key_file_value) && !key_file_value->empty();
  own.app_namespace = own_value(process_env, "PELORA_LAUNCHER_APP_NAMESPACE");
  if (own.app_namespace && !is_valid_utf8(*own.app_namespace)) own.app_namespace.reset();
  return own;
}

// The runtime's and git's folders go before the inherited search path.
void set_search_path(EnvList& env, const EngineEnvInput& input) {
  // With the runtime in /opt/r/bin, git in /opt/g/bin and an inherited /usr/bin, the result is
  // "/opt/r/bin:/opt/g/bin:/usr/bin". An executable given as a bare name has no folder and adds
  // nothing. The default path is used when no PATH entry was inherited.
  std::vector<std::string> path_parts;
  if (input.bun_exe.has_parent_path()) path_parts.push_back(display(input.bun_exe.parent_path()));
  if (input.git_exe && input.git_exe->has_parent_path()) path_parts.push_back(display(input.git_exe->parent_path()));
  auto inherited_path =
      std::find_if(env.begin(), env.end(), [](const EnvEntry& e) { return e.name == kPathName; });
  path_parts.push_back(inherited_path != env.end() ? inherited_path->value : std::string(kDefaultPath));
  std::string path_value;
  for (std::size_t i = 0; i < path_parts.size(); ++i) {
    if (i != 0) path_value += kPathSeparator;
    path_value += path_parts[i];
  }
  env_set(env, kPathName, path_value);
}

// What tells the engine it runs under this launcher, and where its root is.
void set_launcher_identity(EnvList& env, const EngineEnvInput& input, const std::string& root) {
  env_set(env, "PELORA_LAUNCHER", "1");
  env_set(env, "VITE_PELORA_BACKEND_URL", input.backend_url);
  env_set(env, "PELORA_LAUNCHER_DATA_DIR", root);
  env_set(env, "PELORA_LAUNCHER_VERSION", std::to_string(input.version));
  env_set(env, "PELORA_LAUNCHER_PUBLISHED", input.published ? "1" : "0");
  env_set(env, "PELORA_LAUNCHER_INSTANCE", input.run_id);
  env_set(env, "PELORA_LAUNCHER_STARTUP_INFO", "1");
  env_set(env, "PELORA_LAUNCHER_HANDOVER", "1");
  // Only the general value: set_private_data_folders turns it to "0" for a private install and so
  // must run after this.
  env_set(env, "PELORA_LAUNCHER_SIGN_COMMIT", "1");
  env_set(env, "PELORA_LAUNCHER_SUPERVISOR", kSupervisorToken);
  env_set(env, "PELORA_SUPERVISOR_SLOTS", "1");
  env_set(env, "PELORA_APP_ROOT", root);
  env_set(env, "PELORA_SOURCE_DIR", display(InstallLayout{input.install_root}.app_dir()));

  std::error_code ec;
  // Either sign is enough: a tree under "releases/" or the marker file in its folder. With the
  // error code, a folder that can't be read counts as having no marker instead of throwing. The
  // inherited variable was filtered out, so without either sign the engine doesn't see it.
  if (input.tree_ref.starts_with("releases/") ||
      std::filesystem::is_regular_file(input.tree_folder / ".pelora-prebuilt-release.json", ec))
    env_set(env, "PELORA_PREBUILT_RELEASE", "1");
}

// What belongs to this one spawn: its generation, quiet mode, status file,
// channel, runtimes and signing keys.
void set_spawn_variables(EnvList& env, const EngineEnvInput& input, std::uint64_t spawn_gen,
                         const std::filesystem::path& status_file, const std::string& pipe_name) {
  env_set(env, "PELORA_LAUNCHER_SPAWN_GEN", std::to_string(spawn_gen));
  // The inherited id and token are removed even when the new ones are empty, so those of the
  // launcher's own start aren't handed on. This has to come before add_quiet_env, which takes the
  // new ones away again in quiet mode.
  if (input.activation) {
    env_remove(env, "DESKTOP_STARTUP_ID");
    env_remove(env, "XDG_ACTIVATION_TOKEN");
    if (!input.activation->startup_id.empty()) env_set(env, "DESKTOP_STARTUP_ID", input.activation->startup_id);
    if (!input.activation->activation_token.empty()) {
      env_set(env, "XDG_ACTIVATION_TOKEN", input.activation->activation_token);
    }
  }
  // A quiet start comes forward in no way.
  add_quiet_env(env);
  if (auto mode = quiet_mode()) log_line("launcher: quiet restart (" + *mode + ")");
  env_set(env, "PELORA_LAUNCHER_STATUS_FILE", display(status_file));
  env_set(env, "PELORA_LAUNCHER_PIPE", pipe_name);
  env_set(env, "PELORA_BUN_PATH", display(input.bun_exe));
  if (input.git_exe) env_set(env, "PELORA_GIT_BIN", display(*input.git_exe));
  // The tree key is passed only together with the public key; alone it is left out.
  if (input.signer_public_key) {
    env_set(env, "PELORA_LAUNCHER_PUBKEY", *input.signer_public_key);
    if (input.tree_key) env_set(env, "PELORA_LAUNCHER_TREE_KEY", *input.tree_key);
  }
  if (!input.source) env_set(env, "PELORA_LAUNCHER_UPSTREAM_BRANCH", "tesk");
}

// A namespace given in the environment wins; else the one the release names.
void set_release_namespace(EnvList& env, const EngineEnvInput& input,
                           const std::optional<std::string>& own_namespace) {
  auto given = std::find_if(env.begin(), env.end(),
                            [](const EnvEntry& e) { return e.name == "PELORA_APP_RELEASE_NAMESPACE"; });
  // A blank value counts as not given and is replaced when a namespace is found. Returning here
  // also spares the file reads and callbacks of the lookup.
  if (given != env.end() && !trim_whitespace(given->value).empty()) return;
  if (auto ns = release_namespace(input, own_namespace)) env_set(env, "PELORA_APP_RELEASE_NAMESPACE", *ns);
}

// A private install keeps the engine's data inside the root.
void set_private_data_folders(EnvList& env, const EngineEnvInput& input, const std::string& root) {
  const InstallLayout layout{input.install_root};
  // The filter removes this name and PELORA_V2_DEV_DATA_DIR from what is inherited, so the engine
  // sees them only in a private install, with folders inside this root.
  env_set(env, "PELORA_LAUNCHER_ROOT", root);
  env_set(env, "PELORA_LAUNCHER_SIGN_COMMIT", "0");
  env_set(env, "PELORA_LAUNCHER_USER_DATA_DIR", display(layout.user_data_dir()));
  env_set(env, "PELORA_DATA_DIR", display(layout.pelora_home_dir()));
  env_set(env, "PELORA_V2_DEV_DATA_DIR", display(layout.pelora_home_dir()));
}

// Runs last, so these values hold whatever was inherited or set before.
void set_engine_runtime(EnvList& env, const EngineEnvInput& input) {
  env_set(env, "PELORA_LAUNCHER_ENGINE", "tesk");
  env_set(env, "PELORA_TESK_SERVICES", "1");
  env_set(env, "PELORA_TESK_ROOT", display(input.tree_folder / "packages" / "desktop-tesk"));
  env_set(env, "PELORA_TESK_BUN", display(input.bun_exe));
  // A purge delay of 0 makes mimalloc give unused memory back to the system at once rather than
  // after a wait.
  env_set(env, "MIMALLOC_PURGE_DELAY", "0");
  env_remove(env, "BUN_RUNTIME_TRANSPILER_CACHE_PATH");
}

}  // namespace

// Each call starts again from the environment and from `input`, so nothing set for one spawn
// carries over to the next. The filter must run before the setters, or it would drop names they
// had just set, and the private folders must follow the launcher identity they partly override.
EnvList build_engine_env(const EngineEnvInput& input, std::uint64_t spawn_gen,
                         const std::filesystem::path& status_file, const std::string& pipe_name) {
  // An environment given in `input` replaces the process's own completely; the two aren't merged.
  const std::vector<std::string> process_env =
      input.environment ? *input.environment : platform::environment_entries();
  const OwnVariables own = read_own_variables(process_env);
  EnvList env = filter_inherited_env(process_env, own.key_file, input.private_data);
  const std::string root = display(input.install_root);

  // Here the inherited value wins, even an empty one, unlike the names set through env_set.
  if (!has_exact(env, "PELORA_RELEASES_URL")) env.push_back(EnvEntry{"PELORA_RELEASES_URL", input.release_base_url});
  set_search_path(env, input);
  set_launcher_identity(env, input, root);
  set_spawn_variables(env, input, spawn_gen, status_file, pipe_name);
  set_release_namespace(env, input, own.app_namespace);
  env_set(env, "CHROME_DESKTOP", "pelora.desktop");
  if (input.private_data) set_private_data_folders(env, input, root);
  set_engine_runtime(env, input);
  return env;
}

}  // namespace orbel
