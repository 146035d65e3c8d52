// The stand-in engine: plays the application's engine in process tests.
//
// It runs a script, read from the file named by an argument
// "--standin-script=<file>" or else from "<its own path>.script". The
// launcher's start-up removes prefixed variables, so a script can't come
// through the environment. One command per line; blank lines and lines
// starting with "#" are skipped. In every text argument these placeholders
// are filled: {pid} {ppid} {sid} {gen} (PELORA_LAUNCHER_SPAWN_GEN) {now}
// (UTC "YYYY-MM-DDTHH:MM:SS.mmmZ") {ago:<s>} (the same, <s> seconds ago;
// negative for the future) {env:<NAME>}.
//
//   report <file>            write a JSON report: argv, env, open descriptors
//                            (with their targets), pid, ppid, session, process
//                            group, cwd, signals not at their default
//                            disposition, blocked signals
//   pidfile <file>           append "{pid} {sid}\n" to the file
//   say <text> / say-err <text>   a line on standard output / error
//   connect                  connect to PELORA_LAUNCHER_PIPE (a Unix stream
//                            socket); it becomes the current connection
//   close                    close the current connection
//   send <text>              <text> "\n" on the current connection
//   send-crlf <text>         <text> "\r\n"
//   send-hex <hex>           raw bytes, e.g. "ff fe 0a"
//   send-long <n>            one JSON line {"op":"noise","pad":"xx..."} of
//                            exactly <n> bytes before its "\n"
//   record <file>            from now on append every received line to it
//   read <n>                 read <n> lines (or to the end of the stream)
//   on-quit <exit|announce|ignore> [code]
//                            how "quit" is answered by wait-quit: exit with
//                            code, send {"op":"exiting","code":c,"expected":
//                            true} first, or keep reading
//   wait-quit                read lines until "quit" (answered as set) or the
//                            end of the stream (then go on)
//   status <json>            write the status file PELORA_LAUNCHER_STATUS_FILE
//                            (whole, by rename) with the text
//   spawn <exe|self> <script> [args...]
//                            start a program (itself for "self") with
//                            "--standin-script=<script>"; it inherits 0-2,
//                            the session and an ignored SIGTERM; its end is
//                            never reaped (it stays a zombie). Copy the
//                            stand-in under another name or folder for a
//                            git-named or foreign child
//   fork-chain <ms> <max>    each process of a chain forks the next one after
//                            <ms> ms and then waits forever, <max> in all
//   ignore-term              SIGTERM is ignored from now on
//   setsid                   leave the session (start a new one)
//   sleep <ms>
//   wait-file <file>         wait until the file exists
//   exit <code>              exit with the code
//   kill-self <signal>       end by the signal (number), default disposition
//   hang                     wait forever
// The script's end exits with code 0.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

int g_conn = -1;
std::string g_pending;  // received bytes not yet split into lines
std::string g_record;
std::string g_quit_mode = "exit";
int g_quit_code = 0;
std::vector<std::string> g_args;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string time_text(double seconds_ago) {
  auto now = std::chrono::system_clock::now() -
             std::chrono::milliseconds(static_cast<long long>(seconds_ago * 1000));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

std::string fill(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '{') {
      auto end = text.find('}', i);
      if (end != std::string::npos) {
        std::string key = text.substr(i + 1, end - i - 1);
        std::string value;
        bool known = true;
        if (key == "pid") value = std::to_string(getpid());
        else if (key == "ppid") value = std::to_string(getppid());
        else if (key == "sid") value = std::to_string(getsid(0));
        else if (key == "gen") value = env_or_empty("PELORA_LAUNCHER_SPAWN_GEN");
        else if (key == "now") value = time_text(0);
        else if (key.rfind("ago:", 0) == 0) value = time_text(std::atof(key.c_str() + 4));
        else if (key.rfind("env:", 0) == 0) value = env_or_empty(key.c_str() + 4);
        else known = false;
        if (known) {
          out += value;
          i = end + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void send_bytes(const std::string& bytes) {
  if (g_conn >= 0) write_all(g_conn, bytes);
}

void append_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

// One received line without "\n"; false at the end of the stream.
bool read_line(std::string& line) {
  for (;;) {
    auto nl = g_pending.find('\n');
    if (nl != std::string::npos) {
      line = g_pending.substr(0, nl);
      g_pending.erase(0, nl + 1);
      if (!g_record.empty()) append_file(g_record, line + "\n");
      return true;
    }
    if (g_conn < 0) return false;
    char buf[4096];
    ssize_t n = ::read(g_conn, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    g_pending.append(buf, static_cast<std::size_t>(n));
  }
}

void connect_pipe() {
  std::string path = env_or_empty("PELORA_LAUNCHER_PIPE");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) {
    std::cerr << "standin: no pipe to connect to\n";
    if (fd >= 0) ::close(fd);
    return;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::cerr << "standin: connect failed: " << std::strerror(errno) << "\n";
    ::close(fd);
    return;
  }
  if (g_conn >= 0) ::close(g_conn);
  g_conn = fd;
  g_pending.clear();
}

void write_report(const std::string& file) {
  nlohmann::json r;
  r["argv"] = g_args;
  nlohmann::json env = nlohmann::json::array();
  for (char** e = environ; *e; ++e) env.push_back(*e);
  r["env"] = env;
  nlohmann::json fds = nlohmann::json::object();
  // Listed through a directory stream whose own descriptor is left out.
  if (DIR* dir = opendir("/proc/self/fd")) {
    int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      std::error_code ec;
      auto target = fs::read_symlink(fs::path("/proc/self/fd") / e->d_name, ec);
      fds[e->d_name] = ec ? std::string() : target.string();
    }
    closedir(dir);
  }
  r["fds"] = fds;
  r["pid"] = getpid();
  r["ppid"] = getppid();
  r["sid"] = getsid(0);
  r["pgid"] = getpgid(0);
  r["cwd"] = fs::current_path().string();
  nlohmann::json handled = nlohmann::json::array();
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL) handled.push_back(sig);
  }
  r["signals_not_default"] = handled;
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  nlohmann::json blocked = nlohmann::json::array();
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&mask, sig) == 1) blocked.push_back(sig);
  r["blocked_signals"] = blocked;
  std::string tmp = file + ".tmp";
  std::ofstream(tmp) << r.dump();
  fs::rename(tmp, file);
}

