/*
 * Removes lock files left in a tree's .git folder once they are old enough and no git process is
 * found working inside that tree. Each lock passes the cheap checks first, file type and age, and
 * only then the search through the process list. A failure on one lock doesn't end the sweep: the
 * loop goes on to the next name.
 */
#include "supervise/git_locks.hpp"

#include <chrono>
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "core/log.hpp"
#include "platform/process_list.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLockNames[] = {"packed-refs.lock", "HEAD.lock", "index.lock", "config.lock",
                                           "shallow.lock"};

// The dash matters: "git-remote-https" counts as git, "gitk" doesn't.
bool is_git_name(std::string_view name) { return name == "git" || name.starts_with("git-"); }

// Compares whole path components, not characters: /a/b holds /a/b and /a/b/c, but not /a/bc.
bool lies_within(const fs::path& folder, const fs::path& tree) {
  auto f = folder.begin();
  for (const auto& part : tree) {
    if (part.empty()) break;  // a trailing separator
    if (f == folder.end() || *f != part) return false;
    ++f;
  }
  return true;
}

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t unix_seconds(fs::file_time_type time) {
  // The file clock here is the system clock with another epoch.
  const auto system = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

}  // namespace

std::optional<std::uint32_t> find_running_git(const fs::path& tree) {
  std::error_code ec;
  // Symlinks are resolved so that the tree can match a process's working folder by its real path;
  // if that fails, the path is used as given.
  fs::path resolved = fs::weakly_canonical(tree, ec);
  if (ec) resolved = tree;
  for (const auto& process : platform::list_processes()) {
    if (!is_git_name(process.image_name()) && !is_git_name(process.comm)) continue;
    auto folder = platform::process_working_folder(process.pid);
    if (folder && lies_within(*folder, resolved)) return process.pid;
  }
  return std::nullopt;
}

void sweep_git_locks(const fs::path& tree, const GitLockSweep& sweep) {
  const fs::path git_dir = tree / ".git";
  std::error_code ec;
  // The link itself is examined, so a .git that is a symlink or a plain file ends the sweep here.
  const auto git_status = fs::symlink_status(git_dir, ec);
  if (ec || !fs::is_directory(git_status)) return;

  const std::int64_t now = sweep.now.value_or(unix_seconds_now());
  // Asked once, and only when a lock would go.
  std::optional<std::optional<std::uint32_t>> running;

  for (std::string_view name : kLockNames) {
    const fs::path lock = git_dir / name;
    const auto status = fs::symlink_status(lock, ec);
    if (ec || !fs::is_regular_file(status)) continue;
    const auto size = fs::file_size(lock, ec);
    if (ec) continue;
    const auto written = fs::last_write_time(lock, ec);
    if (ec) continue;
    // A write time in the future counts as age 0, so such a lock stays.
    const std::int64_t age = std::max<std::int64_t>(0, now - unix_seconds(written));
    // An empty lock has its own limit and goes on reaching it; one with content must be past the
    // other.
    const bool stale = age > kStaleGitLockSeconds || (size == 0 && age >= kStaleEmptyGitLockSeconds);
    if (!stale) continue;

    if (!running) running = sweep.running_git ? sweep.running_git(tree) : find_running_git(tree);
    if (*running) {
      log_line("git: .git/" + std::string(name) + " stays: git (pid " + std::to_string(**running) +
               ") still runs in " + tree.string());
      continue;
    }
    fs::remove(lock, ec);
    if (ec) {
      log_line("git: .git/" + std::string(name) + " is left from a git that is gone, but couldn't be removed: " +
               system_error_text(ec.value()));
      continue;
    }
    log_line("git: removed .git/" + std::string(name) + " (" + std::to_string(size) + " bytes, " +
             std::to_string(age) + "s old) that a git which is gone left behind");
  }
}

}  // namespace orbel
