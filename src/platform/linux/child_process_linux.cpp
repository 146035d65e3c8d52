#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/eintr.hpp"
#include "platform/child_process.hpp"
#include "platform/handle.hpp"

namespace orbel::platform {
namespace {

// After the child has ended, output that descendants still hold open is read
// for at most this long, so a program that leaves a daemon behind never hangs
// its caller.
constexpr std::chrono::milliseconds kDrainAfterExit{2000};

struct Pipe {
  OwnedHandle read;
  OwnedHandle write;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Points `target` (1 or 2) at what `output` asks for; a capture goes to `pipe`.
int route_output(SpawnSetup& setup, const ChildOutput& output, int target, Pipe& pipe) {
  switch (output.kind) {
    case ChildOutput::kDiscard:
      return ::posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
    case ChildOutput::kFile:
      return ::posix_spawn_file_actions_addopen(&setup.actions, target, output.file.c_str(),
                                                O_WRONLY | O_CREAT | O_TRUNC, 0644);
    case ChildOutput::kAppendFile:
      return ::posix_spawn_file_actions_addopen(&setup.actions, target, output.file.c_str(),
                                                O_WRONLY | O_CREAT | O_APPEND, 0644);
    case ChildOutput::kCapture:
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
      pipe.read.reset(fds[0]);
      pipe.write.reset(fds[1]);
      return ::posix_spawn_file_actions_adddup2(&setup.actions, pipe.write.get(), target);
  }
  return EINVAL;
}

ExitStatus status_from_wait(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{ExitStatus::kSignaled, WTERMSIG(status)};
  return ExitStatus{ExitStatus::kExited, WEXITSTATUS(status)};
}

// Reads what is available on `fd` into `sink`; false at the end of input.
bool read_some(int fd, std::string& sink) {
  char buffer[16384];
  const ssize_t n = retry_on_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
  if (n > 0) {
    sink.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && errno == EAGAIN;
}

}  // namespace

Result<ChildResult> run_child(const ChildSpec& spec) {
  if (spec.argv.empty()) return fail("no program to run");
  const std::string& program = spec.argv.front();

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  SpawnSetup setup;
  Pipe out_pipe, err_pipe;
  int rc = spec.stdin_file
               ? ::posix_spawn_file_actions_addopen(&setup.actions, 0, spec.stdin_file->c_str(), O_RDONLY, 0)
               : ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = route_output(setup, spec.out, 1, out_pipe);
  if (rc == 0) {
    rc = spec.merge_err_into_out ? ::posix_spawn_file_actions_adddup2(&setup.actions, 1, 2)
                                 : route_output(setup, spec.err, 2, err_pipe);
  }
  if (rc == 0 && !spec.cwd.empty()) rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd.c_str());
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // Its own process group, so a time limit ends everything it started; every
  // signal at its default and none blocked, whatever the launcher set.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (rc != 0) return std::unexpected(system_error(program, rc));

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(system_error(program, rc));

  // Only the child holds the write ends now, so end of input means it and its
  // descendants closed them.
  for (Pipe* p : {&out_pipe, &err_pipe}) {
    p->write.reset();
    if (p->read) ::fcntl(p->read.get(), F_SETFL, O_NONBLOCK);
  }
  const OwnedHandle pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  ChildResult result;
  using Clock = std::chrono::steady_clock;
  const bool limited = spec.time_limit.count() > 0;
  const auto limit = Clock::now() + spec.time_limit;
  bool exited = false;
  Clock::time_point drain_until{};
  int status = 0;

  auto reap = [&](int options) {
    return retry_on_eintr([&] { return ::waitpid(pid, &status, options); }) == pid;
  };

  for (;;) {
    pollfd fds[3];
    int count = 0;
    if (out_pipe.read) fds[count++] = {out_pipe.read.get(), POLLIN, 0};
    if (err_pipe.read) fds[count++] = {err_pipe.read.get(), POLLIN, 0};
    const int pidfd_slot = (!exited && pidfd) ? count : -1;
    if (pidfd_slot >= 0) fds[count++] = {pidfd.get(), POLLIN, 0};
    if (exited && !out_pipe.read && !err_pipe.read) break;

    int timeout = -1;
    auto now = Clock::now();
    if (exited) {
      if (now >= drain_until) break;
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(drain_until - now).count());
    } else if (!pidfd) {
      timeout = 50;  // no pidfd: look for the child's end now and then
    }
    const bool too_much = spec.capture_limit > 0 &&
                          (result.out.size() > spec.capture_limit || result.err.size() > spec.capture_limit);
    if (!exited && too_much) {
      ::kill(-pid, SIGKILL);
      result.overflowed = true;
      reap(0);
      exited = true;
      drain_until = now;
      continue;
    }
    if (!exited && limited) {
      if (now >= limit) {
        ::kill(-pid, SIGKILL);
        result.timed_out = true;
        reap(0);
        exited = true;
        drain_until = Clock::now() + std::chrono::milliseconds(200);
        continue;
      }
      int until_limit = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(limit - now).count());
      timeout = timeout < 0 ? until_limit : std::min(timeout, until_limit);
    }

    int ready = ::poll(fds, static_cast<nfds_t>(count), timeout);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < count && ready > 0; ++i) {
      if (!fds[i].revents) continue;
      if (i == pidfd_slot) continue;
      Pipe& p = fds[i].fd == out_pipe.read.get() ? out_pipe : err_pipe;
      std::string& sink = &p == &out_pipe ? result.out : result.err;
      if (!read_some(p.read.get(), sink)) p.read.reset();
    }
    if (!exited && (pidfd_slot >= 0 ? (ready > 0 && fds[pidfd_slot].revents) : reap(WNOHANG))) {
      if (pidfd_slot >= 0) reap(0);
      exited = true;
      drain_until = Clock::now() + kDrainAfterExit;
    }
  }
  if (!exited) reap(0);
  if (spec.capture_limit > 0) {
    if (result.out.size() > spec.capture_limit || result.err.size() > spec.capture_limit) result.overflowed = true;
    if (result.out.size() > spec.capture_limit) result.out.resize(spec.capture_limit);
    if (result.err.size() > spec.capture_limit) result.err.resize(spec.capture_limit);
  }
  result.status = status_from_wait(status);
  return result;
}

}  // namespace orbel::platform