void write_status(const std::string& text) {
  std::string file = env_or_empty("PELORA_LAUNCHER_STATUS_FILE");
  if (file.empty()) return;
  std::string tmp = file + ".standin-tmp";
  std::ofstream(tmp, std::ios::binary) << text;
  std::error_code ec;
  fs::rename(tmp, file, ec);
}

void answer_quit() {
  if (g_quit_mode == "ignore") return;
  if (g_quit_mode == "announce")
    send_bytes("{\"op\":\"exiting\",\"code\":" + std::to_string(g_quit_code) + ",\"expected\":true}\n");
  std::exit(g_quit_code);
}

[[noreturn]] void hang() {
  for (;;) pause();
}

void spawn(const std::vector<std::string>& words) {
  std::string exe = words.at(1) == "self" ? fs::read_symlink("/proc/self/exe").string() : words.at(1);
  std::vector<std::string> argv{exe, "--standin-script=" + words.at(2)};
  for (std::size_t i = 3; i < words.size(); ++i) argv.push_back(words[i]);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(exe.c_str(), cargv.data());
    _exit(127);
  }
}

void fork_chain(int ms, int max) {
  for (int i = 1; i < max; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    pid_t pid = fork();
    if (pid != 0) hang();
  }
  hang();
}

std::vector<std::string> split_words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

void run_command(const std::string& raw) {
  auto words = split_words(raw);
  if (words.empty() || words[0][0] == '#') return;
  const std::string& cmd = words[0];
  auto first_space = raw.find_first_not_of(" \t");
  auto after = raw.find(' ', first_space);
  std::string rest = after == std::string::npos ? "" : fill(raw.substr(after + 1));
  if (cmd == "report") write_report(rest);
  else if (cmd == "pidfile") append_file(rest, std::to_string(getpid()) + " " + std::to_string(getsid(0)) + "\n");
  else if (cmd == "say") std::cout << rest << std::endl;
  else if (cmd == "say-err") std::cerr << rest << std::endl;
  else if (cmd == "connect") connect_pipe();
  else if (cmd == "close") {
    if (g_conn >= 0) ::close(g_conn);
    g_conn = -1;
  } else if (cmd == "send") send_bytes(rest + "\n");
  else if (cmd == "send-crlf") send_bytes(rest + "\r\n");
  else if (cmd == "send-hex") {
    std::string bytes;
    for (std::size_t i = 1; i < words.size(); ++i) bytes += static_cast<char>(std::stoi(words[i], nullptr, 16));
    send_bytes(bytes);
  } else if (cmd == "send-long") {
    std::size_t n = std::stoul(words.at(1));
    std::string head = "{\"op\":\"noise\",\"pad\":\"", tail = "\"}";
    std::string line = head + std::string(n > head.size() + tail.size() ? n - head.size() - tail.size() : 0, 'x') + tail;
    send_bytes(line + "\n");
  } else if (cmd == "record") g_record = rest;
  else if (cmd == "read") {
    std::string line;
    for (int i = 0, n = std::stoi(words.at(1)); i < n && read_line(line); ++i) {
    }
  } else if (cmd == "on-quit") {
    g_quit_mode = words.at(1);
    g_quit_code = words.size() > 2 ? std::stoi(words[2]) : 0;
  } else if (cmd == "wait-quit") {
    std::string line;
    while (read_line(line)) {
      if (line.find("\"op\":\"quit\"") != std::string::npos) answer_quit();
    }
  } else if (cmd == "status") write_status(rest);
  else if (cmd == "spawn") spawn(words);
  else if (cmd == "fork-chain") fork_chain(std::stoi(words.at(1)), std::stoi(words.at(2)));
  else if (cmd == "ignore-term") signal(SIGTERM, SIG_IGN);
  else if (cmd == "setsid") setsid();
  else if (cmd == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(words.at(1))));
  else if (cmd == "wait-file") {
    while (!fs::exists(rest)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } else if (cmd == "exit") {
    std::cout.flush();
    std::exit(std::stoi(words.at(1)));
  } else if (cmd == "kill-self") {
    int sig = std::stoi(words.at(1));
    signal(sig, SIG_DFL);
    raise(sig);
    hang();
  } else if (cmd == "hang") hang();
  else std::cerr << "standin: unknown command " << cmd << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  g_args.assign(argv, argv + argc);
  std::string script;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--standin-script=", 0) == 0) script = a.substr(17);
  }
  if (script.empty()) script = fs::read_symlink("/proc/self/exe").string() + ".script";
  std::ifstream in(script);
  if (!in) {
    std::cerr << "standin: no script at " << script << "\n";
    return 0;
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  in.close();
  for (const auto& line : lines) run_command(line);
  return 0;
}
