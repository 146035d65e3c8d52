// The packages prepare step with real bun (offline) and with small stand-in
// programs where bun's failures are under test.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "install/packages_prepare.hpp"
#include "integration/install/install_fixture.hpp"
#include "platform/child_process.hpp"
#include "support/roles.hpp"

namespace orbel {
namespace {

using testing_support::CapturedLog;
using testing_support::count_of;
using testing_support::kBun;
using testing_support::kSystemGit;
using testing_support::read_text;
using TempDir = ::orbel::testing::TempFolder;

// Makes missing parent folders and replaces the whole file. The stream is a temporary that closes
// at the end of its statement, so a script is no longer open for writing when a test runs it. The
// mode is set by chmod, so neither the umask nor an older file's mode matters.
void write(const fs::path& path, const std::string& text, unsigned mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// An install root with a small workspace in root/app. Tests steer prepare_packages through three
// things here: the lock hash saved in launcher-state.json, the bun.lock it is compared with, and
// the owed record inside .git. The folder is declared first because the later members are built
// from its path. The bun cache is a process-wide variable that is unset with the bed, so beds are
// used one after another.
struct PrepareBed {
  TempDir dir;
  fs::path root = dir.path() / "root";
  fs::path tree = dir.path() / "root" / "app";
  CapturedLog log{dir.path()};
  testing_support::BunCacheIn bun_cache{dir.path() / "bun-cache"};

  PrepareBed() {
    write(tree / "package.json", R"({"name":"t","private":true,"workspaces":["packages/*"]})");
    write(tree / "packages" / "a" / "package.json", R"({"name":"a","version":"1.0.0"})");
    write(tree / "bun.lock", "placeholder");
  }
  InstallContext context() const {
    InstallContext s;
    s.layout.root = root;
    s.git_exe = kSystemGit;
    return s;
  }
  // A stand-in for bun: a shell script run in the tree.
  fs::path fake_bun(const std::string& body) const {
    // One fixed path per bed: a second call replaces the script that the first call returned.
    const fs::path path = dir.path() / "fake-bun";
    write(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
  }
  // Hashed anew at each call, so it follows a bun.lock that was rewritten during the test.
  std::string lock_hash() const { return sha256_file_hex(tree / "bun.lock").value(); }
  std::optional<Json> launcher_state() const {
    auto parsed = parse_json(read_text(root / "launcher-state.json"));
    return parsed ? std::optional<Json>(*parsed) : std::nullopt;
  }
  // The identity comes from the command line and the global config is empty, so the user's own git
  // settings can't change a commit. A failed assertion leaves this helper alone, and the calling
  // test goes on.
  void git(const std::string& args) const {
    const std::string line = "cd '" + tree.string() +
                             "' && GIT_CONFIG_GLOBAL=/dev/null git -c user.name=t -c user.email=t@e.invalid " +
                             args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }
  // Being inside .git, the record is never picked up by "git add -A".
  fs::path record() const { return tree / ".git" / "pelora-deps-repair.json"; }
};

TEST(PreparePackages, RealBunInstallsAndAChangedLockInstallsAgain) {
  PrepareBed bed;
  fs::remove(bed.tree / "bun.lock");
  // A frozen install needs a lock that already fits the workspace, so a plain install writes one
  // first.
  ASSERT_EQ(std::system(("cd '" + bed.tree.string() + "' && '" + kBun.string() + "' install >/dev/null 2>&1").c_str()), 0);
  // Cleared so that the folder found after the step was made by the step.
  fs::remove_all(bed.tree / "node_modules");
  InstallContext state = bed.context();

  ASSERT_TRUE(prepare_packages(state, bed.tree, kBun));
  EXPECT_TRUE(fs::exists(bed.tree / "node_modules"));
  EXPECT_EQ(bed.launcher_state()->at("bunLockHash"), bed.lock_hash());
  const std::string first_log = bed.log.text();
  EXPECT_EQ(count_of(first_log, "prepare: bun install --frozen-lockfile (lock " + bed.lock_hash().substr(0, 12) + ")"), 1);
  EXPECT_EQ(count_of(first_log, "prepare: bun install finished in "), 1);

  // Unchanged: nothing runs and nothing is logged.
  ASSERT_TRUE(prepare_packages(state, bed.tree, kBun));
  EXPECT_EQ(bed.log.text(), first_log);

  // A lock that changed makes the step run again.
  write(bed.tree / "packages" / "b" / "package.json", R"({"name":"b","version":"1.0.0"})");
  // The plain install brings the lock up to date with package b and also fills node_modules, so
  // the next run can't be due to a missing folder; the saved hash no longer matches.
  ASSERT_EQ(std::system(("cd '" + bed.tree.string() + "' && '" + kBun.string() + "' install >/dev/null 2>&1").c_str()), 0);
  ASSERT_TRUE(prepare_packages(state, bed.tree, kBun));
  EXPECT_EQ(bed.launcher_state()->at("bunLockHash"), bed.lock_hash());
  // The count covers the log since the start: one from the first install, one from this one, none
  // from the unchanged start between them.
  EXPECT_EQ(count_of(bed.log.text(), "prepare: bun install finished in "), 2);
}

TEST(PreparePackages, NoLockIsAnErrorAndTouchesNothing) {
  PrepareBed bed;
  fs::remove(bed.tree / "bun.lock");
  InstallContext state = bed.context();
  auto result = prepare_packages(state, bed.tree, bed.fake_bun("touch ran"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, bed.tree.string() + " has no bun.lock");
  EXPECT_TRUE(result.error().is(ErrorKind::kNotFound));
  EXPECT_FALSE(fs::exists(bed.root / "launcher-state.json"));
  EXPECT_FALSE(fs::exists(bed.tree / "ran"));
}

TEST(PreparePackages, AFailingInstallKeepsAllOfItsErrorOutput) {
  PrepareBed bed;
  std::string lines;
  for (int i = 1; i <= 30; ++i) lines += "echo 'line " + std::to_string(i) + "' >&2; ";
  // Bytes that are not UTF-8 are kept as U+FFFD, never dropped.
  const fs::path bun = bed.fake_bun("echo out-text; " + lines + "printf 'bad \\377 byte\\n' >&2; exit 1");
  save_bun_lock_hash(bed.root, bed.lock_hash());
  // The hash "00" can't match the lock, so the install runs. The other entry, with its keys out of
  // order, shows what happens to data the step doesn't own.
  write(bed.root / "launcher-state.json", R"({"bunLockHash":"00","other":{"z":1,"a":2}})");
  InstallContext state = bed.context();
  auto result = prepare_packages(state, bed.tree, bun);
  ASSERT_FALSE(result);
  std::string tail;
  // The error holds the last 20 of 31 lines: 12 to 30 make 19, and the bad byte line is the
  // twentieth. The install log checked below keeps all 31, after the standard output.
  for (int i = 12; i <= 30; ++i) tail += "line " + std::to_string(i) + "\n";
  tail += "bad \xEF\xBF\xBD byte";
  EXPECT_EQ(result.error().text, "bun install: install --frozen-lockfile failed (exit 1):\n" + tail);

  std::string all;
  for (int i = 1; i <= 30; ++i) all += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(read_text(bed.root / "logs" / "install.log"), "out-text\n" + all + "bad \xEF\xBF\xBD byte\n");
  EXPECT_TRUE(fs::is_empty(bed.root / "run")) << "the .err file is removed";
  // After the failure no hash is left, so the next start can't take the packages as installed. The
  // unrelated entry survives, written back with sorted keys.
  EXPECT_EQ(read_text(bed.root / "launcher-state.json"), "{\n  \"other\": {\n    \"a\": 2,\n    \"z\": 1\n  }\n}");
}

TEST(PreparePackages, AtTheTimeLimitBunsWholeGroupIsEnded) {
  PrepareBed bed;
  const fs::path pid_file = bed.dir.path() / "script.pid";
  // A lifecycle script of its own that would keep writing after bun.
  const fs::path bun = bed.fake_bun("(while true; do echo x >> \"" + (bed.dir.path() / "writes").string() +
                                    "\"; sleep 0.05; done) & echo $! > \"" + pid_file.string() + "\"; sleep 600");
  InstallContext state = bed.context();
  auto result = prepare_packages(state, bed.tree, bun, PrepareTimings{.limit_seconds = 1.0});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "bun install: install --frozen-lockfile timed out after 0 minutes:\n");
  EXPECT_TRUE(result.error().is(ErrorKind::kTimedOut));
  const int script = std::stoi(read_text(pid_file));
  // Ended (gone, or a zombie waiting for its new parent to reap it).
  auto alive = [&] {
    // Reaped while it is read: gone.
    const std::string text = read_file_bytes("/proc/" + std::to_string(script) + "/stat").value_or("");
    // The state letter follows the bracketed program name, which may itself hold brackets or
    // spaces, hence the search from the end. In "42 (sh) Z" the last bracket is at 6 and the state
    // at 8.
    auto close = text.rfind(')');
    return !text.empty() && close != std::string::npos && text[close + 2] != 'Z';
  };
  // SIGKILL lands asynchronously: wait for it, bounded.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (alive() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // The wait above also ends when its 30 seconds are over, so this check gives the verdict.
  EXPECT_FALSE(alive());
  EXPECT_FALSE(bed.launcher_state()->contains("bunLockHash"));
}

constexpr const char* kEnvDumpVariable = "ORBEL_BUN_ENV_DUMP";

// A launcher whose environment spells some names in another letter case.
ORBEL_TEST_ROLE(PreparesWithNamesInAnotherCase) {
  PrepareBed bed;
  // Must be set, as a string can't be made from a null pointer; the test below sets it when it
  // starts the role.
  const std::string dump = std::getenv(kEnvDumpVariable);
  InstallContext state = bed.context();
  auto prepared = prepare_packages(state, bed.tree, bed.fake_bun("env > '" + dump + "'"));
  ASSERT_TRUE(prepared) << prepared.error().text;
}

// Names are exact: bun gets the launcher's own values under their names, and
// a variable of another letter case is another variable that it keeps.
TEST(PreparePackages, BunsEnvironmentNamesAreExact) {
  TempDir dir;
  const fs::path dump = dir.path() / "bun.env";
  // The step runs in a process of its own, so the odd spellings are in the launcher's environment
  // from its start and this test program's stays unchanged.
  testing::RoleCommand role = testing::role_command(
      "PreparesWithNamesInAnotherCase", {std::string(kEnvDumpVariable) + "=" + dump.string(), "pelora_launcher=mine",
                                         "Pelora_Launcher_Engine=electron", "git_ceiling_directories=/x"});
  platform::ChildSpec spec;
  spec.argv = role.args;
  spec.env = role.env;
  spec.out.kind = platform::ChildOutput::kCapture;
  spec.err.kind = platform::ChildOutput::kCapture;
  auto ran = platform::run_child(spec);
  ASSERT_TRUE(ran) << ran.error().text;
  ASSERT_EQ(exit_description(ran->status), "exit 0") << ran->out << ran->err;
  // The added newline lets the first variable match too, since each search wants a newline on both
  // sides and so compares whole lines.
  const std::string env = "\n" + read_text(dump);
  for (const char* entry : {"pelora_launcher=mine", "Pelora_Launcher_Engine=electron", "git_ceiling_directories=/x",
                            "PELORA_LAUNCHER=1", "PELORA_LAUNCHER_ENGINE=tesk"}) {
    EXPECT_EQ(count_of(env, "\n" + std::string(entry) + "\n"), 1) << entry << env;
  }
  // Just the name is matched here; the value is left open. The lower-case variable checked above
  // doesn't count towards it.
  EXPECT_EQ(count_of(env, "\nGIT_CEILING_DIRECTORIES="), 1) << env;
}

// Each case starts with an owed record and a saved hash that already matches the lock, so the
// record alone calls for the install. If the record is written again while bun runs, the step
// fails and keeps the newer one, because this install may not cover what it asks for.
TEST(PreparePackages, TheOwedRecordIsSatisfiedOrKept) {
  struct Case {
    const char* name;
    std::string record;      // written before the step
    std::string bun_body;    // what the stand-in bun does
    bool ok;
    std::string last_line;   // expected in the log
    // No value means that the record must be gone after the step.
    std::optional<std::string> record_after;
  };
  // A record that isn't JSON still counts as owed, with "unknown" as its reason. The last body
  // writes to a relative path, which works because bun is run in the tree.
  const std::vector<Case> cases = {
      {"a short reason", R"({"why":"new deps"})", "exit 0", true, "prepare: the packages owed (new deps) are in at ",
       std::nullopt},
      {"not JSON", "garbage", "exit 0", true, "prepare: the packages owed (unknown) are in at ", std::nullopt},
      {"written again during the install", R"({"why":"a"})", "printf '{\"why\":\"b\"}' > .git/pelora-deps-repair.json",
       false, "prepare: the packages owed were recorded again during the install", R"({"why":"b"})"},
  };
  for (const Case& c : cases) {
    PrepareBed bed;
    bed.git("init -q -b main");
    bed.git("add -A");
    bed.git("commit -qm one");
    write(bed.record(), c.record);
    // Without this the changed lock would be a reason to install by itself, and the case would
    // prove nothing about the record.
    save_bun_lock_hash(bed.root, bed.lock_hash());
    InstallContext state = bed.context();
    auto result = prepare_packages(state, bed.tree, bed.fake_bun(c.bun_body));
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(result.error().text, "Orbel's files changed while it was setting up. Start it again to finish.");
      // With no hash saved, the next start installs again even if the record were lost.
      EXPECT_FALSE(bed.launcher_state()->contains("bunLockHash")) << c.name;
    } else {
      EXPECT_EQ(bed.launcher_state()->at("bunLockHash"), bed.lock_hash()) << c.name;
    }
    EXPECT_EQ(count_of(bed.log.text(), c.last_line), 1) << c.name << "\n" << bed.log.text();
    if (c.record_after) {
      EXPECT_EQ(read_text(bed.record()), *c.record_after) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(bed.record())) << c.name;
    }
    // Names with ".launcher-" are records set aside by a start; none may stay behind, whether the
    // step succeeded or failed.
    for (const auto& e : fs::directory_iterator(bed.tree / ".git")) {
      EXPECT_EQ(e.path().filename().string().find(".launcher-"), std::string::npos) << c.name;
    }
  }
}

TEST(PreparePackages, RecordsLeftAsideByEarlierStartsArePutBack) {
  PrepareBed bed;
  bed.git("init -q -b main");
  bed.git("add -A");
  bed.git("commit -qm one");
  // Both records give the same reason, so the log line expected below doesn't depend on which of
  // them is put back last.
  write(bed.tree / ".git" / "pelora-deps-repair.json.launcher-111", R"({"why":"left"})");
  write(bed.tree / ".git" / "pelora-deps-repair.json.launcher-222", R"({"why":"left"})");
  save_bun_lock_hash(bed.root, bed.lock_hash());
  InstallContext state = bed.context();
  ASSERT_TRUE(prepare_packages(state, bed.tree, bed.fake_bun("exit 0")));
  // Two records are put back, but a single install settles them: the line with the reason appears
  // once.
  EXPECT_EQ(count_of(bed.log.text(), "prepare: put back the packages owed record an earlier start left aside"), 2);
  EXPECT_EQ(count_of(bed.log.text(), "prepare: the packages owed (left) are in at "), 1);
  for (const auto& e : fs::directory_iterator(bed.tree / ".git")) {
    EXPECT_EQ(e.path().filename().string().find(".launcher-"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(bed.record()));
}

// A later start asks git for the tree's git folder ahead; the step takes
// that answer only when the same git was asked about the same folder.
TEST(PreparePackages, TheGitDirAskedAheadIsTakenOnlyFromTheStatesGit) {
  // The first round asks with the state's own git, the second with a program that doesn't exist.
  // The record must be found and settled in both, so in the second the step has to ask again by
  // itself.
  for (const bool same_git : {true, false}) {
    PrepareBed bed;
    bed.git("init -q -b main");
    bed.git("add -A");
    bed.git("commit -qm one");
    write(bed.record(), R"({"why":"ahead"})");
    save_bun_lock_hash(bed.root, bed.lock_hash());
    InstallContext state = bed.context();
    // A git that cannot run answers nothing: taken, it would lose the record.
    ask_git_ahead(state, same_git ? kSystemGit : bed.dir.path() / "no-git", bed.tree, "rev-parse",
                  "--absolute-git-dir");
    ASSERT_TRUE(prepare_packages(state, bed.tree, bed.fake_bun("exit 0")));
    EXPECT_EQ(count_of(bed.log.text(), "prepare: the packages owed (ahead) are in at "), 1) << same_git;
    EXPECT_FALSE(fs::exists(bed.record())) << same_git;
    // An answer that was taken is no longer pending; the one from the other git stays unclaimed.
    EXPECT_EQ(state.git_answers.pending(), same_git ? 0u : 1u);
  }
}

TEST(PreparePackages, AGitDirThatCannotBeFoundStillInstalls) {
  PrepareBed bed;
  // A .git file that names a folder elsewhere, as linked worktrees have; the folder doesn't exist,
  // so git can't resolve it.
  write(bed.tree / ".git", "gitdir: /nowhere\n");
  // The hash matches, yet the step can't look for a record without the git folder. It then treats
  // packages as owed and installs, and still succeeds.
  save_bun_lock_hash(bed.root, bed.lock_hash());
  InstallContext state = bed.context();
  ASSERT_TRUE(prepare_packages(state, bed.tree, bed.fake_bun("exit 0")));
  EXPECT_EQ(count_of(bed.log.text(), "prepare: packages are owed (its git dir can't be found); installing them"), 1);
  EXPECT_EQ(count_of(bed.log.text(),
                     "prepare: installed, but the packages owed stay recorded for Pelora (its git dir can't be found)"),
            1);
}

TEST(BunInstall, FailureCarriesTheLastEightLines) {
  PrepareBed bed;
  std::string lines;
  for (int i = 1; i <= 10; ++i) lines += "echo 'e" + std::to_string(i) + "' >&2; ";
  auto result = bun_install(bed.fake_bun(lines + "exit 3"), bed.tree);
  ASSERT_FALSE(result);
  // Of ten lines the last eight are kept, e3 to e10, without the final newline. prepare_packages
  // keeps 20 in its own error.
  EXPECT_EQ(result.error().text, "bun install failed: e3\ne4\ne5\ne6\ne7\ne8\ne9\ne10");
  // A program that can't be started gives the system's error text, with a wording apart from that
  // of a failed install.
  auto missing = bun_install(bed.dir.path() / "no-bun", bed.tree);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "bun could not run: No such file or directory");
}

}  // namespace
}  // namespace orbel
