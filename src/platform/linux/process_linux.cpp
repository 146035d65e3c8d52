/*
 * Gives access to this process's own surroundings: its pid, standard descriptors, executable path
 * and environment, plus a test for whether another pid exists. The program's first argument is
 * kept under a lock and serves as the executable path when /proc/self/exe can't be read, so
 * set_program_args() has to run before that fallback is of use.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "base/error.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace orbel::platform {
namespace {
std::mutex args_lock;
std::string first_arg;
}  // namespace

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool is_process_alive(std::uint32_t pid) {
  // kill() reads 0 and negative numbers as process groups, and a pid above INT_MAX would turn
  // negative in the cast.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  // Signal 0 delivers nothing and just checks the target; a zombie still counts as alive.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // A process we may not signal still exists.
  return errno == EPERM;
}

// If one of the numbers 0 to 2 stayed free, a file opened later could take it and receive output
// meant for a standard stream.
void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, which is this one: lower ones are open.
    // Without /dev/null a path-only descriptor holds the number; writes to it fail.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) opened = ::open("/", O_PATH | O_DIRECTORY);
    if (opened != fd) fail_fast("couldn't hold the number of a closed standard stream");
  }
}

void set_program_args(int argc, char** argv) {
  std::lock_guard guard(args_lock);
  first_arg = argc > 0 && argv[0] ? argv[0] : "";
}

std::filesystem::path running_exe_path() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  // readlink() adds no terminating NUL, so the length has to be passed.
  if (n > 0) return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)));
  std::lock_guard guard(args_lock);
  return first_arg;
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

void set_env(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) fail_fast("cannot set an environment variable");
}

void unset_env(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) fail_fast("cannot remove an environment variable");
}

}  // namespace orbel::platform
