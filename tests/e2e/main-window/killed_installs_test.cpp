// First installs of the built Orbel killed with SIGKILL at the moments an
// interrupted write, or a curl, tar, git or bun still running, would leave
// something behind, one after the other in the same root, then a normal
// start. Each start runs under strace, which holds its moment open (the exit
// of every child, or the rename that ends a write of the launcher's own), so
// that every start is killed inside its moment. After each kill nothing has
// its executable or working folder in the root any more; the last start
// reaches ready with a clean checkout, and no temporary file or folder of
// the launcher's naming is left anywhere in the root.

#include <gtest/gtest.h>

#include <functional>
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
// How long a moment is held open: long enough for the watch below to see it
// on a loaded machine. Every child a held start runs costs this much.
constexpr const char* kHold = "3s";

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

// Every live process whose executable or working folder is in `root`.
std::vector<std::string> running_in(const fs::path& root) {
  const std::string folder = fs::weakly_canonical(root).string();
  std::vector<std::string> found;
  for (const auto& p : platform::list_processes()) {
    const auto cwd = platform::process_working_folder(p.pid);
    if (inside(p.exe, folder) || (cwd && inside(cwd->string(), folder))) {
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

// The built Orbel under strace, with every child's exit held open.
std::vector<std::string> holding_child_exits() {
  return {kStrace.string(), "-f", "-o", "/dev/null", "-e", "trace=exit_group",
          "-e", std::string("inject=exit_group:delay_enter=") + kHold, ORBEL_EXE};
}

// The built Orbel under strace, with the renames that name or take `path`
// held open: the write that ends in them is whole, and not yet in place.
std::vector<std::string> holding_renames_of(const fs::path& path) {
  return {kStrace.string(), "-f", "-o", "/dev/null", "-P", path.string(), "-e", "trace=rename,renameat,renameat2",
          "-e", std::string("inject=rename,renameat,renameat2:delay_enter=") + kHold, ORBEL_EXE};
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
};

void expect_clean_checkout(const fs::path& app) {
  platform::ChildSpec git;
  git.argv = {"/usr/bin/git", "-C", app.string(), "status", "--porcelain"};
  git.env = {"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
  auto ran = platform::run_child(git);
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_EQ(exit_description(ran->status), "exit 0") << ran->err;
  EXPECT_EQ(ran->out, "");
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
  // In the order a first install meets them; each start goes on from where
  // the one before was killed.
  const Moment moments[] = {
      {"the launcher's copy", holding_renames_of(root / "bin" / "Orbel.partial"),
       file_in("bin", [](const std::string& n) { return n == "Orbel.partial"; })},
      {"the model's write", holding_renames_of(root / names.model),
       file_in("models", [](const std::string& n) { return atomic_write_temp_owner(n).has_value(); })},
      {"the tool kit's download", holding_child_exits(),
       file_in("runtimes", [](const std::string& n) { return n.ends_with(".download"); })},
      {"the tool kit's unpack", holding_child_exits(),
       [](const fs::path& r, const std::string&) { return fs::exists(r / "runtimes" / ".git-2.53.0.partial"); }},
      {"the clone", holding_child_exits(),
       [](const fs::path& r, const std::string&) { return fs::exists(r / "app.partial"); }},
      {"bun's download", holding_child_exits(),
       file_in("runtimes", [](const std::string& n) { return n.starts_with(".bun-"); })},
      {"bun's unpack", holding_renames_of(partial_of(names.bun)),
       file_in("runtimes", [](const std::string& n) { return n == "bun.partial"; })},
      {"the packages", holding_child_exits(), logged("install: installing packages")},
      {"the engine's download", holding_child_exits(), logged("install: downloading pelora-engine")},
      {"the engine's unpack", holding_renames_of(partial_of(names.engine)),
       file_in("runtimes", [](const std::string& n) { return n == "pelora-engine.partial"; })},
  };

  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.name);
    const std::size_t before = read_text(home.log()).size();
    OrbelProcess strace(home, {}, {}, moment.held);
    bool at_moment = false;
    // A tight watch: the moment is held open, yet a start that passed it
    // must not run on into the next one.
    while (!strace.poll()) {
      std::string log = read_text(home.log());
      log.erase(0, std::min(before, log.size()));
      at_moment = moment.reached(root, log);
      if (at_moment || log.find(kReady) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(at_moment) << "the start passed its moment:\n" << read_text(home.log()).substr(before);
    const auto launcher = launcher_under(strace.pid());
    ASSERT_TRUE(launcher) << "no launcher under strace";
    ASSERT_EQ(::kill(static_cast<pid_t>(*launcher), SIGKILL), 0);
    // Nothing the launcher started runs on, held or not: the next start
    // can't meet a curl, tar, git or bun still writing.
    EXPECT_TRUE(wait_for([&] { return running_in(root).empty(); }, kLeftRunningLimit)) << joined(running_in(root));
    EXPECT_EQ(strace.wait(kInstallLimit), 128 + SIGKILL);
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
