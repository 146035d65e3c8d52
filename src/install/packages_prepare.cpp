/*
 * Brings the packages of an application tree in line with its bun.lock before the application
 * starts. prepare_packages compares the lock file's SHA-256 with the one kept in
 * launcher-state.json and looks for an owed record in the git folder; either can call for a bun
 * install. It erases the stored hash before bun starts and writes it again after success, so an
 * interrupted run is repeated at the next start. The owed record is taken up last, once HEAD and
 * the record's bytes prove unchanged. Questions to git go through git_output, which can use an
 * answer asked for ahead of time.
 */
#include "install/packages_prepare.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <system_error>
#include <vector>

#include "core/files.hpp"
#include "core/install_root.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "base/utf8.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/child_process.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBunLockHashKey = "bunLockHash";
constexpr std::string_view kInstallArgs = "install --frozen-lockfile";
constexpr std::size_t kPrepareTailLines = 20;
constexpr std::size_t kBunInstallTailLines = 8;
constexpr std::string_view kFilesChanged =
    "Orbel's files changed while it was setting up. Start it again to finish.";

std::string path_text(const fs::path& path) { return lossy_utf8(path.string()); }

// The last `count` lines of `text` (split at "\n", a final "\r" of a line
// dropped), joined with "\n".
std::string tail_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  // A final "\n" leaves nothing behind it, so no empty last line is counted: "a\r\nb\nc\n" with a
  // count of 2 gives "b\nc".
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

// nlohmann's sorted object holds its keys in std::string order, which is
// ascending byte order.
nlohmann::json sorted(const Json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = sorted(it.value());
    return out;
  }
  // Arrays keep their order, but the recursion goes through them so that objects inside are sorted
  // too.
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(sorted(item));
    return out;
  }
  return nlohmann::json(value);
}

std::vector<std::string> launcher_env() { return platform::environment_entries(); }

// Writes `bytes` through a stream opened close-on-exec with `mode`.
Result<void> write_with_mode(const fs::path& path, std::string_view bytes, const char* mode) {
  std::FILE* file = std::fopen(path.c_str(), mode);
  if (file == nullptr) return fail(system_error_text(errno), errno);
  // With empty bytes both counts are 0, so the call succeeds and just makes the file, or empties
  // it under a "w" mode.
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const int write_error = errno;
  if (std::fclose(file) != 0 || !written) return fail(system_error_text(write_error), write_error);
  return {};
}

