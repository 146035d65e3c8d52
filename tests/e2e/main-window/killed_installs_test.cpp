// First installs of the built Orbel killed with SIGKILL at the moments an
// interrupted write would leave something behind, one after the other in the
// same root, then a normal start: it reaches ready, and no temporary file or
// folder of the launcher's naming is left anywhere in the root.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/files.hpp"
#include "e2e/entry/orbel_run.hpp"
#include "install/runtimes.hpp"
#include "platform/process_list.hpp"

namespace orbel::testing {
namespace {

constexpr auto kInstallLimit = std::chrono::seconds(120);
constexpr std::string_view kReady = "supervisor: ready (channel)";

// Every live process below `pid`.
std::vector<platform::ProcessInfo> descendants(std::uint32_t pid) {
  const auto all = platform::list_processes();
  std::vector<platform::ProcessInfo> found;
  std::vector<std::uint32_t> parents = {pid};
  while (!parents.empty()) {
    const std::uint32_t parent = parents.back();
    parents.pop_back();
    for (const auto& p : all) {
      if (p.ppid != parent) continue;
      found.push_back(p);
      parents.push_back(p.pid);
    }
  }
  return found;
}

bool still_running(const platform::ProcessInfo& p) {
  auto now = platform::read_process(p.pid);
  return now && now->start_time == p.start_time;
}

bool any_file_in(const fs::path& dir, const std::function<bool(const std::string&)>& named) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (named(it->path().filename().string())) return true;
  }
  return false;
}

// The names the launcher gives what it writes before it is in place.
bool launcher_temporary(const fs::path& path) {
  const std::string name = path.filename().string();
  const bool in_runtimes = path.parent_path().filename() == "runtimes";
  return atomic_write_temp_owner(name) || name.ends_with(".download") || name.ends_with(".partial") ||
         (in_runtimes && (is_runtime_archive_name(name) || name.starts_with("git-toolkit-")));
}

std::vector<std::string> launcher_temporaries(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (launcher_temporary(it->path())) found.push_back(fs::relative(it->path(), root).string());
  }
  return found;
}

struct Moment {
  const char* name;
  std::function<bool(const fs::path& root, const std::string& log)> reached;
};

TEST(KilledInstalls, LeaveNothingOfTheLaunchersNamingAfterTheNextStart) {
  OrbelHome home;
  const fs::path root = home.root();
  const auto file_in = [](const char* folder, auto named) {
    return [folder, named](const fs::path& r, const std::string&) { return any_file_in(r / folder, named); };
  };
  const auto logged = [](const char* text) {
    return [text](const fs::path&, const std::string& log) { return log.find(text) != std::string::npos; };
  };
  // In the order a first install meets them; each start goes on from where
  // the one before was killed.
  const Moment moments[] = {
      {"the launcher's copy", file_in("bin", [](const std::string& n) { return n == "Orbel.partial"; })},
      {"the model's write",
       file_in("models", [](const std::string& n) { return atomic_write_temp_owner(n).has_value(); })},
      {"the tool kit's download", file_in("runtimes", [](const std::string& n) { return n.ends_with(".download"); })},
      {"the tool kit's unpack",
       [](const fs::path& r, const std::string&) { return fs::exists(r / "runtimes" / ".git-2.53.0.partial"); }},
      {"the clone", [](const fs::path& r, const std::string&) { return fs::exists(r / "app.partial"); }},
      {"bun's download", file_in("runtimes", [](const std::string& n) { return n.starts_with(".bun-"); })},
      {"bun's unpack", file_in("runtimes", [](const std::string& n) { return n == "bun.partial"; })},
      {"the packages", logged("install: installing packages")},
      {"the engine's download", logged("install: downloading pelora-engine")},
      {"the engine's unpack", file_in("runtimes", [](const std::string& n) { return n == "pelora-engine.partial"; })},
  };

  int seen = 0;
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.name);
    const std::size_t before = read_text(home.log()).size();
    OrbelProcess orbel(home, {});
    bool at_moment = false;
    // A tight watch: some moments last only milliseconds. A moment already
    // passed (or missed) kills the start wherever it is.
    while (!orbel.poll()) {
      std::string log = read_text(home.log());
      log.erase(0, std::min(before, log.size()));
      at_moment = moment.reached(root, log);
      if (at_moment || log.find(kReady) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(orbel.poll()) << "the start ended by itself:\n" << read_text(home.log()).substr(before);
    const auto started = descendants(static_cast<std::uint32_t>(orbel.pid()));
    orbel.signal(SIGKILL);
    EXPECT_EQ(orbel.wait(), 128 + SIGKILL);
    // What it started ends by itself (the job keeper ends the engine); the
    // next start must not race a tar or git still writing.
    EXPECT_TRUE(wait_for([&] { return std::ranges::none_of(started, still_running); }, kInstallLimit));
    for (const auto& p : started) {
      if (still_running(p)) ::kill(static_cast<pid_t>(p.pid), SIGKILL);
    }
    if (at_moment) ++seen;
  }
  EXPECT_GT(seen, 0) << "no start was killed at one of its moments";

  const std::size_t before = read_text(home.log()).size();
  OrbelProcess orbel(home, {});
  ASSERT_TRUE(wait_for([&] { return read_text(home.log()).find(kReady, before) != std::string::npos; },
                       kInstallLimit))
      << read_text(home.log()).substr(before);
  orbel.signal(SIGTERM);
  EXPECT_EQ(orbel.wait(kInstallLimit), 0);
  EXPECT_EQ(launcher_temporaries(root), std::vector<std::string>{});
}

}  // namespace
}  // namespace orbel::testing
