#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "base/eintr.hpp"
#include "base/log_sink.hpp"
#include "platform/child_process.hpp"
#include "platform/handle.hpp"
#include "platform/job.hpp"
#include "platform/linux/child_start.hpp"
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

// The job of the children that end with this process: made at the first
// one, armed for the life of the process, and made again when its keeper
// has ended, since a job without its keeper would fail every later child.
struct ChildrenJob {
  std::mutex mutex;
  std::shared_ptr<Job> job;
};

ChildrenJob& children_job_state() {
  static ChildrenJob state;
  return state;
}

Result<std::shared_ptr<Job>> children_job() {
  ChildrenJob& state = children_job_state();
  std::lock_guard lock(state.mutex);
  std::optional<std::string> keeper_ended;
  if (state.job) {
    keeper_ended = state.job->keeper_ended();
    if (!keeper_ended) return state.job;
  }
  auto made = Job::create();
  if (!made) return std::unexpected(made.error());
  if (auto armed = (*made)->set_kill_on_close(true); !armed) return std::unexpected(armed.error());
  // Children still running in the old job keep it until they end.
  state.job = std::move(*made);
  if (keeper_ended) {
    report_log_line("launcher: the children's job keeper ended (" + *keeper_ended + "); made a new job");
  }
  return state.job;
}

}  // namespace

std::uint32_t children_job_keeper_pid() {
  ChildrenJob& state = children_job_state();
  std::lock_guard lock(state.mutex);
  return state.job ? state.job->keeper_pid() : 0;
}

Result<ChildResult> run_child(const ChildSpec& spec) {
  if (spec.argv.empty()) return fail("no program to run");
  const std::string& program = spec.argv.front();
  std::shared_ptr<Job> job;
  if (!spec.outlives_launcher) {
    auto made = children_job();
    if (!made) return fail(program + ": " + made.error().text, made.error().code);
    job = std::move(*made);
  }
  Pipe out_pipe, err_pipe;
  auto pid = start_child(spec, out_pipe, err_pipe, job.get());
  if (!pid) return std::unexpected(pid.error());
  auto result = ChildWatch(spec, *pid, out_pipe, err_pipe).run();
  // The child's session is done with once nothing is left in it; a process
  // it left behind stays in the job, and ends with the launcher.
  if (job) job->forget_ended_sessions();
  return result;
}

}  // namespace orbel::platform