// Appends to a file that already exists; never creates it.
void append_if_exists(const fs::path& path, std::string_view bytes) {
  // The "r+" mode is what refuses to create the file. It starts at offset 0, so without the seek
  // the text would overwrite the beginning.
  std::FILE* file = std::fopen(path.c_str(), "r+e");
  if (file == nullptr) return;
  if (std::fseek(file, 0, SEEK_END) == 0) std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

// Names are exact on this system, as in the engine's environment: one in
// another letter case is another variable and stays as it is.
void set_env_entry(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  // Earlier entries of the name go first, so the child can't see an old value beside the new one.
  // The whole name before "=" is compared: setting PELORA_LAUNCHER leaves PELORA_LAUNCHER_ENGINE
  // alone.
  std::erase_if(env, [&](const std::string& e) {
    std::size_t eq = e.find('=');
    return eq != std::string::npos && std::string_view(e).substr(0, eq) == name;
  });
  env.push_back(name + "=" + value);
}

// What read_packages_owed found. A set owed forces an install even when the lock hash matches. A
// record_path without record_bytes means the record could not be read, and take_up_packages_owed
// then leaves it where it is.
struct PackagesOwed {
  bool owed = false;
  std::string reason;
  std::optional<fs::path> record_path;
  std::optional<std::string> record_bytes;
};

// Looks at the entry itself, so a dangling symbolic link counts as present. An entry whose status
// can't be read counts as absent.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// An aside record back under the record's name; the newer record wins.
bool put_back(const fs::path& aside, const fs::path& record) {
  std::error_code ec;
  // A hard link fails when the record's name is taken, where a rename would silently replace the
  // newer record.
  fs::create_hard_link(aside, record, ec);
  if (!ec) {
    fs::remove(aside, ec);
    return true;
  }
  if (exists_no_follow(record)) {
    fs::remove(aside, ec);
    return true;
  }
  // Reached when the link failed with no record in the way, as on a file system without hard
  // links.
  fs::rename(aside, record, ec);
  return !ec;
}

// The result only feeds log lines, so a record that can't be parsed becomes "unknown" and still
// counts as owed.
std::string reason_of(std::string_view bytes) {
  auto parsed = parse_json(bytes);
  if (!parsed || !parsed->is_object()) return "unknown";
  auto why = parsed->find("why");
  if (why == parsed->end() || !why->is_string()) return "unknown";
  return why->get<std::string>();
}

// Three failures are reported as owed packages, not as errors: a git folder that can't be found,
// an aside record that can't be put back, and a record that can't be read. They leave record_bytes
// unset, so the install runs but no record is taken up after it.
PackagesOwed read_packages_owed(InstallContext& context, const fs::path& tree) {
  PackagesOwed owed;
  if (!exists_no_follow(tree / ".git")) return owed;
  // In a linked worktree .git is a file that points elsewhere, so git is asked for the real
  // folder.
  auto git_dir_text = git_output(context, tree, "rev-parse", "--absolute-git-dir");
  if (!git_dir_text || !fs::path(*git_dir_text).is_absolute()) {
    owed.owed = true;
    owed.reason = "its git dir can't be found";
    return owed;
  }
  const fs::path git_dir = *git_dir_text;
  const fs::path record = git_dir / kPackagesOwedName;

  // take_up_packages_owed renames the record to this prefix plus its process id. A launcher that
  // ended between that rename and the removal leaves the record under the aside name, so it is put
  // back before the record is read; otherwise the owed install would be missed.
  const std::string aside_prefix = std::string(kPackagesOwedName) + ".launcher-";
  std::error_code ec;
  bool put_back_failed = false;
  for (fs::directory_iterator it(git_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(aside_prefix)) continue;
    if (put_back(it->path(), record)) {
      log_line("prepare: put back the packages owed record an earlier start left aside");
    } else {
      log_line("prepare: could not put " + path_text(it->path()) + " back");
      put_back_failed = true;
    }
  }
  if (put_back_failed) {
    owed.owed = true;
    owed.reason = "a record left aside can't be put back";
    return owed;
  }

  auto bytes = platform::read_whole_file(record);
  if (!bytes) {
    if (bytes.error().is(ErrorKind::kNotFound)) return owed;
    owed.owed = true;
    owed.reason = "its record can't be read: " + system_error_text(bytes.error().code);
    owed.record_path = record;
    return owed;
  }
  owed.owed = true;
  owed.record_path = record;
  // The reason is taken before the next line moves the bytes away.
  owed.reason = reason_of(*bytes);
  owed.record_bytes = std::move(*bytes);
  return owed;
}

// Runs bun; the error is the detail that follows "bun install: ".
Result<void> run_bun_install(InstallContext& context, const fs::path& tree, const fs::path& bun,
                             const std::vector<std::string>& env, double start,
                             const PrepareTimings& timings) {
  const fs::path log = context.layout.install_log();
  // The process id keeps the error files of two running launchers apart.
  const fs::path err = context.layout.run_dir() / ("prepare-" + std::to_string(platform::current_pid()) + ".err");
  (void)platform::create_directories(log.parent_path());
  (void)platform::create_directories(context.layout.run_dir());
  // Both files must open before bun starts: their failures are the step's.
  if (auto opened = write_with_mode(log, "", "ae"); !opened) return std::unexpected(opened.error());
  // The "w" mode empties a file left by an earlier process that had the same id.
  if (auto made = write_with_mode(err, "", "we"); !made) return std::unexpected(made.error());

  platform::ChildSpec spec;
  spec.argv = {bun.string(), "install", "--frozen-lockfile"};
  spec.env = env;
  spec.cwd = tree;
  spec.out = {platform::ChildOutput::kAppendFile, log};
  spec.err = {platform::ChildOutput::kFile, err};
  // The limit counts from start, so time already spent is taken off: 1800 seconds with 2 gone
  // leaves 1798. A remainder of zero or less still gives bun 1 ms.
  const double remaining = timings.limit_seconds - (seconds_since_start() - start);
  spec.time_limit = std::chrono::milliseconds(std::max<std::int64_t>(1, seconds_to_ms_saturating(remaining)));
  auto ran = platform::run_child(spec);
  if (!ran) return fail("bun could not run: " + system_error_text(ran.error().code), ran.error().code);

  // bun's standard error stays in install.log whatever its bytes are.
  std::string err_text;
  // Must come before the file is removed. If the read fails the text stays empty, and the outcome
  // still rests on how bun ended.
  if (auto read = platform::read_whole_file(err)) err_text = lossy_utf8(*read);
  std::error_code ec;
  fs::remove(err, ec);
  append_if_exists(log, err_text);
  const std::string tail = tail_lines(err_text, kPrepareTailLines);

  // Tested before the exit status, so that a run stopped by the limit is reported as kTimedOut
  // whatever status came with it.
  if (ran->timed_out) {
    // Whole minutes, rounded down: 1800 seconds reads as 30, 90 seconds as 1.
    const auto minutes = static_cast<long long>(timings.limit_seconds / 60);
    return fail(ErrorKind::kTimedOut,
                std::string(kInstallArgs) + " timed out after " + std::to_string(minutes) + " minutes:\n" + tail);
  }
  // An end other than a normal exit is a failure even if its code is 0.
  if (ran->status.kind != ExitStatus::kExited || ran->status.code != 0) {
    return fail(failure_writing_in(
        tree, std::string(kInstallArgs) + " failed (" + exit_description(ran->status) + "):\n" + tail));
  }
  return {};
}

}  // namespace

