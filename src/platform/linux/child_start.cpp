#include "platform/linux/child_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/eintr.hpp"
#include "platform/job.hpp"
#include "platform/linux/held_start.hpp"
#include "platform/linux/launcher_child_tag.hpp"

namespace orbel::platform {
namespace {

// The child's status socket once its streams are in place.
constexpr int kStatusFd = 3;
// Descriptors the child still needs are first moved to this number or above,
// so that none is overwritten while the streams are put in place.
constexpr int kAboveStreams = 10;

// What one output stream of the child is, made before the fork.
struct OutputPlan {
  ChildOutput::Kind kind = ChildOutput::kDiscard;
  const char* path = nullptr;  // kFile, kAppendFile
  int fd = -1;                 // kHandle, kCapture
};

struct StartPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: the launcher's
  const char* stdin_path = nullptr;
  OutputPlan out;
  OutputPlan err;
  bool merge_err_into_out = false;
  bool own_session = false;
  int status_fd = -1;
};

using held_start::kGo;
using held_start::kReady;
using held_start::read_report;
using held_start::report_failure;

// Child side, from the fork to the exec: async-signal-safe calls only.
int lift(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, kAboveStreams); }

// Puts `plan` on `target` (1 or 2); the error number when it can't.
int place_output(const OutputPlan& plan, int lifted, int target) {
  int fd = lifted;
  if (plan.kind == ChildOutput::kDiscard) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (plan.kind == ChildOutput::kFile) fd = ::open(plan.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (plan.kind == ChildOutput::kAppendFile) fd = ::open(plan.path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  if (::dup2(fd, target) < 0) return errno;
  return 0;
}

[[noreturn]] void child_main(const StartPlan& plan) {
  // A session of its own puts the child and everything it starts in the
  // job; a group of its own lets a time limit end them all.
  if (plan.own_session) ::setsid();
  else ::setpgid(0, 0);
  const int status = lift(plan.status_fd);
  if (status < 0) report_failure(plan.status_fd, errno);
  const int out = lift(plan.out.fd);
  const int err = lift(plan.err.fd);
  const int in = ::open(plan.stdin_path, O_RDONLY | O_CLOEXEC);
  if (in < 0 || ::dup2(in, 0) < 0) report_failure(status, errno);
  if (int e = place_output(plan.out, out, 1); e != 0) report_failure(status, e);
  if (plan.merge_err_into_out) {
    if (::dup2(1, 2) < 0) report_failure(status, errno);
  } else if (int e = place_output(plan.err, err, 2); e != 0) {
    report_failure(status, e);
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) report_failure(status, errno);
  held_start::reset_signals();
  // Nothing of the launcher's reaches the program but its three streams.
  if (::dup3(status, kStatusFd, O_CLOEXEC) < 0) report_failure(status, errno);
  ::close_range(kStatusFd + 1, ~0U, 0);
  held_start::wait_for_go(kStatusFd);
  ::execve(plan.program, plan.argv, plan.envp);
  report_failure(kStatusFd, errno);
}

Result<void> make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_error("pipe", errno));
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return {};
}

OutputPlan output_plan(const ChildOutput& output, Pipe& pipe) {
  OutputPlan plan;
  plan.kind = output.kind;
  if (output.kind == ChildOutput::kFile || output.kind == ChildOutput::kAppendFile) plan.path = output.file.c_str();
  if (output.kind == ChildOutput::kHandle) plan.fd = output.handle;
  if (output.kind == ChildOutput::kCapture) plan.fd = pipe.write.get();
  return plan;
}

// Ends a child that never ran its program and reaps it.
Error abandon(pid_t pid, const std::string& program, int err) {
  ::kill(pid, SIGKILL);
  (void)retry_on_eintr([&] { return ::waitpid(pid, nullptr, 0); });
  return system_error(program, err);
}

}  // namespace

Result<pid_t> start_child(const ChildSpec& spec, Pipe& out, Pipe& err, Job* job) {
  const std::string& program = spec.argv.front();
  // Everything the child needs is made before the fork.
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string tag_name = std::string(kLauncherChildVariable) + "=";
  const std::string tag = tag_name + this_launcher_child_tag();
  std::vector<char*> envp;
  for (const auto& e : spec.env) {
    if (!e.starts_with(tag_name)) envp.push_back(const_cast<char*>(e.c_str()));
  }
  if (job != nullptr) envp.push_back(const_cast<char*>(tag.c_str()));
  envp.push_back(nullptr);
  if (spec.out.kind == ChildOutput::kCapture) {
    if (auto made = make_pipe(out); !made) return std::unexpected(made.error());
  }
  if (spec.err.kind == ChildOutput::kCapture && !spec.merge_err_into_out) {
    if (auto made = make_pipe(err); !made) return std::unexpected(made.error());
  }
  int status[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, status) != 0)
    return std::unexpected(system_error(program, errno));
  OwnedHandle ours(status[0]);
  OwnedHandle childs(status[1]);
  StartPlan plan;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  plan.stdin_path = spec.stdin_file ? spec.stdin_file->c_str() : "/dev/null";
  plan.out = output_plan(spec.out, out);
  plan.err = output_plan(spec.err, err);
  plan.merge_err_into_out = spec.merge_err_into_out;
  plan.own_session = job != nullptr;
  plan.status_fd = childs.get();

  const pid_t pid = ::fork();
  if (pid == 0) child_main(plan);
  const int fork_err = errno;
  childs.reset();
  if (pid < 0) return std::unexpected(system_error(program, fork_err));
  int failure = 0;
  if (const char report = read_report(ours.get(), failure); report != kReady) {
    return std::unexpected(abandon(pid, program, report == 0 ? ECHILD : failure));
  }
  if (job != nullptr) {
    if (auto added = job->add_session(static_cast<std::uint32_t>(pid)); !added) {
      return std::unexpected(abandon(pid, program, added.error().code != 0 ? added.error().code : ECHILD));
    }
  }
  const char go = kGo;
  if (retry_on_eintr([&] { return ::send(ours.get(), &go, 1, MSG_NOSIGNAL); }) != 1) {
    return std::unexpected(abandon(pid, program, errno));
  }
  // The socket closes at the exec; an error number arrives when it failed.
  if (read_report(ours.get(), failure) != 0) return std::unexpected(abandon(pid, program, failure));
  return pid;
}

}  // namespace orbel::platform
