// First installs of the built Orbel killed with SIGKILL at the moments an
// interrupted write, or a tar, git or bun still running, would leave
// something behind, one after the other in the same root, then a normal
// start. Each start runs under strace, which holds its moment open: it
// delays the rename that ends a write of the launcher's own, or a write or
// read of the child at work, where only strace can let it go on. The
// launcher is killed only while its trace shows that call entered and held
// by the process the moment names, so a start that passes its moment
// unheld fails instead of being killed at a later one. Everything it
// started that is held has a SIGKILL waiting (one left running has none);
// then strace is killed, which lets what it held go on to its end, and
// nothing has its executable or working folder in the root any more.
// The last start reaches ready with a clean checkout, and no temporary file
// or folder of the launcher's naming is left in the root.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string_view>

#include "core/files.hpp"
#include "e2e/entry/orbel_run.hpp"
#include "install/git_toolkit.hpp"
#include "install/pinned_download.hpp"
#include "install/runtimes.hpp"
#include "platform/job.hpp"
#include "platform/process_list.hpp"

namespace orbel::testing {
namespace {

constexpr auto kInstallLimit = std::chrono::seconds(120);
// What a killed launcher started ends with it: this only bounds a broken run.
constexpr auto kLeftRunningLimit = std::chrono::seconds(30);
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

template <class T, class F>
std::string joined(const std::vector<T>& items, F line_of) {
  std::string text;
  for (const auto& item : items) text += line_of(item) + "\n";
  return text;
}

// The launcher strace started: its child that is no job keeper.
std::optional<std::uint32_t> launcher_under(pid_t strace) {
  for (const auto& p : platform::list_processes()) {
    if (p.ppid == static_cast<std::uint32_t>(strace) && p.comm != platform::kJobKeeperRole) return p.pid;
  }
  return std::nullopt;
}

// What strace holds for a moment: the `calls` that name `path` (or a
// descriptor open on it). strace picks a rename by its old name only, so a
// rename onto `path` is held by its place instead: the `when`-th call of its
// kind in a thread.
struct Hold {
  fs::path path;
  std::string calls;
  int when = 0;
};

// The built Orbel under strace with `hold`'s calls held, each written to
// `trace` as it is entered (strace writes a call's start before delaying it),
// with the file behind each descriptor.
std::vector<std::string> holding(const Hold& hold, const fs::path& trace) {
  std::vector<std::string> argv = {kStrace.string(), "-f", "-y", "-o", trace.string()};
  std::string inject = "inject=" + hold.calls + ":delay_enter=" + kHold;
  if (hold.when == 0) {
    argv.insert(argv.end(), {"-P", hold.path.string()});
  } else {
    inject += ":when=" + std::to_string(hold.when);
  }
  argv.insert(argv.end(), {"-e", "trace=" + hold.calls, "-e", inject, ORBEL_EXE});
  return argv;
}

// A call strace holds: the thread that entered it and the line it began.
struct HeldCall {
  std::uint32_t tid = 0;
  std::string line;
};

// A line of a trace of several threads: the thread's id, then what it did.
struct TracedLine {
  std::uint32_t tid = 0;
  std::string_view event;
};

std::optional<TracedLine> split_traced(std::string_view line) {
  const auto digits = line.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos || line[digits] != ' ') return std::nullopt;
  const auto event = line.find_first_not_of(' ', digits);
  if (event == std::string_view::npos) return std::nullopt;
  return TracedLine{static_cast<std::uint32_t>(std::stoul(std::string(line.substr(0, digits)))), line.substr(event)};
}

// The name of the call an event began, if it began one.
std::string_view call_of(std::string_view event) {
  const auto open = event.find('(');
  return open == std::string_view::npos ? std::string_view() : event.substr(0, open);
}

// The calls of `hold` on its path the trace shows entered and not returned.
std::vector<HeldCall> held_calls(const fs::path& trace, const Hold& hold) {
  std::vector<HeldCall> found;
  std::istringstream lines(read_text(trace));
  for (std::string line; std::getline(lines, line);) {
    const auto traced = split_traced(line);
    if (!traced) continue;
    if (traced->event.find(" resumed>") != std::string_view::npos) {
      std::erase_if(found, [&](const HeldCall& call) { return call.tid == traced->tid; });
      continue;
    }
    if (traced->event.find(" = ") != std::string_view::npos ||
        traced->event.find(hold.path.string()) == std::string_view::npos) {
      continue;
    }
    std::istringstream names(hold.calls);
    for (std::string name; std::getline(names, name, ',');) {
      if (name == call_of(traced->event)) found.push_back({traced->tid, line});
    }
  }
  return found;
}

std::optional<std::string> status_field(std::uint32_t tid, std::string_view field) {
  std::istringstream status(read_text("/proc/" + std::to_string(tid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      const auto value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return std::nullopt;
}

// The process of thread `tid`, while that thread is stopped by its tracer.
std::optional<std::uint32_t> stopped_in(std::uint32_t tid) {
  const auto state = status_field(tid, "State");
  const auto tgid = status_field(tid, "Tgid");
  if (!state || !tgid || !state->starts_with("t")) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(*tgid));
}

// Where a first install keeps the model and the two runtimes' executables,
// relative to its root: learnt from one that ran to the end.
struct InstalledNames {
  fs::path model;
  fs::path bun;
  fs::path engine;
  // The model is put in place by its thread's model_rename-th rename.
  int model_rename = 0;
};

// The place of the rename onto `target` among its thread's renames.
int rename_place(const fs::path& trace, const fs::path& target) {
  std::map<std::uint32_t, int> renames;
  std::istringstream lines(read_text(trace));
  for (std::string line; std::getline(lines, line);) {
    const auto traced = split_traced(line);
    if (!traced || call_of(traced->event) != "rename") continue;
    ++renames[traced->tid];
    if (traced->event.find(", \"" + target.string() + "\")") != std::string_view::npos) return renames[traced->tid];
  }
  return 0;
}

InstalledNames names_of_a_whole_install() {
  OrbelHome home;
  const fs::path trace = home.dir() / "renames";
  OrbelProcess orbel(home, {}, {}, {kStrace.string(), "-f", "-o", trace.string(), "-e", "trace=rename", ORBEL_EXE});
  EXPECT_TRUE(wait_for([&] { return orbel.poll() || logged_ready(read_text(home.log())); },
                       kInstallLimit))
      << read_text(home.log());
  if (const auto launcher = launcher_under(orbel.pid())) ::kill(static_cast<pid_t>(*launcher), SIGTERM);
  EXPECT_EQ(orbel.wait(kInstallLimit), 0);
  const fs::path root = home.root();
  const auto named = [](const char* name) { return [name](const fs::path& p) { return p.filename() == name; }; };
  const fs::path model = find_in(root / "models", root, [](const fs::path& p) { return p.extension() == ".vmdl"; });
  return {model, find_in(root / "runtimes", root, named("bun")),
          find_in(root / "runtimes", root, named("pelora-engine")), rename_place(trace, root / model)};
}

struct Moment {
  const char* name;
  Hold held;
  std::function<bool(const fs::path& root, const std::string& log)> reached;
  // The child, working in the root, whose call must be the one held when the
  // start is killed; none: the launcher's own.
  const char* child = nullptr;
};

// Whether `call` is held in the process `moment` names.
bool held_by(const HeldCall& call, const Moment& moment, std::uint32_t launcher, const fs::path& root) {
  const auto process = stopped_in(call.tid);
  if (!process) return false;
  if (moment.child == nullptr) return *process == launcher;
  const std::string proc = "/proc/" + std::to_string(*process);
  const auto cwd = platform::process_working_folder(*process);
  return read_text(proc + "/comm") == std::string(moment.child) + "\n" && cwd &&
         inside(cwd->string(), fs::weakly_canonical(root).string());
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
void kill_inside(const OrbelHome& home, const Moment& moment, const fs::path& trace) {
  const fs::path root = home.root();
  const std::size_t before = read_text(home.log()).size();
  OrbelProcess strace(home, {}, {}, holding(moment.held, trace));
  std::optional<std::uint32_t> launcher;
  std::vector<HeldCall> held;
  std::string log;
  // The moment is held open until the launcher is killed: a start that
  // ends, gets ready, or is held at another call instead fails here.
  const auto at_moment = [&] {
    log = read_text(home.log());
    log.erase(0, std::min(before, log.size()));
    launcher = launcher_under(strace.pid());
    held = held_calls(trace, moment.held);
    return launcher && moment.reached(root, log) &&
           std::ranges::any_of(held, [&](const HeldCall& call) { return held_by(call, moment, *launcher, root); });
  };
  bool reached = false;
  wait_for([&] { return (reached = at_moment()) || strace.poll() || logged_ready(log); }, kInstallLimit);
  ASSERT_TRUE(reached) << "the start was not held at its moment; held:\n"
      << joined(held, [](const HeldCall& call) { return call.line; }) << "log:\n" << log;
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
  ASSERT_NE(names.model_rename, 0) << "no rename put the model in place";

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
      {"the launcher's copy", {root / "bin" / "Orbel.partial", kRenames},
       file_in("bin", [](const std::string& n) { return n == "Orbel.partial"; })},
      // As many renames come before it as in a first start: the one killed
      // before this one made none.
      {"the model's write", {root / names.model, "rename", names.model_rename},
       file_in("models", [](const std::string& n) { return atomic_write_temp_owner(n).has_value(); })},
      {"the tool kit's download", {runtimes / (toolkit_archive_name() + std::string(kDownloadSuffix)), kRenames},
       file_in("runtimes", [](const std::string& n) { return n.ends_with(".download"); })},
      {"tar unpacking the tool kit", {runtimes / toolkit_partial_name() / "cmd" / "git", "write"},
       [&](const fs::path&, const std::string&) { return fs::exists(runtimes / toolkit_partial_name()); }, "tar"},
      {"git cloning", {root / "app.partial" / ".git" / "config.lock", "write"},
       [](const fs::path& r, const std::string&) { return fs::exists(r / "app.partial"); }, "git"},
      {"bun's download", {runtimes / (".bun-" + version_of(names.bun, "bun") + ".zip.download"), kRenames},
       file_in("runtimes", [](const std::string& n) { return n.starts_with(".bun-"); })},
      {"bun's unpack", {partial_of(names.bun), kRenames},
       file_in("runtimes", [](const std::string& n) { return n == "bun.partial"; })},
      {"bun installing the packages", {root / "app" / "package.json", "read,pread64,readv"},
       logged("install: installing packages"), "bun"},
      {"the engine's download",
       {runtimes / (".pelora-engine-" + version_of(names.engine, "pelora-engine") + ".download.zip.download"),
        kRenames},
       logged("install: downloading pelora-engine")},
      {"the engine's unpack", {partial_of(names.engine), kRenames},
       file_in("runtimes", [](const std::string& n) { return n == "pelora-engine.partial"; })},
  };

  int nth = 0;
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.name);
    kill_inside(home, moment, home.dir() / ("trace-" + std::to_string(++nth)));
    if (::testing::Test::HasFatalFailure()) return;
  }

  const std::size_t before = read_text(home.log()).size();
  OrbelProcess orbel(home, {});
  ASSERT_TRUE(wait_for([&] { return logged_ready(read_text(home.log()), before); },
                       kInstallLimit))
      << read_text(home.log()).substr(before);
  orbel.signal(SIGTERM);
  EXPECT_EQ(orbel.wait(kInstallLimit), 0);
  EXPECT_EQ(launcher_temporaries(root), std::vector<std::string>{});
  expect_clean_checkout(root / "app");
}

}  // namespace
}  // namespace orbel::testing
