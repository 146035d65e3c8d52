#pragma once
// Starts the built Orbel as a user would, with its home and data folders in a
// temporary folder of the test's own.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "support/temp_folder.hpp"

namespace orbel::testing {

namespace fs = std::filesystem;

class OrbelHome {
 public:
  OrbelHome() { fs::create_directories(home()); }
  fs::path dir() const { return temp_.path(); }
  fs::path home() const { return dir() / "home"; }
  fs::path data() const { return dir() / "data"; }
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

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace orbel::testing
