// First installs of the built Orbel killed with SIGKILL at the moments an
// interrupted write, or a tar, git or bun still running, would leave
// something behind, one after the other in the same root, then a normal
// start. Each start runs under strace, which holds its moment open: it
// delays the rename that ends a write of the launcher's own, or a write or
// read of the child at work, where only strace can let it go on. The
// launcher is killed: everything it started that is held has a SIGKILL
// waiting (one left running has none); then strace is killed, which lets
// what it held go on to its end, and nothing has its executable or working
// folder in the root any more.
// The last start reaches ready with a clean checkout, and no temporary file
// or folder of the launcher's naming is left in the root.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <thread>

#include "core/files.hpp"
#include "e2e/entry/orbel_run.hpp"
#include "install/runtimes.hpp"
#include "platform/job.hpp"
#include "platform/process_list.hpp"

namespace orbel::testing {
namespace {

constexpr auto kInstallLimit = std::chrono::seconds(120);
// What a killed launcher started ends with it: this only bounds a broken run.
constexpr auto kLeftRunningLimit = std::chrono::seconds(30);
constexpr std::string_view kReady = "supervisor: ready (channel)";
// scripts/setup installs it.
const fs::path kStrace = "/usr/bin/strace";
// A held call waits past any watch of it; the tracer's end lets it go on.
constexpr const char* kHold = "120s";
constexpr const char* kRenames = "rename,renameat,renameat2";

bool any_file_in(const fs::path& dir, const std::function<bool(const std::string&)>& named) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (named(it->path().filename().string())) return true;
  }
  return false;
}

// The one entry under `dir` (recursively) that `named` picks, relative to
// `base`; empty when there is none.
fs::path find_in(const fs::path& dir, const fs::path& base, const std::function<bool(const fs::path&)>& named) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (named(it->path())) return fs::relative(it->path(), base);
  }
  return {};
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

bool inside(const std::string& path, const std::string& folder) {
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

// A SIGKILL waits for the process (held by its tracer, it can't act on it
// yet).
bool being_killed(std::uint32_t pid) {
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  constexpr unsigned long long kKillBit = 1ULL << (SIGKILL - 1);
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
    if (std::stoull(line.substr(line.find(':') + 1), nullptr, 16) & kKillBit) return true;
  }
  return false;
}

