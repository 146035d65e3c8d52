#include "platform/job.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "base/eintr.hpp"
#include "base/exit_status.hpp"
#include "platform/linux/job_keeper.hpp"

namespace orbel::platform {
namespace {

constexpr auto kKeeperAnswerLimit = std::chrono::seconds(5);
// A keeper's start is a program's start: on a loaded machine, loading it can
// take a while. The limit only ends the wait for an image that is no keeper.
constexpr auto kKeeperStartLimit = std::chrono::seconds(30);
// The keeper's image when the caller names none: this very program, even
// when its file has been replaced or removed since it started.
constexpr char kThisProgram[] = "/proc/self/exe";
// The keeper's start first moves its descriptors to this number or above,
// so that none is overwritten while the others are put in place.
constexpr int kAboveKeeperFds = 10;
// A keeper's answer is a short line; a longer one is no keeper's.
constexpr std::size_t kMaxAnswerBytes = 32;

bool parse_decimal(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The child's side of a keeper's start: from the fork to the exec only
// async-signal-safe calls, on what was made before the fork.
[[noreturn]] void exec_keeper(const char* image, int command_fd, int null_fd) {
  // Out of the launcher's terminal and process group at once: a Ctrl-C
  // meant for the launcher must not reach the keeper, even while it loads.
  ::setsid();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGHUP, SIGTERM}) ::sigaction(sig, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int command = ::fcntl(command_fd, F_DUPFD, kAboveKeeperFds);
  const int null = null_fd < 0 ? -1 : ::fcntl(null_fd, F_DUPFD, kAboveKeeperFds);
  if (command < 0 || ::dup2(command, kJobKeeperCommandFd) < 0) ::_exit(kJobKeeperNotStarted);
  for (int fd = 0; fd < kJobKeeperCommandFd; ++fd) {
    if (null >= 0) ::dup2(null, fd);
    else ::close(fd);
  }
  // Above all the launcher's lock: the keeper must never hold the root.
  ::close_range(kJobKeeperCommandFd + 1, ~0U, 0);
  char role[sizeof kJobKeeperRole];
  std::memcpy(role, kJobKeeperRole, sizeof role);
  char* argv[] = {role, nullptr};
  // The keeper needs nothing of the launcher's environment.
  char* envp[] = {nullptr};
  ::execve(image, argv, envp);
  ::_exit(kJobKeeperNotStarted);
}

}  // namespace

Result<std::shared_ptr<Job>> Job::create(const std::filesystem::path& keeper_image) {
  if (!job_keeper_role_checked()) {
    return fail("this program can't make a job: its main never calls run_job_keeper_if_started_as_one, so a keeper "
                "started from it would run the whole program again");
  }
  const std::string image = keeper_image.empty() ? std::string(kThisProgram) : keeper_image.string();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(system_error("socketpair", errno));
  OwnedHandle ours(fds[0]);
  OwnedHandle keepers(fds[1]);
  OwnedHandle null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(system_error("fork", errno));
  if (pid == 0) exec_keeper(image.c_str(), keepers.get(), null_device.get());
  keepers.reset();
  std::shared_ptr<Job> job(new Job(std::move(ours), static_cast<std::uint32_t>(pid)));
  // The keeper greets once it runs as one; an image that failed to start
  // closes the socket, one that is no keeper never greets.
  auto hello = job->read_line(kKeeperStartLimit);
  if (!hello || *hello != kJobKeeperHello) {
    ::kill(pid, SIGKILL);
    (void)retry_on_eintr([&] { return ::waitpid(pid, nullptr, 0); });
    job->keeper_pid_ = 0;
    return fail("the job keeper " + image + " didn't start" + (hello ? "" : " (" + hello.error().text + ")"));
  }
  return job;
}

Result<AdoptedJob> Job::adopt(std::uint64_t handle_number) {
  if (handle_number > static_cast<std::uint64_t>(INT32_MAX)) return fail("not a descriptor");
  const int handle = static_cast<int>(handle_number);
  // Nothing is written to a descriptor before it is known to be a local
  // stream socket whose other end a process of this user opened: a number
  // naming anything else (a file, a pipe, a terminal) is left alone.
  struct stat info {};
  if (::fstat(handle, &info) != 0) return fail("not an open descriptor");
  if (!S_ISSOCK(info.st_mode)) return fail("not a socket");
  int domain = 0;
  int type = 0;
  ucred peer{};
  socklen_t size = sizeof domain;
  if (::getsockopt(handle, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX) return fail("not local");
  size = sizeof type;
  if (::getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return fail("not a stream");
  size = sizeof peer;
  if (::getsockopt(handle, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid())
    return fail("another user's socket");

  std::shared_ptr<Job> job(new Job(OwnedHandle(handle), 0));
  auto members = job->count_members();
  if (!members) {
    // Not ours until it answered as a keeper.
    (void)job->command_.release();
    return std::unexpected(members.error());
  }
  const int flags = ::fcntl(handle, F_GETFD);
  if (flags >= 0) ::fcntl(handle, F_SETFD, flags | FD_CLOEXEC);
  return AdoptedJob{std::move(job), *members};
}

Result<std::string> Job::read_line(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  std::string answer;
  while (answer.empty() || answer.back() != '\n') {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || answer.size() > kMaxAnswerBytes) return fail("no answer from a job keeper");
    pollfd p{command_.get(), POLLIN, 0};
    const int ready = retry_on_eintr([&] { return ::poll(&p, 1, static_cast<int>(left)); });
    if (ready < 0) return std::unexpected(system_error("job keeper", errno));
    if (ready == 0) continue;
    char byte;
    // One byte at a time: nothing after the answer's newline is taken.
    const ssize_t n = retry_on_eintr([&] { return ::recv(command_.get(), &byte, 1, MSG_DONTWAIT); });
    if (n == 0) return fail("the job keeper is gone");
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(system_error("job keeper", errno));
    }
    answer.push_back(byte);
  }
  answer.pop_back();
  return answer;
}

Result<std::uint64_t> Job::count_members() {
  std::lock_guard lock(mutex_);
  if (auto sent = send_command("count\n"); !sent) return std::unexpected(sent.error());
  // The keeper answers at once; the limit only ends the wait for a peer that
  // is not a keeper and never answers.
  auto answer = read_line(kKeeperAnswerLimit);
  if (!answer) return std::unexpected(answer.error());
  constexpr std::string_view kMembers = "members ";
  std::uint64_t count = 0;
  if (!answer->starts_with(kMembers) || !parse_decimal(std::string_view(*answer).substr(kMembers.size()), count))
    return fail("not a job keeper's answer");
  return count;
}

std::optional<std::string> Job::keeper_ended() const {
  // The keeper's end of the socket closes when it ends, and only then.
  pollfd p{command_.get(), 0, 0};
  if (retry_on_eintr([&] { return ::poll(&p, 1, 0); }) != 1 || (p.revents & (POLLHUP | POLLERR)) == 0)
    return std::nullopt;
  // A keeper of another launcher's start is not this process's to wait for.
  if (keeper_pid_ == 0) return "its socket closed";
  // Its status follows the close at once, unless a tracer holds it back a
  // while. The keeper is left to be reaped with the job.
  OwnedHandle keeper(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(keeper_pid_), 0)));
  if (keeper) {
    pollfd end{keeper.get(), POLLIN, 0};
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kKeeperAnswerLimit).count();
    (void)retry_on_eintr([&] { return ::poll(&end, 1, static_cast<int>(limit)); });
  }
  siginfo_t info{};
  if (retry_on_eintr([&] {
        return ::waitid(P_PID, static_cast<id_t>(keeper_pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      }) != 0 ||
      info.si_pid == 0)
    return "its socket closed";
  const bool exited = info.si_code == CLD_EXITED;
  return exit_description(ExitStatus{exited ? ExitStatus::kExited : ExitStatus::kSignaled, info.si_status});
}

Job::~Job() {
  // Closing the command socket is the keeper's end of the launcher: armed, it
  // ends every member before it exits.
  command_.reset();
  if (keeper_pid_ != 0) (void)retry_on_eintr([&] { return ::waitpid(static_cast<pid_t>(keeper_pid_), nullptr, 0); });
}

Result<void> Job::send_command(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n =
        retry_on_eintr([&] { return ::send(command_.get(), line.data() + done, line.size() - done, MSG_NOSIGNAL); });
    if (n < 0) return std::unexpected(system_error("job keeper", errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> Job::add_session(std::uint32_t session) {
  // The leader is alive here (the spawn holds it), so its start time is
  // the one of this session's leader.
  auto leader = read_process(session);
  std::lock_guard lock(mutex_);
  auto known = [&](const Session& s) { return s.id == session; };
  if (std::find_if(sessions_.begin(), sessions_.end(), known) != sessions_.end()) return {};
  const std::uint64_t leader_start = leader ? leader->start_time : 0;
  if (auto sent = send_command("session " + std::to_string(session) + " " + std::to_string(leader_start) + "\n");
      !sent)
    return sent;
  sessions_.push_back(Session{session, leader_start});
  return {};
}

Result<void> Job::set_kill_on_close(bool armed) {
  std::lock_guard lock(mutex_);
  return send_command(armed ? "arm\n" : "disarm\n");
}

bool Job::has_session(std::uint32_t session) const {
  std::lock_guard lock(mutex_);
  return session != 0 &&
         std::any_of(sessions_.begin(), sessions_.end(), [&](const Session& s) { return s.id == session; });
}

bool Job::is_member_locked(const ProcessInfo& process, const std::vector<ProcessInfo>& listing) const {
  if (process.session == 0) return false;
  for (const auto& s : sessions_) {
    if (s.id != process.session) continue;
    // Once another process has the leader's id, the session's own processes
    // are all gone: this one is in a new session with the old id.
    auto holder = std::lower_bound(listing.begin(), listing.end(), s.id,
                                   [](const ProcessInfo& p, std::uint32_t pid) { return p.pid < pid; });
    return !(s.leader_start != 0 && holder != listing.end() && holder->pid == s.id &&
             holder->start_time != s.leader_start);
  }
  return false;
}

std::vector<ProcessInfo> Job::members(const std::vector<ProcessInfo>& listing) const {
  std::vector<ProcessInfo> result;
  std::lock_guard lock(mutex_);
  for (const auto& p : listing)
    if (is_member_locked(p, listing)) result.push_back(p);
  return result;
}

std::vector<ProcessInfo> Job::members() {
  auto listing = list_processes();
  {
    std::lock_guard lock(mutex_);
    forget_ended_locked(listing);
  }
  return members(listing);
}

bool Job::contains(std::uint32_t pid) {
  auto info = read_process(pid);
  if (!info || !has_session(info->session)) return false;
  std::vector<ProcessInfo> listing{*info};
  if (info->pid != info->session) {
    if (auto leader = read_process(info->session)) listing.push_back(*leader);
  }
  std::sort(listing.begin(), listing.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  std::lock_guard lock(mutex_);
  return is_member_locked(*info, listing);
}

void Job::forget_ended_sessions() {
  auto listing = list_processes();
  std::lock_guard lock(mutex_);
  forget_ended_locked(listing);
}

void Job::forget_ended_locked(const std::vector<ProcessInfo>& listing) {
  auto ended = [&](const std::vector<ProcessInfo>& processes) {
    std::vector<std::uint32_t> ids;
    for (const auto& s : sessions_) {
      bool in_use = false;
      for (const auto& p : processes) {
        if (p.session == s.id && is_member_locked(p, processes)) {
          in_use = true;
          break;
        }
      }
      if (!in_use) ids.push_back(s.id);
    }
    return ids;
  };
  auto candidates = ended(listing);
  if (candidates.empty()) return;
  // A member that forks and ends while /proc is read can be missed by one
  // listing; a session is forgotten only when a second one finds it empty
  // too.
  auto confirmed = ended(list_processes());
  for (auto id : candidates) {
    if (std::find(confirmed.begin(), confirmed.end(), id) == confirmed.end()) continue;
    (void)send_command("forget " + std::to_string(id) + "\n");
    std::erase_if(sessions_, [&](const Session& s) { return s.id == id; });
  }
}

}  // namespace orbel::platform
