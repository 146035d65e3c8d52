#include "platform/job.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/eintr.hpp"

namespace orbel::platform {
namespace {

// The keeper runs in a child forked from a process that may have other
// threads, so from the fork on it uses only async-signal-safe calls and the
// static memory below (copied with the fork, never allocated).
constexpr int kKeeperFd = 3;
constexpr std::size_t kMaxSessions = 16384;
constexpr long kKillScanPauseNs = 10'000'000;
constexpr auto kKeeperAnswerLimit = std::chrono::seconds(5);

struct KeeperSession {
  std::uint32_t id;
  std::uint64_t leader_start;  // 0 when unknown
};

struct KeeperState {
  KeeperSession sessions[kMaxSessions];
  std::size_t session_count;
  bool armed;
  char line[64];
  std::size_t line_len;
  char io[4096];    // commands as read; a command may be followed by more
  char stat[4096];  // one /proc/<pid>/stat
  char reply[32];
  char dirents[8192];
};
KeeperState g_keeper;

const KeeperSession* keeper_session(std::uint32_t s) {
  for (std::size_t i = 0; i < g_keeper.session_count; ++i)
    if (g_keeper.sessions[i].id == s) return &g_keeper.sessions[i];
  return nullptr;
}

bool keeper_has_session(std::uint32_t s) { return keeper_session(s) != nullptr; }

bool parse_decimal(const char* p, const char* end, std::uint64_t& out) {
  if (p == end) return false;
  std::uint64_t v = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  out = v;
  return true;
}

void keeper_forget_session(std::uint32_t s) {
  for (std::size_t i = 0; i < g_keeper.session_count; ++i) {
    if (g_keeper.sessions[i].id == s) {
      g_keeper.sessions[i] = g_keeper.sessions[--g_keeper.session_count];
      return;
    }
  }
}

void keeper_reply_count();

void keeper_command(const char* line, std::size_t len) {
  constexpr char kSession[] = "session ";
  constexpr char kForget[] = "forget ";
  if (len == 3 && std::memcmp(line, "arm", 3) == 0) {
    g_keeper.armed = true;
  } else if (len == 6 && std::memcmp(line, "disarm", 6) == 0) {
    g_keeper.armed = false;
  } else if (len == 5 && std::memcmp(line, "count", 5) == 0) {
    keeper_reply_count();
  } else if (len > sizeof kSession - 1 && std::memcmp(line, kSession, sizeof kSession - 1) == 0) {
    // "session <id> <leader start time>"
    const char* id_text = line + sizeof kSession - 1;
    const char* end = line + len;
    const char* space = static_cast<const char*>(std::memchr(id_text, ' ', static_cast<std::size_t>(end - id_text)));
    std::uint64_t s = 0;
    std::uint64_t start = 0;
    if (space != nullptr && parse_decimal(id_text, space, s) && parse_decimal(space + 1, end, start) && s != 0 &&
        s <= UINT32_MAX && !keeper_has_session(static_cast<std::uint32_t>(s)) &&
        g_keeper.session_count < kMaxSessions) {
      g_keeper.sessions[g_keeper.session_count++] = KeeperSession{static_cast<std::uint32_t>(s), start};
    }
  } else if (len > sizeof kForget - 1 && std::memcmp(line, kForget, sizeof kForget - 1) == 0) {
    std::uint64_t s = 0;
    if (parse_decimal(line + sizeof kForget - 1, line + len, s) && s <= UINT32_MAX)
      keeper_forget_session(static_cast<std::uint32_t>(s));
  }
}

// Session and start time of a live process from its stat file; false for a
// zombie or a process that is gone.
bool keeper_read_stat(const char* pid_text, std::uint32_t& session, std::uint64_t& start) {
  char path[64] = "/proc/";
  std::size_t n = 6;
  for (const char* p = pid_text; *p && n < 50; ++p) path[n++] = *p;
  std::memcpy(path + n, "/stat", 6);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got = ::read(fd, g_keeper.stat, sizeof g_keeper.stat - 1);
  ::close(fd);
  if (got <= 0) return false;
  const char* text = g_keeper.stat;
  const char* end = text + got;
  const char* close = nullptr;
  for (const char* p = text; p < end; ++p)
    if (*p == ')') close = p;
  if (close == nullptr) return false;
  // Fields from 3 (state) on, split at single spaces.
  int field = 2;
  const char* p = close + 1;
  std::uint64_t value = 0;
  while (p < end && field < 22) {
    while (p < end && *p == ' ') ++p;
    const char* start_of = p;
    while (p < end && *p != ' ' && *p != '\n') ++p;
    ++field;
    if (field == 3 && (*start_of == 'Z' || *start_of == 'X' || *start_of == 'x')) return false;
    if (field == 6) {
      if (!parse_decimal(start_of, p, value)) return false;
      session = static_cast<std::uint32_t>(value);
    }
    if (field == 22) {
      if (!parse_decimal(start_of, p, value)) return false;
      start = value;
    }
  }
  return field == 22;
}

// A remembered session whose leader id now belongs to a process with
// another start time has ended and its id was taken again: nothing in it
// is the engine's.
bool keeper_session_is_ours(std::uint32_t s) {
  const KeeperSession* known = keeper_session(s);
  if (known == nullptr) return false;
  if (known->leader_start == 0) return true;
  char text[16];
  char* p = text + sizeof text;
  *--p = '\0';
  std::uint32_t v = s;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  std::uint32_t leader_session = 0;
  std::uint64_t leader_start = 0;
  // A leader that is gone (or a zombie) leaves its id unused while others
  // are in its session.
  if (!keeper_read_stat(p, leader_session, leader_start)) return true;
  return leader_start == known->leader_start;
}

enum class ScanAction { kCount, kKill };

// One pass over /proc. Counting, the number of live members; killing, the
// number of members sent SIGKILL. A member the keeper may not signal
// doesn't count, so it can't keep the keeper scanning.
std::uint64_t keeper_scan(ScanAction action) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  std::uint64_t found = 0;
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, g_keeper.dirents, sizeof g_keeper.dirents);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct linux_dirent64 {
        ino64_t d_ino;
        off64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
        char d_name[1];
      };
      auto* d = reinterpret_cast<linux_dirent64*>(g_keeper.dirents + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      std::uint64_t pid = 0;
      if (!parse_decimal(name, name + std::strlen(name), pid) || pid == 0) continue;
      std::uint32_t session = 0;
      std::uint64_t start = 0;
      if (!keeper_read_stat(name, session, start) || !keeper_session_is_ours(session)) continue;
      if (action == ScanAction::kCount) {
        ++found;
        continue;
      }
      int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
      if (pidfd < 0) continue;
      std::uint32_t session2 = 0;
      std::uint64_t start2 = 0;
      // Signalled only when the descriptor is bound to the process just read.
      if (keeper_read_stat(name, session2, start2) && start2 == start && keeper_session_is_ours(session2) &&
          ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0)
        ++found;
      ::close(pidfd);
    }
  }
  ::close(dir);
  return found;
}

