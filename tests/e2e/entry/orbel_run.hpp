#pragma once
// Starts the built Orbel as a user would, with its home and data folders in a
// temporary folder of the test's own.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/child_process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace orbel::testing {

namespace fs = std::filesystem;

class OrbelHome {
 public:
  // `data_name`: the data folder's name in the test's folder; a long one
  // makes a long root.
  explicit OrbelHome(std::string data_name = "data") : data_name_(std::move(data_name)) {
    fs::create_directories(home());
  }
  fs::path dir() const { return temp_.path(); }
  fs::path home() const { return dir() / "home"; }
  fs::path data() const { return dir() / data_name_; }
  fs::path root() const { return data() / "Orbel"; }
  fs::path log() const { return root() / "logs" / "launcher.log"; }

  // The environment of a plain start: no display unless one is given.
  std::vector<std::string> env(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> vars = {
        {"HOME", home().string()},
        {"XDG_DATA_HOME", data().string()},
        {"PATH", "/usr/bin:/bin"},
    };
    for (const auto& [k, v] : extra) vars[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
  }

  // Makes the root as a first start would have left it.
  void make_root() const {
    fs::create_directories(root());
    fs::permissions(root(), fs::perms::owner_all);
    std::ofstream(root() / "orbel-install.txt", std::ios::binary) << "Orbel private Windows desktop 1";
  }

 private:
  TempFolder temp_{"e2e"};
  std::string data_name_;
};

struct OrbelResult {
  int code = -1;
  std::string out;
  std::string err;
};

// A hang guard only: a start that ends normally takes far less.
inline constexpr std::chrono::seconds kOrbelRunLimit{60};

inline OrbelResult run_orbel(const OrbelHome& home, std::vector<std::string> args,
                             const std::map<std::string, std::string>& extra_env = {}) {
  platform::ChildSpec spec;
  spec.argv = {ORBEL_EXE};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = home.env(extra_env);
  spec.cwd = home.dir();
  spec.time_limit = kOrbelRunLimit;
  auto result = platform::run_child(spec);
  if (!result) return {};
  return {result->timed_out ? -2 : result->status.as_code(), result->out, result->err};
}

inline std::string read_text(const fs::path& path) { return read_file(path); }

// A run is ready once the supervisor logs it, told by the engine's channel or
// by its status file, whichever the supervisor read first (on a loaded
// machine that may be the status file).
inline constexpr std::string_view kReadyLines[] = {"supervisor: ready (channel)", "supervisor: ready (status file)"};

// Whether `log` shows a run ready at or after `from`.
inline bool logged_ready(const std::string& log, std::size_t from = 0) {
  for (std::string_view line : kReadyLines) {
    if (log.find(line, from) != std::string::npos) return true;
  }
  return false;
}

// A started Orbel, ended with SIGKILL and reaped if the test leaves it running.
class OrbelProcess {
 public:
  // `argv` empty: the built Orbel alone. Standard output and error go to files
  // in the home's folder.
  OrbelProcess(const OrbelHome& home, std::vector<std::string> args,
               const std::map<std::string, std::string>& extra_env = {}, std::vector<std::string> argv = {})
      : out_(home.dir() / ("out-" + std::to_string(++counter()))), err_(out_.string() + ".err") {
    if (argv.empty()) argv = {ORBEL_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = home.env(extra_env);
    const std::string cwd = home.dir().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : env) e.push_back(s.data());
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
  }
  ~OrbelProcess() {
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  OrbelProcess(const OrbelProcess&) = delete;
  OrbelProcess& operator=(const OrbelProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const {
    if (!code_) ::kill(pid_, sig);
  }
  // The exit code (128 + N for a signal), once it ended; none while it runs.
  std::optional<int> poll() {
    if (code_) return code_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return code_;
  }
  // Waits for the end; -2 when it runs past the limit (then it is killed).
  int wait(std::chrono::seconds limit = kOrbelRunLimit) {
    return eventually([&] { return poll().has_value(); }, limit) ? *code_ : -2;
  }
  std::string out() const { return read_text(out_); }
  std::string err() const { return read_text(err_); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  std::optional<int> code_;
};

// Waits until `done` holds, as long as a start may take.
template <class F>
bool wait_for(F done, std::chrono::seconds limit = kOrbelRunLimit) {
  return eventually(std::move(done), limit);
}

// A start that does not end by itself (it runs the application until asked
// to stop): SIGTERM once its log shows `logged`, or at once when it is empty.
inline OrbelResult run_orbel_stopped(const OrbelHome& home, std::vector<std::string> args,
                                     const std::string& logged,
                                     const std::map<std::string, std::string>& extra_env = {},
                                     std::vector<std::string> argv = {}) {
  OrbelProcess orbel(home, std::move(args), extra_env, std::move(argv));
  wait_for([&] { return orbel.poll() || read_text(home.log()).find(logged) != std::string::npos; });
  orbel.signal(SIGTERM);
  const int code = orbel.wait();
  return {code, orbel.out(), orbel.err()};
}

// The code a launcher's last log line says it ends with, or -1.
inline int logged_exit_code(const std::string& log) {
  const std::string tag = "launcher: exit ";
  const auto at = log.rfind(tag);
  if (at == std::string::npos) return -1;
  const auto end = log.find('\n', at);
  if (end != std::string::npos && end + 1 != log.size()) return -1;  // not the last line
  return std::atoi(log.c_str() + at + tag.size());
}

}  // namespace orbel::testing
