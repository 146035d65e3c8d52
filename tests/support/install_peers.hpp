#pragma once
// Peers and fixtures of the install tests: a private temporary folder, a
// child process that is always ended and reaped, the local HTTPS server and
// ZIP archives made at test time.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "platform/child_process.hpp"

namespace orbel::test {

namespace fs = std::filesystem;

inline const char* const kPython = "/usr/bin/python3";

// A fresh folder under the system's temporary folder, removed with the guard.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "orbel-install-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string file_sha256(const fs::path& path) { return sha256_file_hex(path).value_or(""); }

// A started child process; the guard kills and reaps it whatever the test did.
class ChildGuard {
 public:
  // Runs argv with stdout on a pipe the guard reads lines from.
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
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(fds[1], 1);
      if (env) {
        ::execve(args[0], args.data(), envp.data());
      } else {
        ::execv(args[0], args.data());
      }
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~ChildGuard() {
    terminate();
    if (out_) std::fclose(out_);
  }

  // Kills its process group and reaps it.
  void terminate() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of its standard output, without the newline; empty at the end.
  std::string read_line() {
    std::string line;
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) line += static_cast<char>(c);
    return line;
  }

  // Waits for its end; the raw wait status.
  int wait() {
    int status = 0;
    if (pid_ > 0) {
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
      pid_ = -1;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int status_ = 0;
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
  std::string damage;  // "", "flip", "crc", "encrypt"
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
