// Starting the hold process and telling what a process runs.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "platform/hold_window.hpp"

namespace orbel::platform {

// Runs argv[0] as a path, with no PATH search, and gives the child exactly `env`, so nothing of
// the caller's environment is added.
Result<ProcessHandle> start_hold_process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (argv.empty()) return fail("no program to run");
  // These arrays only borrow the strings' storage, so `argv` and `env` must stay unchanged until
  // the spawn returns; each array ends with the null pointer that exec requires.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  // Only the standard streams: above all, not launcher.lock.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Ignored signals and the blocked mask survive an exec, so both are reset for the child.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // The error number is the return value, not errno.
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) return fail(system_error_text(rc), rc);
  auto handle = ProcessHandle::open_child(static_cast<std::uint32_t>(pid));
  if (!handle) {
    // Unreaped, the id still names this child, so it can be ended by id.
    ::kill(pid, SIGKILL);
    // Reaping the killed child keeps it from staying a zombie.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return handle;
}

// The stat follows the /proc link to the running file itself, so a program replaced on disk still
// yields its old device and inode.
std::optional<FileIdentity> process_image_identity(std::uint32_t pid) {
  struct stat st{};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  if (pid == 0 || ::stat(link.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace orbel::platform
