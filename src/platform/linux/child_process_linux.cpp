#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <expected>
#include <optional>

#include "base/eintr.hpp"
#include "platform/child_process.hpp"
#include "platform/handle.hpp"
#include "platform/signals.hpp"

namespace orbel::platform {
namespace {

// After the child has ended, output that descendants still hold open is read
// for at most this long, so a program that leaves a daemon behind never hangs
// its caller.
constexpr std::chrono::milliseconds kDrainAfterExit{2000};
// A child ended by force: what its descendants still write is read this much
// longer.
constexpr std::chrono::milliseconds kDrainAfterKill{200};
// After a stop request the child has this long to end on SIGTERM before its
// process group is killed: the launcher must end within a few seconds.
constexpr std::chrono::milliseconds kStopGrace{1500};
// Without a pidfd the child's end is looked for this often.
constexpr std::chrono::milliseconds kLookForEndWithoutPidfd{50};
// How often the size of an output file with a limit is looked at: a fast
// transfer passes its limit by at most what arrives in this time.
constexpr std::chrono::milliseconds kOutputSizeCheck{10};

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
    case ChildOutput::kHandle:
      return ::posix_spawn_file_actions_adddup2(&setup.actions, output.handle, target);
    case ChildOutput::kCapture:
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
      pipe.read.reset(fds[0]);
      pipe.write.reset(fds[1]);
      return ::posix_spawn_file_actions_adddup2(&setup.actions, pipe.write.get(), target);
  }
  return EINVAL;
}

bool has_size_limit(const ChildOutput& output) {
  return output.kind == ChildOutput::kHandle && output.size_limit > 0;
}

