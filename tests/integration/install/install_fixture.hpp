#pragma once
// A fresh install root in the test's own folder, the carried payload linked
// into this test program, real git and the bun that the payload pins.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/sha256.hpp"
#include "install/ensure_installed.hpp"
#include "install/install_context.hpp"
#include "install/runtimes.hpp"
#include "integration/instance/test_support.hpp"
#include "support/install_peers.hpp"

namespace orbel::testing_support {

namespace fs = std::filesystem;
using TempDir = ::orbel::testing::TempFolder;

inline const fs::path kSystemGit = "/usr/bin/git";
inline const fs::path kBun = fs::path(ORBEL_SOURCE_DIR) / "build" / "tools" / "bun";

// bun takes its package cache from the environment, as the launcher's own
// start sets it; without it bun would fill the user's home. Points it into a
// test's folder for the test's time.
class BunCacheIn {
 public:
  explicit BunCacheIn(const fs::path& folder) { ::setenv(kVariable, folder.c_str(), 1); }
  ~BunCacheIn() { ::unsetenv(kVariable); }
  BunCacheIn(const BunCacheIn&) = delete;
  BunCacheIn& operator=(const BunCacheIn&) = delete;

 private:
  static constexpr const char* kVariable = "BUN_INSTALL_CACHE_DIR";
};

struct ShownProgress {
  std::string stage;
  double progress_from = 0;
  double progress_to = 0;
};

// Records the progress the install shows.
class RecordingSink {
 public:
  void show_progress(std::string_view stage, double from, double to) {
    std::lock_guard lock(mutex_);
    updates_.push_back({std::string(stage), from, to});
  }
  std::vector<ShownProgress> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ShownProgress> updates_;
};

struct InstallBed {
  TempDir dir;
  fs::path root = dir.path() / "Orbel";
  fs::path applications = dir.path() / "applications";
  fs::path icons = dir.path() / "icons";
  CapturedLog log{dir.path()};
  BunCacheIn bun_cache{dir.path() / "bun-cache"};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  int resource_reads = 0;

  InstallContext context() {
    InstallContext s;
    s.layout.root = root;
    s.show_progress = [sink = sink](std::string_view stage, double from, double to) {
      sink->show_progress(stage, from, to);
    };
    return s;
  }

  InstallPayload payload() {
    InstallPayload p = carried_install_payload();
    ResourceLoader real = p.load;
    p.load = [this, real](std::uint16_t id) {
      ++resource_reads;
      return real(id);
    };
    return p;
  }

  InstallServices services() {
    InstallServices s;
    test::use_data_folder(s, dir.path());
    s.ensure_git_toolkit = [](InstallContext&) -> Result<fs::path> { return kSystemGit; };
    // The bun the tree pins, from its ZIP in the build folder.
    s.ensure_bun = [](InstallContext& context, const fs::path& tree) { return ensure_bun(context, tree); };
    return s;
  }

  InstallBed() { fs::create_directories(root); }
};

struct FileMark {
  ino_t inode = 0;
  long mtime_ns = 0;
  long mtime_s = 0;
  bool operator==(const FileMark&) const = default;
};

inline FileMark mark_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim.tv_nsec, st.st_mtim.tv_sec};
}

}  // namespace orbel::testing_support
