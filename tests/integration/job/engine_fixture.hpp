#pragma once
// Shared by the job and containment tests: a temporary folder with copies of
// the stand-in engine and their scripts, and bounded waits on real processes.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "supervise/spawn.hpp"
#include "support/files.hpp"
#include "support/process_guard.hpp"
#include "support/temp_folder.hpp"

namespace orbel::testing {

namespace fs = std::filesystem;

inline void write_text(const fs::path& path, const std::string& text) { write_file(path, text); }
inline std::string read_text(const fs::path& path) { return read_file(path); }

// A copy of the stand-in at `path` whose script is `script`.
inline fs::path install_standin(const fs::path& path, const std::string& script) {
  fs::create_directories(path.parent_path());
  fs::copy_file(STANDIN_ENGINE_EXE, path, fs::copy_options::overwrite_existing);
  write_text(fs::path(path.string() + ".script"), script);
  return path;
}

// Polls until `done` holds or the limit passes; the result says which.
inline bool wait_until(const std::function<bool()>& done, double seconds = 20.0) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The state letter of a process, or 0 when it is gone.
inline char process_state(std::uint32_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

inline bool running(std::uint32_t pid) {
  char s = process_state(pid);
  return s != 0 && s != 'Z' && s != 'X';
}

// "{pid} {sid}" lines written by the stand-in's "pidfile".
struct PidLine {
  std::uint32_t pid = 0;
  std::uint32_t sid = 0;
};
inline std::vector<PidLine> read_pidfile(const fs::path& file) {
  std::vector<PidLine> lines;
  std::istringstream in(read_text(file));
  PidLine l;
  while (in >> l.pid >> l.sid) lines.push_back(l);
  return lines;
}

inline SpawnCommand standin_command(const fs::path& exe, const fs::path& cwd, EnvList env = {}) {
  SpawnCommand c;
  c.program = exe;
  c.working_folder = cwd;
  if (env.empty()) env.push_back(EnvEntry{"PATH", "/usr/bin:/bin"});
  c.environment = std::move(env);
  c.pipe_name = (cwd / "no-pipe").string();
  return c;
}

// The launcher log of this test process, in a file of its own.
inline fs::path test_log() {
  static const TempFolder folder("log");
  const fs::path path = folder / "launcher.log";
  // The log is the process's: a test of another suite may have pointed it at
  // a file of its own since, so every test takes it back.
  init_log(path, false);
  return path;
}

}  // namespace orbel::testing
