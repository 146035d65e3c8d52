#include "platform/job.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
  char io[4096];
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

void keeper_command(const char* line, std::size_t len) {
  constexpr char kSession[] = "session ";
  constexpr char kForget[] = "forget ";
  if (len == 3 && std::memcmp(line, "arm", 3) == 0) {
    g_keeper.armed = true;
  } else if (len == 6 && std::memcmp(line, "disarm", 6) == 0) {
    g_keeper.armed = false;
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
  ssize_t got = ::read(fd, g_keeper.io, sizeof g_keeper.io - 1);
  ::close(fd);
  if (got <= 0) return false;
  const char* text = g_keeper.io;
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

// One pass over /proc; true when a member was sent SIGKILL. A member the
// keeper may not signal doesn't count, so it can't keep the keeper scanning.
bool keeper_kill_pass() {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool signalled = false;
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
      int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
      if (pidfd < 0) continue;
      std::uint32_t session2 = 0;
      std::uint64_t start2 = 0;
      // Signalled only when the descriptor is bound to the process just read.
      if (keeper_read_stat(name, session2, start2) && start2 == start && keeper_session_is_ours(session2) &&
          ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0)
        signalled = true;
      ::close(pidfd);
    }
  }
  ::close(dir);
  return signalled;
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
    while (keeper_kill_pass()) ::nanosleep(&pause, nullptr);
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