// "members <count>\n". The asker reads up to the newline, so a reply cut
// short by a failed send only ends its wait at its limit.
void keeper_reply_count() {
  std::uint64_t count = keeper_scan(ScanAction::kCount);
  char digits[24];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + count % 10);
    count /= 10;
  } while (count != 0);
  constexpr char kMembers[] = "members ";
  std::size_t len = sizeof kMembers - 1;
  std::memcpy(g_keeper.reply, kMembers, len);
  while (n > 0) g_keeper.reply[len++] = digits[--n];
  g_keeper.reply[len++] = '\n';
  for (std::size_t done = 0; done < len;) {
    const ssize_t w = retry_on_eintr([&] { return ::send(kKeeperFd, g_keeper.reply + done, len - done, MSG_NOSIGNAL); });
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

[[noreturn]] void keeper_main(int command_fd) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, nullptr);
  ::sigaction(SIGHUP, &ignore, nullptr);
  ::sigaction(SIGTERM, &ignore, nullptr);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  int null_fd = ::open("/dev/null", O_RDWR);
  if (command_fd != kKeeperFd) {
    if (::dup2(command_fd, kKeeperFd) < 0) ::_exit(1);
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (null_fd >= 0) ::dup2(null_fd, fd);
    else ::close(fd);
  }
  // Above all the launcher's lock: the keeper must never hold the root.
  ::close_range(kKeeperFd + 1, ~0U, 0);
  ::setsid();  // out of the launcher's terminal and process group
  g_keeper.session_count = 0;
  g_keeper.armed = false;
  g_keeper.line_len = 0;
  for (;;) {
    const ssize_t n = retry_on_eintr([] { return ::read(kKeeperFd, g_keeper.io, sizeof g_keeper.io); });
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = g_keeper.io[i];
      if (c == '\n') {
        keeper_command(g_keeper.line, g_keeper.line_len);
        g_keeper.line_len = 0;
      } else if (g_keeper.line_len < sizeof g_keeper.line) {
        g_keeper.line[g_keeper.line_len++] = c;
      }
    }
  }
  if (g_keeper.armed) {
    timespec pause{0, kKillScanPauseNs};
    while (keeper_scan(ScanAction::kKill) != 0) ::nanosleep(&pause, nullptr);
  }
  ::_exit(0);
}

}  // namespace

Result<std::shared_ptr<Job>> Job::create() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(system_error("socketpair", errno));
  OwnedHandle ours(fds[0]);
  OwnedHandle keepers(fds[1]);
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(system_error("fork", errno));
  if (pid == 0) keeper_main(keepers.get());
  keepers.reset();
  return std::shared_ptr<Job>(new Job(std::move(ours), static_cast<std::uint32_t>(pid)));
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

Result<std::uint64_t> Job::count_members() {
  using Clock = std::chrono::steady_clock;
  std::lock_guard lock(mutex_);
  if (auto sent = send_command("count\n"); !sent) return std::unexpected(sent.error());
  // The keeper answers at once; the limit only ends the wait for a peer that
  // is not a keeper and never answers.
  const Clock::time_point deadline = Clock::now() + kKeeperAnswerLimit;
  std::string answer;
  while (answer.empty() || answer.back() != '\n') {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || answer.size() > 32) return fail("no answer from a job keeper");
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
  constexpr std::string_view kMembers = "members ";
  std::uint64_t count = 0;
  const char* digits = answer.data() + kMembers.size();
  const char* end = answer.data() + answer.size() - 1;
  if (!answer.starts_with(kMembers) || !parse_decimal(digits, end, count)) return fail("not a job keeper's answer");
  return count;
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
