#pragma once
// Peers and fixtures of the install tests: the shared temporary folder and
// file helpers, a child process that is always ended and reaped with its
// process group, an install root with its log, the local HTTPS server and
// ZIP archives made at test time.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "install/desktop_entry.hpp"
#include "install/ensure_installed.hpp"
#include "install/install_context.hpp"
#include "platform/child_process.hpp"
#include "install/shell_fs_ops.hpp"
#include "shell/shell.h"
#include "support/files.hpp"
#include "support/process_guard.hpp"
#include "support/temp_folder.hpp"

namespace orbel::test {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::count_of;
using testing::entry_names;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

inline const char* const kPython = "/usr/bin/python3";

inline std::string file_sha256(const fs::path& path) { return sha256_file_hex(path).value_or(""); }

// The install's shortcut steps on `data`, a folder of the test's own in place
// of the user's data folder: the entries in its `applications`, the icon in
// its `icons`.
inline void use_data_folder(InstallServices& services, const fs::path& data) {
  const std::string applications = (data / "applications").string();
  services.app_shortcut_present = [applications] {
    shell_fs_ops ops = shell_fs_ops_for_this_process();
    return app_shortcut_present(&ops, applications.c_str(), nullptr, 0);
  };
  services.ensure_start_menu_shortcut = [data](const fs::path& launcher, const fs::path& root) {
    return ensure_desktop_shortcut(data, launcher, root);
  };
}

// A started child in a process group of its own, with its standard output
// on a pipe; the guard kills the group and reaps the child whatever the
// test did.
class ChildGuard {
 public:
  explicit ChildGuard(const std::vector<std::string>& argv, const std::vector<std::string>* env = nullptr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    if (env) {
      for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
    }
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::setpgid(0, 0);
      ::dup2(fds[1], 1);
      if (env) {
        ::execve(args[0], args.data(), envp.data());
      } else {
        ::execv(args[0], args.data());
      }
      ::_exit(127);
    }
    // Set from both sides, so the group exists before anyone signals it.
    ::setpgid(pid, pid);
    process_ = testing::ProcessGuard::child(pid);
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~ChildGuard() {
    terminate();
    if (out_) std::fclose(out_);
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  pid_t pid() const { return process_.pid(); }

  // Kills its process group (what it started too) and reaps it.
  void terminate() {
    if (process_.valid() && !status_) ::kill(-process_.pid(), SIGKILL);
    (void)wait();
  }

  // The next line of its standard output, without the newline; empty at the end.
  std::string read_line() {
    std::string line;
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) line += static_cast<char>(c);
    return line;
  }

  // Waits for its end; the raw wait status.
  int wait() {
    if (!status_) status_ = process_.wait(std::chrono::minutes(10)).value_or(-1);
    return *status_;
  }

 private:
  testing::ProcessGuard process_;
  FILE* out_ = nullptr;
  std::optional<int> status_;
};

// An install root ("Orbel") in the test's own folder, with the launcher log
// in that folder while the test runs.
class InstallRootTest : public ::testing::Test {
 protected:
  InstallRootTest() {
    context_.layout.root = dir_ / "Orbel";
    fs::create_directories(context_.layout.root);
  }
  // Later lines of this process go where no other test looks.
  void TearDown() override { init_log(dir_ / "closed" / "launcher.log", false); }

  std::string log() const { return log_.text(); }
  fs::path runtimes() const { return context_.layout.runtimes_dir(); }

  TempFolder dir_;
  CapturedLog log_{dir_.path()};
  InstallContext context_;
};

// scripts/https-test-server serving `root` on a free port of 127.0.0.1.
class HttpsServer {
 public:
  HttpsServer(const fs::path& root, const fs::path& cert_dir)
      : cert_(cert_dir / "cert.pem"),
        child_({kPython, ORBEL_SOURCE_DIR "/scripts/https-test-server", "--root", root.string(), "--cert-dir",
                cert_dir.string()}) {
    std::string line = child_.read_line();
    if (!line.starts_with("port ")) throw std::runtime_error("the test server did not start: " + line);
    port_ = std::stoi(line.substr(5));
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  int port() const { return port_; }
  // The environment curl trusts the server's certificate with.
  std::vector<std::string> curl_environment() const {
    return {"PATH=/usr/bin:/bin", "CURL_CA_BUNDLE=" + cert_.string()};
  }
  // Ends the server now (a stalled transfer then fails at once).
  void stop() { child_.terminate(); }

 private:
  fs::path cert_;
  ChildGuard child_;
  int port_ = 0;
};

struct ZipOptions {
  std::string method = "deflated";  // or "stored"
  bool zip64 = false;
  std::string damage;  // "", "flip", "crc", "encrypt", "size"
};

// An archive at `out` holding each (name, file) pair.
inline void make_zip(const fs::path& out, const std::vector<std::pair<std::string, fs::path>>& entries,
                     const ZipOptions& options = {}) {
  platform::ChildSpec spec;
  spec.argv = {kPython, ORBEL_SOURCE_DIR "/tests/fixtures/zip/make_zip.py", out.string(), "--method",
               options.method};
  if (options.zip64) spec.argv.push_back("--zip64");
  if (!options.damage.empty()) spec.argv.insert(spec.argv.end(), {"--damage", options.damage});
  for (const auto& [name, file] : entries) spec.argv.push_back(name + "=" + file.string());
  spec.env = {"PATH=/usr/bin:/bin"};
  auto ran = platform::run_child(spec);
  if (!ran || ran->status.code != 0 || ran->status.kind != ExitStatus::kExited) {
    throw std::runtime_error("make_zip failed: " + (ran ? ran->err : ran.error().text));
  }
}

}  // namespace orbel::test