// Every live process whose executable or working folder is in `root`, but
// for those `left_out` names.
std::vector<std::string> running_in(const fs::path& root,
                                    const std::function<bool(const platform::ProcessInfo&)>& left_out = {}) {
  const std::string folder = fs::weakly_canonical(root).string();
  std::vector<std::string> found;
  for (const auto& p : platform::list_processes()) {
    const auto cwd = platform::process_working_folder(p.pid);
    if ((inside(p.exe, folder) || (cwd && inside(cwd->string(), folder))) && !(left_out && left_out(p))) {
      found.push_back(std::to_string(p.pid) + " " + p.comm + " in " + (cwd ? cwd->string() : std::string("?")));
    }
  }
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The launcher strace started: its child that is no job keeper.
std::optional<std::uint32_t> launcher_under(pid_t strace) {
  for (const auto& p : platform::list_processes()) {
    if (p.ppid == static_cast<std::uint32_t>(strace) && p.comm != platform::kJobKeeperRole) return p.pid;
  }
  return std::nullopt;
}

// The built Orbel under strace, with the `calls` that name `path` (or a
// descriptor open on it) held.
std::vector<std::string> holding(const fs::path& path, const std::string& calls) {
  return {kStrace.string(), "-f", "-o", "/dev/null", "-P", path.string(), "-e", "trace=" + calls,
          "-e", "inject=" + calls + ":delay_enter=" + kHold, ORBEL_EXE};
}

// Where a first install keeps the model and the two runtimes' executables,
// relative to its root: learnt from one that ran to the end.
struct InstalledNames {
  fs::path model;
  fs::path bun;
  fs::path engine;
};

InstalledNames names_of_a_whole_install() {
  OrbelHome home;
  OrbelProcess orbel(home, {});
  EXPECT_TRUE(wait_for([&] { return orbel.poll() || read_text(home.log()).find(kReady) != std::string::npos; },
                       kInstallLimit))
      << read_text(home.log());
  orbel.signal(SIGTERM);
  EXPECT_EQ(orbel.wait(kInstallLimit), 0);
  const fs::path root = home.root();
  const auto named = [](const char* name) { return [name](const fs::path& p) { return p.filename() == name; }; };
  return {find_in(root / "models", root, [](const fs::path& p) { return p.extension() == ".vmdl"; }),
          find_in(root / "runtimes", root, named("bun")), find_in(root / "runtimes", root, named("pelora-engine"))};
}

struct Moment {
  const char* name;
  std::vector<std::string> held;
  std::function<bool(const fs::path& root, const std::string& log)> reached;
  // The child that must be held at its work in the root when the start is
  // killed.
  const char* child = nullptr;
};

// The child held by its tracer, working in the root.
std::optional<std::uint32_t> held_in(const fs::path& root, std::string_view child) {
  const std::string folder = fs::weakly_canonical(root).string();
  for (const auto& p : platform::list_processes()) {
    if (p.comm != child) continue;
    const auto cwd = platform::process_working_folder(p.pid);
    const std::string stat = read_text("/proc/" + std::to_string(p.pid) + "/stat");
    const auto state = stat.rfind(") ");
    if (cwd && inside(cwd->string(), folder) && state != std::string::npos && stat.substr(state + 2, 1) == "t") {
      return p.pid;
    }
  }
  return std::nullopt;
}

void expect_clean_checkout(const fs::path& app) {
  platform::ChildSpec git;
  git.argv = {"/usr/bin/git", "-C", app.string(), "status", "--porcelain"};
  git.env = {"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
  auto ran = platform::run_child(git);
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_EQ(exit_description(ran->status), "exit 0") << ran->err;
  EXPECT_EQ(ran->out, "");
}

// Starts the built Orbel held at `moment`, kills it inside the moment, and
// checks that nothing it started runs on.
void kill_inside(const OrbelHome& home, const Moment& moment) {
  const fs::path root = home.root();
  const std::size_t before = read_text(home.log()).size();
  OrbelProcess strace(home, {}, {}, moment.held);
  bool at_moment = false;
  // A tight watch: the moment is held open, yet a start that passed it
  // must not run on into the next one.
  while (!strace.poll()) {
    std::string log = read_text(home.log());
    log.erase(0, std::min(before, log.size()));
    at_moment = moment.reached(root, log) && (moment.child == nullptr || held_in(root, moment.child));
    if (at_moment || log.find(kReady) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(at_moment) << "the start passed its moment:\n" << read_text(home.log()).substr(before);
  const auto launcher = launcher_under(strace.pid());
  ASSERT_TRUE(launcher) << "no launcher under strace";
  ASSERT_EQ(::kill(static_cast<pid_t>(*launcher), SIGKILL), 0);
  // Nothing the launcher started runs on: the next start can't meet a
  // tar, git or bun still writing. A keeper goes once its members are gone.
  const auto ending = [](const platform::ProcessInfo& p) {
    return p.comm == platform::kJobKeeperRole || being_killed(p.pid);
  };
  EXPECT_TRUE(wait_for([&] { return running_in(root, ending).empty(); }, kLeftRunningLimit))
      << joined(running_in(root, ending));
  strace.signal(SIGKILL);
  EXPECT_EQ(strace.wait(kInstallLimit), 128 + SIGKILL);
  EXPECT_TRUE(wait_for([&] { return running_in(root).empty(); }, kLeftRunningLimit)) << joined(running_in(root));
}

TEST(KilledInstalls, AtEachMomentLeaveNothingRunningAndTheNextStartCompletes) {
  ASSERT_TRUE(fs::exists(kStrace)) << "run scripts/setup";
  const InstalledNames names = names_of_a_whole_install();
  ASSERT_FALSE(names.model.empty() || names.bun.empty() || names.engine.empty());

  OrbelHome home;
  const fs::path root = home.root();
  const auto file_in = [](const char* folder, auto named) {
    return [folder, named](const fs::path& r, const std::string&) { return any_file_in(r / folder, named); };
  };
  const auto logged = [](const char* text) {
    return [text](const fs::path&, const std::string& log) { return log.find(text) != std::string::npos; };
  };
  const auto partial_of = [&](const fs::path& file) { return root / (file.string() + ".partial"); };
  const auto version_of = [](const fs::path& file, std::string_view name) {
    return file.parent_path().filename().string().substr(name.size() + 1);
  };
  const fs::path runtimes = root / "runtimes";
  // In the order a first install meets them; each start goes on from where
  // the one before was killed. A write of the launcher's own is held at the
  // rename that puts it in place; a child at its work.
  const Moment moments[] = {
      {"the launcher's copy", holding(root / "bin" / "Orbel.partial", kRenames),
       file_in("bin", [](const std::string& n) { return n == "Orbel.partial"; })},
      {"the model's write", holding(root / names.model, kRenames),
       file_in("models", [](const std::string& n) { return atomic_write_temp_owner(n).has_value(); })},
      {"the tool kit's download", holding(runtimes / "PortableGit-2.53.0.tar.zst.download", kRenames),
       file_in("runtimes", [](const std::string& n) { return n.ends_with(".download"); })},
      {"tar unpacking the tool kit", holding(runtimes / ".git-2.53.0.partial" / "cmd" / "git", "write"),
       [](const fs::path& r, const std::string&) { return fs::exists(r / "runtimes" / ".git-2.53.0.partial"); },
       "tar"},
      {"git cloning", holding(root / "app.partial" / ".git" / "config.lock", "write"),
       [](const fs::path& r, const std::string&) { return fs::exists(r / "app.partial"); }, "git"},
      {"bun's download", holding(runtimes / (".bun-" + version_of(names.bun, "bun") + ".zip.download"), kRenames),
       file_in("runtimes", [](const std::string& n) { return n.starts_with(".bun-"); })},
      {"bun's unpack", holding(partial_of(names.bun), kRenames),
       file_in("runtimes", [](const std::string& n) { return n == "bun.partial"; })},
      {"bun installing the packages", holding(root / "app" / "package.json", "read,pread64,readv"),
       logged("install: installing packages"), "bun"},
      {"the engine's download",
       holding(runtimes / (".pelora-engine-" + version_of(names.engine, "pelora-engine") + ".download.zip.download"),
               kRenames),
       logged("install: downloading pelora-engine")},
      {"the engine's unpack", holding(partial_of(names.engine), kRenames),
       file_in("runtimes", [](const std::string& n) { return n == "pelora-engine.partial"; })},
  };

  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.name);
    kill_inside(home, moment);
    if (::testing::Test::HasFatalFailure()) return;
  }

  const std::size_t before = read_text(home.log()).size();
  OrbelProcess orbel(home, {});
  ASSERT_TRUE(wait_for([&] { return read_text(home.log()).find(kReady, before) != std::string::npos; },
                       kInstallLimit))
      << read_text(home.log()).substr(before);
  orbel.signal(SIGTERM);
  EXPECT_EQ(orbel.wait(kInstallLimit), 0);
  EXPECT_EQ(launcher_temporaries(root), std::vector<std::string>{});
  expect_clean_checkout(root / "app");
}

}  // namespace
}  // namespace orbel::testing