LauncherStateFile load_launcher_state(const fs::path& root) {
  LauncherStateFile state{InstallLayout{root}.launcher_state_json(), Json::object()};
  auto doc = read_json_file(state.path);
  // Anything but an object is dropped here, so callers can find, set and erase keys without
  // testing the type.
  if (doc && doc->is_object()) state.object = std::move(*doc);
  return state;
}

std::string launcher_state_text(const Json& object) {
  // The replace handler puts U+FFFD where a string holds invalid UTF-8; the default handler would
  // throw.
  return sorted(object).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Loads the file afresh for each change, so keys written by others since the last load are kept. A
// failed write is logged and not returned, so callers carry on.
void save_bun_lock_hash(const fs::path& root, const std::optional<std::string>& hash) {
  LauncherStateFile state = load_launcher_state(root);
  if (hash) {
    state.object[std::string(kBunLockHashKey)] = *hash;
  } else {
    state.object.erase(std::string(kBunLockHashKey));
  }
  if (auto written = write_file_atomic(state.path, launcher_state_text(state.object)); !written) {
    log_line("prepare: could not save launcher-state.json: " + system_error_text(written.error().code));
  }
}

void clear_bun_lock_hash(const fs::path& root) { save_bun_lock_hash(root, std::nullopt); }

void rehash_bun_lock(const fs::path& root, const fs::path& tree) {
  // A matching hash makes prepare_packages skip bun, so this is right only when the tree's
  // packages already fit its bun.lock.
  if (auto hash = sha256_file_hex(tree / "bun.lock")) save_bun_lock_hash(root, *hash);
}

namespace {

// Builds the key under which an answer is stored and looked up. The NUL between parts keeps
// questions apart: without it, folder "/a" with "bc" and folder "/ab" with "c" would give the same
// text.
std::string git_question(const fs::path& git, const fs::path& folder, std::string_view first,
                         std::string_view second) {
  std::string question = git.string();
  for (std::string_view part : {std::string_view(folder.native()), first, second}) {
    question += '\0';
    question += part;
  }
  return question;
}

// Takes no InstallContext, because ask_git_ahead runs it on another thread.
std::optional<std::string> run_git(const fs::path& git, const fs::path& folder, std::string_view first,
                                   std::string_view second) {
  platform::ChildSpec spec;
  spec.argv = {git.string(), std::string(first), std::string(second)};
  spec.env = launcher_env();
  spec.cwd = folder;
  spec.err = {platform::ChildOutput::kCapture, {}};
  auto ran = platform::run_child(spec);
  if (!ran || ran->status.kind != ExitStatus::kExited || ran->status.code != 0) return std::nullopt;
  std::string text(trim_whitespace(lossy_utf8(ran->out)));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> git_output(InstallContext& context, const fs::path& folder, std::string_view first,
                                      std::string_view second) {
  if (!context.git_exe) return std::nullopt;
  // The key holds git's own path, so an answer asked of a different git is not used.
  if (auto answer = context.git_answers.take(git_question(*context.git_exe, folder, first, second))) return *answer;
  return run_git(*context.git_exe, folder, first, second);
}

void ask_git_ahead(InstallContext& context, const fs::path& git, const fs::path& folder, std::string_view first,
                   std::string_view second) {
  // The lambda owns copies of the paths and arguments, since it can run after the caller's views
  // have ended.
  context.git_answers.start(git_question(git, folder, first, second),
                          [git, folder, first = std::string(first), second = std::string(second)] {
                            return run_git(git, folder, first, second);
                          });
}

// Unlike run_bun_install this passes the launcher's environment unchanged and keeps no log file.
// It does not touch the stored lock hash or an owed record, so prepare_packages still sees the
// tree as due until the hash is recorded.
Result<void> bun_install(const fs::path& bun, const fs::path& folder) {
  log_line("install: installing packages in " + path_text(folder));
  platform::ChildSpec spec;
  spec.argv = {bun.string(), "install", "--frozen-lockfile"};
  spec.env = launcher_env();
  spec.cwd = folder;
  spec.err = {platform::ChildOutput::kCapture, {}};
  auto ran = platform::run_child(spec);
  if (!ran) return fail("bun could not run: " + system_error_text(ran.error().code), ran.error().code);
  if (ran->status.kind == ExitStatus::kExited && ran->status.code == 0) return {};
  return fail(failure_writing_in(folder, "bun install failed: " + tail_lines(lossy_utf8(ran->err), kBunInstallTailLines)));
}

namespace {

// The recorded bun.lock hash is the tree's.
bool lock_hash_recorded(const fs::path& root, const std::string& lock_hash) {
  LauncherStateFile stored = load_launcher_state(root);
  auto stored_hash = stored.object.find(std::string(kBunLockHashKey));
  // A value that is not a string counts as not recorded; get would throw on it, so the type is
  // tested first.
  return stored_hash != stored.object.end() && stored_hash->is_string() && stored_hash->get<std::string>() == lock_hash;
}

// bun runs with the launcher's environment, told it installs for the
// launcher; outside a git checkout, git's search stops at the tree.
std::vector<std::string> bun_install_environment(const fs::path& tree) {
  std::vector<std::string> env = launcher_env();
  set_env_entry(env, "PELORA_SKIP_BROWSER_HYDRATE", "1");
  set_env_entry(env, "PELORA_SKIP_OFFICE_HYDRATE", "1");
  set_env_entry(env, "PELORA_LAUNCHER_ENGINE", "tesk");
  set_env_entry(env, "PELORA_LAUNCHER", "1");
  // Git does not climb into a ceiling folder: for a tree at /a/b the ceiling is /a, so a
  // repository at /a is not mistaken for the tree's own.
  if (!exists_no_follow(tree / ".git") && tree.has_parent_path()) {
    set_env_entry(env, "GIT_CEILING_DIRECTORIES", tree.parent_path().string());
  }
  return env;
}

// After an install of owed packages: the record is taken up when HEAD stayed
// where it was and the record is the one read before; a HEAD that moved or a
// record written again means the files changed under the install.
Result<void> take_up_packages_owed(InstallContext& context, const fs::path& tree, const PackagesOwed& owed,
                                   const std::optional<std::string>& head_before) {
  const fs::path& root = context.layout.root;
  // Without the earlier HEAD or the record's bytes there is nothing to compare with, so the record
  // stays and the packages remain owed. The install itself succeeded, so the tree may start.
  if (!head_before || !owed.record_path || !owed.record_bytes) {
    log_line("prepare: installed, but the packages owed stay recorded for Pelora (" + owed.reason + ")");
    return {};
  }
  auto head_after = git_output(context, tree, "rev-parse", "HEAD");
  if (!head_after) {
    log_line("prepare: HEAD can't be read after the install; the packages owed stay recorded");
    return {};
  }
  if (*head_after != *head_before) {
    log_line("prepare: HEAD moved from " + short_commit(*head_before) + " to " + short_commit(*head_after) +
             " during the install");
    // prepare_packages saved the hash just before this call. Erasing it makes the next start
    // install for the files as they are then.
    clear_bun_lock_hash(root);
    return fail(std::string(kFilesChanged));
  }

  const fs::path& record = *owed.record_path;
  // The record is moved aside before it is compared, so the bytes checked are the bytes removed.
  // Comparing in place would leave a gap in which a new record could be written and then deleted
  // unseen.
  const fs::path taken = record.string() + ".launcher-" + std::to_string(platform::current_pid());
  std::error_code ec;
  fs::rename(record, taken, ec);
  if (ec) {
    // A record that is already gone needs no taking up, so that case passes without a log line.
    if (error_kind_of(ec.value()) != ErrorKind::kNotFound) {
      log_line("prepare: could not take up " + path_text(record) + ": " + system_error_text(ec.value()) +
               "; Pelora installs again");
    }
    return {};
  }
  auto taken_bytes = platform::read_whole_file(taken);
  if (taken_bytes && *taken_bytes == *owed.record_bytes) {
    fs::remove(taken, ec);
    log_line("prepare: the packages owed (" + owed.reason + ") are in at " + short_commit(*head_after));
    return {};
  }
  // Changed or unreadable, the record goes back before the outcome is decided, so it is still owed
  // at the next start. If another was written meanwhile, put_back keeps that one.
  if (!put_back(taken, record)) log_line("prepare: could not put " + path_text(record) + " back");
  // A failed read does not show that anything changed, so the start is not refused.
  if (!taken_bytes) {
    log_line("prepare: the packages owed record can't be read again; it stays for Pelora");
    return {};
  }
  log_line("prepare: the packages owed were recorded again during the install");
  clear_bun_lock_hash(root);
  return fail(std::string(kFilesChanged));
}

}  // namespace

Result<void> prepare_packages(InstallContext& context, const fs::path& tree, const fs::path& bun,
                              const PrepareTimings& timings) {
  const fs::path& root = context.layout.root;
  auto lock_hash = sha256_file_hex(tree / "bun.lock");
  if (!lock_hash) return fail(ErrorKind::kNotFound, path_text(tree) + " has no bun.lock");

  // Read even when the hash matches, because an owed record outweighs it.
  PackagesOwed owed = read_packages_owed(context, tree);
  if (lock_hash_recorded(root, *lock_hash) && !owed.owed) return {};

  std::optional<std::string> head_before;
  if (owed.owed) {
    log_line("prepare: packages are owed (" + owed.reason + "); installing them before Orbel starts");
    // HEAD must be read before bun runs, as take_up_packages_owed compares it with HEAD
    // afterwards.
    head_before = git_output(context, tree, "rev-parse", "HEAD");
  }

  show_install_progress(context, "Loading the main squad…", 0.40, 0.82);
  log_line("prepare: bun install --frozen-lockfile (lock " + short_commit(*lock_hash) + ")");
  // From here the tree may be half installed. A failure or a kill must not leave a hash that says
  // its packages are in.
  clear_bun_lock_hash(root);
  const double start = seconds_since_start();
  if (auto installed = run_bun_install(context, tree, bun, bun_install_environment(tree), start, timings);
      !installed) {
    installed.error().text = "bun install: " + installed.error().text;
    return std::unexpected(std::move(installed.error()));
  }

  log_line("prepare: bun install finished in " +
           std::to_string(static_cast<long long>(seconds_since_start() - start)) + "s");
  // Saves the hash taken before the install, not a new one: if bun.lock changed meanwhile, the
  // next start finds a difference and installs again.
  save_bun_lock_hash(root, *lock_hash);
  if (!owed.owed) return {};
  // Has to follow the save, because it erases the hash again when the files changed during the
  // install.
  return take_up_packages_owed(context, tree, owed, head_before);
}

}  // namespace orbel