// True when an output file has grown past its limit.
bool output_file_too_large(const ChildSpec& spec) {
  for (const ChildOutput* output : {&spec.out, &spec.err}) {
    if (!has_size_limit(*output)) continue;
    struct stat st;
    if (::fstat(output->handle, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > output->size_limit) return true;
  }
  return false;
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

// Standard input, the two outputs, the working folder, no inherited
// descriptors, and a process group of its own (so ending the group ends
// everything the child started) with every signal at its default and none
// blocked, whatever the launcher set. Returns 0 or the error.
int describe_spawn(const ChildSpec& spec, SpawnSetup& setup, Pipe& out_pipe, Pipe& err_pipe) {
  int rc = ::posix_spawn_file_actions_addopen(&setup.actions, 0,
                                              spec.stdin_file ? spec.stdin_file->c_str() : "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = route_output(setup, spec.out, 1, out_pipe);
  if (rc == 0) {
    rc = spec.merge_err_into_out ? ::posix_spawn_file_actions_adddup2(&setup.actions, 1, 2)
                                 : route_output(setup, spec.err, 2, err_pipe);
  }
  if (rc == 0 && !spec.cwd.empty()) rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd.c_str());
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  return rc;
}

// Watches a started child until it ends: reads its captured output as it
// comes, and ends its process group at the time limit, past the capture
// limit, or when the launcher is asked to stop (SIGTERM first, SIGKILL once
// the grace has passed).
class ChildWatch {
 public:
  using Clock = std::chrono::steady_clock;

  ChildWatch(const ChildSpec& spec, pid_t pid, Pipe& out_pipe, Pipe& err_pipe)
      : spec_(spec), pid_(pid), out_(out_pipe), err_(err_pipe),
        pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
        stop_fd_(stop_notice_descriptor()),
        limit_(spec.time_limit.count() > 0 ? std::optional(Clock::now() + spec.time_limit) : std::nullopt) {
    // Only the child holds the write ends now, so end of input means it and
    // its descendants closed them.
    for (Pipe* p : {&out_, &err_}) {
      p->write.reset();
      if (p->read) ::fcntl(p->read.get(), F_SETFL, O_NONBLOCK);
    }
  }

  Result<ChildResult> run() {
    while (!finished()) {
      enforce_limits();
      if (exited_) {
        if (!finished() && !wait_and_read(ms_until(*drain_until_))) drain_until_ = Clock::now();
        continue;
      }
      auto waited = wait_and_read(next_timeout());
      if (!waited) {
        // Not knowing when it ends, the child is ended now, never left
        // running past its limit or a stop.
        end_group(SIGKILL);
        reap(0);
        return std::unexpected(system_error(spec_.argv.front() + ": wait", waited.error()));
      }
      if (pidfd_ ? *waited : reap(WNOHANG)) child_ended(kDrainAfterExit);
    }
    return finish();
  }

 private:
  bool finished() const {
    if (!exited_) return false;
    return (!out_.read && !err_.read) || Clock::now() >= *drain_until_;
  }

  bool reap(int options) {
    return retry_on_eintr([&] { return ::waitpid(pid_, &status_, options); }) == pid_;
  }

  void end_group(int sig) { ::kill(-pid_, sig); }

  void child_ended(std::chrono::milliseconds drain) {
    if (pidfd_) reap(0);
    exited_ = true;
    drain_until_ = Clock::now() + drain;
  }

  // Ends the group at once and waits for the child.
  void kill_now(std::chrono::milliseconds drain) {
    end_group(SIGKILL);
    reap(0);
    exited_ = true;
    drain_until_ = Clock::now() + drain;
  }

  bool captured_too_much() const {
    return spec_.capture_limit > 0 &&
           (result_.out.size() > spec_.capture_limit || result_.err.size() > spec_.capture_limit);
  }

  bool wrote_too_much() const { return watch_size_ && output_file_too_large(spec_); }

  void enforce_limits() {
    if (exited_) return;
    const auto now = Clock::now();
    if (captured_too_much() || wrote_too_much()) {
      result_.overflowed = true;
      kill_now(std::chrono::milliseconds(0));
    } else if (limit_ && now >= *limit_) {
      result_.timed_out = true;
      kill_now(kDrainAfterKill);
    } else if (stop_grace_end_ && now >= *stop_grace_end_) {
      kill_now(kDrainAfterKill);
    } else if (!stop_grace_end_ && stop_notice_raised()) {
      result_.stopped = true;
      end_group(SIGTERM);
      stop_grace_end_ = now + kStopGrace;
    }
  }

  static int ms_until(Clock::time_point when) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::max<std::int64_t>(0, left));
  }

  // The poll timeout while the child runs: the nearest of its deadlines, or
  // a short look for its end when there is no pidfd; -1 for none.
  int next_timeout() const {
    int timeout = pidfd_ ? -1 : static_cast<int>(kLookForEndWithoutPidfd.count());
    if (watch_size_) {
      const int check = static_cast<int>(kOutputSizeCheck.count());
      timeout = timeout < 0 ? check : std::min(timeout, check);
    }
    for (const auto& deadline : {limit_, stop_grace_end_}) {
      if (!deadline) continue;
      const int until = ms_until(*deadline);
      timeout = timeout < 0 ? until : std::min(timeout, until);
    }
    return timeout;
  }

  // One poll over the output pipes, the child's end and (until the stop is
  // seen) the stop notice; reads what arrived. Gives whether the child's
  // end was seen, or the poll's error.
  std::expected<bool, int> wait_and_read(int timeout) {
    pollfd fds[4];
    int count = 0;
    if (out_.read) fds[count++] = {out_.read.get(), POLLIN, 0};
    if (err_.read) fds[count++] = {err_.read.get(), POLLIN, 0};
    const int pidfd_slot = (!exited_ && pidfd_) ? count : -1;
    if (pidfd_slot >= 0) fds[count++] = {pidfd_.get(), POLLIN, 0};
    if (!exited_ && !stop_grace_end_ && stop_fd_ >= 0) fds[count++] = {stop_fd_, POLLIN, 0};

    const int ready = ::poll(fds, static_cast<nfds_t>(count), timeout);
    if (ready < 0) {
      if (errno == EINTR) return false;
      return std::unexpected(errno);
    }
    for (int i = 0; i < count && ready > 0; ++i) {
      if (!fds[i].revents) continue;
      Pipe* p = fds[i].fd == out_.read.get() ? &out_ : fds[i].fd == err_.read.get() ? &err_ : nullptr;
      if (!p) continue;
      if (!read_some(p->read.get(), p == &out_ ? result_.out : result_.err)) p->read.reset();
    }
    return pidfd_slot >= 0 && (fds[pidfd_slot].revents != 0);
  }

  ChildResult finish() {
    if (wrote_too_much()) result_.overflowed = true;
    if (spec_.capture_limit > 0) {
      if (captured_too_much()) result_.overflowed = true;
      if (result_.out.size() > spec_.capture_limit) result_.out.resize(spec_.capture_limit);
      if (result_.err.size() > spec_.capture_limit) result_.err.resize(spec_.capture_limit);
    }
    result_.status = status_from_wait(status_);
    return std::move(result_);
  }

  const ChildSpec& spec_;
  const pid_t pid_;
  Pipe& out_;
  Pipe& err_;
  const OwnedHandle pidfd_;
  const int stop_fd_;  // the process's, not ours to close
  const std::optional<Clock::time_point> limit_;
  const bool watch_size_ = has_size_limit(spec_.out) || has_size_limit(spec_.err);
  std::optional<Clock::time_point> stop_grace_end_;
  std::optional<Clock::time_point> drain_until_;
  bool exited_ = false;
  int status_ = 0;
  ChildResult result_;
};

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
  if (int rc = describe_spawn(spec, setup, out_pipe, err_pipe); rc != 0) {
    return std::unexpected(system_error(program, rc));
  }
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data()); rc != 0) {
    return std::unexpected(system_error(program, rc));
  }
  return ChildWatch(spec, pid, out_pipe, err_pipe).run();
}

}  // namespace orbel::platform
