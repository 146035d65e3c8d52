// The job keeper: the launcher started again in the keeper role. It holds
// the other end of the launcher's command socket and, once that closes (the
// launcher ended, however it ended) with the job armed, ends every member of
// the job. A program of its own with one thread.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/eintr.hpp"
#include "platform/job.hpp"
#include "platform/linux/job_keeper.hpp"

namespace orbel::platform {
namespace {

constexpr int kKeeperFd = kJobKeeperCommandFd;
constexpr std::size_t kMaxSessions = 16384;
constexpr long kKillScanPauseNs = 10'000'000;

std::atomic<bool> g_role_checked{false};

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

bool send_all(std::string_view text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t w =
        retry_on_eintr([&] { return ::send(kKeeperFd, text.data() + done, text.size() - done, MSG_NOSIGNAL); });
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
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
  (void)send_all(std::string_view(g_keeper.reply, len));
}

// The launcher's end of the command socket is descriptor 3, the standard
// streams are the null device and nothing else is open: the starter saw to
// that, and to the session of its own and the ignored terminal signals.
[[noreturn]] void keeper_main() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Shown by ps and top in place of the image's file name.
  ::prctl(PR_SET_NAME, kJobKeeperRole, 0, 0, 0);
  if (!send_all(kJobKeeperHello) || !send_all("\n")) ::_exit(1);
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

bool job_keeper_role_checked() { return g_role_checked.load(); }

void run_job_keeper_if_started_as_one(int argc, char** argv) {
  g_role_checked.store(true);
  if (argc != 1 || argv[0] == nullptr || std::string_view(argv[0]) != kJobKeeperRole) return;
  // The role alone doesn't make a keeper: the launcher's socket must be there.
  struct stat info {};
  if (::fstat(kKeeperFd, &info) != 0 || !S_ISSOCK(info.st_mode)) return;
  keeper_main();
}

}  // namespace orbel::platform
