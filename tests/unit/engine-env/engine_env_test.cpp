// The engine's environment: what is removed, kept and set, the release
// namespace sources, and the order and de-duplication of the block.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "core/quiet_mode.hpp"
#include "supervise/engine_env.hpp"
#include "supervise/spawn.hpp"
#include "support/temp_folder.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each call, removed when the tests end.
fs::path temp_folder(const std::string& tag) {
  // The static vector owns the folder objects until the process exits, so the returned path stays
  // usable after this call. A local object would be destroyed on return.
  static std::vector<std::unique_ptr<testing::TempFolder>> made;
  made.push_back(std::make_unique<testing::TempFolder>("env-" + tag));
  return made.back()->path();
}

// Creates the parent folders first, because an output stream does not. Binary mode keeps bytes
// such as "\r\n" and 0xFF as given, and the temporary stream closes at the end of its statement,
// before the tested code reads the file.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Keeps list order and duplicates, so comparing the result checks the order of entries as well as
// which ones are present.
std::vector<std::string> names_of(const EnvList& env) {
  std::vector<std::string> names;
  for (const auto& e : env) names.push_back(e.name);
  return names;
}

// Matches the exact case and lets a later entry overwrite an earlier one, the same choice
// environment_block makes for equal names. An absent name gives nullopt, which differs from a name
// with an empty value.
std::optional<std::string> value_of(const EnvList& env, const std::string& name) {
  std::optional<std::string> found;
  for (const auto& e : env)
    if (e.name == name) found = e.value;
  return found;
}

// Needed beside value_of, which returns one value even when a name is listed twice.
std::size_t count_of(const EnvList& env, const std::string& name) {
  return static_cast<std::size_t>(
      std::count_if(env.begin(), env.end(), [&](const EnvEntry& e) { return e.name == name; }));
}

// Describes a private install whose tree is the plain "app" reference. The paths are only named,
// not created, so a test that needs a file on disk writes it. No key file, activation or
// remote_owner is set here; tests that depend on them add their own.
EngineEnvInput base_input(const fs::path& root) {
  EngineEnvInput in;
  in.install_root = root;
  in.private_data = true;
  in.source = "bundle";
  in.run_id = "4242-1700000000000";
  in.git_exe = root / "git" / "cmd" / "git";
  in.backend_url = "http://127.0.0.1:1";
  in.tree_folder = root / "app";
  in.tree_ref = "app";
  in.bun_exe = root / "runtimes" / "bun" / "bun";
  in.release_base_url = "https://releases.invalid/";
  in.version = 7;
  in.published = false;
  // A fixed list stands in for the inherited environment, so expected values can be written out in
  // full. Many tests replace it, and then HOME and PATH are gone too.
  in.environment = std::vector<std::string>{"HOME=/home/u", "PATH=/usr/bin"};
  return in;
}

// Splits raw "NAME=value" texts into entries and filters them by two flags: whether there is a key
// file and whether the install's data is private.
TEST(InheritedFilter, DropsLeakingNamesAndKeepsDevelopmentNamesOnlyForAKeyedPrivateInstall) {
  const std::vector<std::string> entries = {
      "node_options=--inspect",       // removed whatever its case
      "Pelora_Launcher_Pipe=/x",      // removed whatever its case
      "PELORA_DEV_HARNESS=1",         // development name, exact
      "pelora_dev_harness=1",         // not the development name: kept
      "PELORA_DATA_DIR=/d",           // removed for a private install
      "=C:=C:\\",                     // a name that begins with "=" is a name
      "NOVALUE",                      // no "=": not an entry
      "=",                            // nothing before the "=": not an entry
      "EQ=a=b",                       // the value may hold "="
      "HOME=/home/u",
  };
  struct Case {
    bool key_file;
    bool private_data;
    std::vector<std::string> kept;
  };
  // PELORA_DEV_HARNESS survives only in the last row, where both flags are true. PELORA_DATA_DIR
  // depends on private_data alone, so it stays in the middle row. Names are listed in input order
  // because the filter must not reorder them.
  const Case cases[] = {
      {false, true, {"pelora_dev_harness", "=C:", "EQ", "HOME"}},
      {true, false, {"pelora_dev_harness", "PELORA_DATA_DIR", "=C:", "EQ", "HOME"}},
      {true, true, {"PELORA_DEV_HARNESS", "pelora_dev_harness", "=C:", "EQ", "HOME"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.key_file) + std::to_string(c.private_data));
    EnvList kept = filter_inherited_env(entries, c.key_file, c.private_data);
    EXPECT_EQ(names_of(kept), c.kept);
    // The split is at the first "=" after the name's first character: "EQ=a=b" gives EQ and "a=b",
    // while "=C:=C:\" gives the name "=C:".
    EXPECT_EQ(value_of(kept, "EQ"), "a=b");
  }
}

TEST(EngineEnv, SetsKeepsAndRemovesTheVariablesOfARun) {
  fs::path root = temp_folder("table");
  EngineEnvInput in = base_input(root);
  // Mixes values the build must overwrite (SIGN_COMMIT 9 becomes 0), values it must drop (the
  // upper-case cache path), values it must keep (the releases address), and lower-case twins that
  // must pass untouched. It holds no PATH, so the default folders are expected below.
  in.environment = std::vector<std::string>{
      "HOME=/home/u",
      "PELORA_LAUNCHER_SIGN_COMMIT=9",
      "pelora_launcher=0",
      "BUN_RUNTIME_TRANSPILER_CACHE_PATH=/cache",
      "bun_runtime_transpiler_cache_path=/other",
      "PELORA_RELEASES_URL=https://mine.invalid/",
      "PELORA_LAUNCHER_KEY_FILE=/k",
      "PELORA_DEV_HARNESS=1",
      "PELORA_DATA_DIR=/mine",
      "DESKTOP_STARTUP_ID=abc",
  };
  // Quiet mode is state outside the input. Left on from elsewhere, it would add
  // PELORA_LAUNCH_QUIET and remove the startup id that this table expects to keep.
  set_quiet_mode(std::nullopt);
  EnvList env = build_engine_env(in, 12, root / "run" / "start-x-12.json", "/sock/pelora-launcher-1-12");
  const std::string r = root.string();
  // A nullopt value means the variable must be absent, not empty. The arguments of the call above
  // come back as SPAWN_GEN 12, the status file path and the pipe path; the version 7 and the
  // published flag false come back as "7" and "0".
  const std::map<std::string, std::optional<std::string>> expected = {
      {"HOME", "/home/u"},
      {"PELORA_RELEASES_URL", "https://mine.invalid/"},
      {"PATH", (root / "runtimes" / "bun").string() + ":" + (root / "git" / "cmd").string() + ":/usr/local/bin:/usr/bin:/bin"},
      {"PELORA_LAUNCHER", "1"},
      {"VITE_PELORA_BACKEND_URL", "http://127.0.0.1:1"},
      {"PELORA_LAUNCHER_DATA_DIR", r},
      {"PELORA_LAUNCHER_VERSION", "7"},
      {"PELORA_LAUNCHER_PUBLISHED", "0"},
      {"PELORA_LAUNCHER_INSTANCE", "4242-1700000000000"},
      {"PELORA_LAUNCHER_STARTUP_INFO", "1"},
      {"PELORA_LAUNCHER_HANDOVER", "1"},
      {"PELORA_LAUNCHER_SIGN_COMMIT", "0"},
      {"PELORA_LAUNCHER_SUPERVISOR", std::string(kSupervisorToken)},
      {"PELORA_SUPERVISOR_SLOTS", "1"},
      {"PELORA_APP_ROOT", r},
      {"PELORA_SOURCE_DIR", r + "/app"},
      {"PELORA_PREBUILT_RELEASE", std::nullopt},
      {"PELORA_LAUNCHER_SPAWN_GEN", "12"},
      {"PELORA_LAUNCH_QUIET", std::nullopt},
      {"DESKTOP_STARTUP_ID", "abc"},
      {"PELORA_LAUNCHER_STATUS_FILE", r + "/run/start-x-12.json"},
      {"PELORA_LAUNCHER_PIPE", "/sock/pelora-launcher-1-12"},
      {"PELORA_BUN_PATH", r + "/runtimes/bun/bun"},
      {"PELORA_GIT_BIN", r + "/git/cmd/git"},
      {"PELORA_LAUNCHER_PUBKEY", std::nullopt},
      {"PELORA_LAUNCHER_TREE_KEY", std::nullopt},
      {"PELORA_LAUNCHER_UPSTREAM_BRANCH", std::nullopt},
      {"PELORA_APP_RELEASE_NAMESPACE", std::nullopt},
      {"CHROME_DESKTOP", "pelora.desktop"},
      {"PELORA_LAUNCHER_ROOT", r},
      {"PELORA_LAUNCHER_USER_DATA_DIR", r + "/user-data"},
      {"PELORA_DATA_DIR", r + "/pelora-home"},
      {"PELORA_V2_DEV_DATA_DIR", r + "/pelora-home"},
      {"PELORA_LAUNCHER_ENGINE", "tesk"},
      {"PELORA_TESK_SERVICES", "1"},
      {"PELORA_TESK_ROOT", r + "/app/packages/desktop-tesk"},
      {"PELORA_TESK_BUN", r + "/runtimes/bun/bun"},
      {"MIMALLOC_PURGE_DELAY", "0"},
      {"BUN_RUNTIME_TRANSPILER_CACHE_PATH", std::nullopt},
      {"bun_runtime_transpiler_cache_path", "/other"},
      {"PELORA_LAUNCHER_KEY_FILE", std::nullopt},
      {"PELORA_DEV_HARNESS", "1"},  // a keyed private install keeps it
  };
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(value_of(env, name), value) << name;
    if (value) {
      // Shows that a set variable replaced the inherited one. Appending would pass the value
      // check, since value_of reports the last match, but would leave two entries.
      EXPECT_EQ(count_of(env, name), 1u) << name;
    }
  }
  EXPECT_EQ(value_of(env, "pelora_launcher"), "0") << "a name that differs in case is a variable of its own";
}

// The inherited part comes from the variable spelled exactly PATH; a lower-case "path" listed
// before it is not used. The folders of the bun and git programs go in front, in that order.
TEST(EngineEnv, BuildsOnePathFromTheFirstInheritedPathVariable) {
  fs::path root = temp_folder("path");
  struct Case {
    std::vector<std::string> environment;
    std::optional<fs::path> git;
    fs::path bun;
    std::string path;
  };
  // The first row joins "/b", "/g/cmd" and "/second". "PATH=" counts as present, so nothing
  // follows the colon in "/b:", whereas a missing PATH brings in the default folders. A bare "bun"
  // or "git" has no parent folder and adds no part, not even a colon.
  const Case cases[] = {
      {{"path=/first", "PATH=/second"}, fs::path("/g/cmd/git"), "/b/bun", "/b:/g/cmd:/second"},
      {{"PATH="}, std::nullopt, "/b/bun", "/b:"},
      {{"HOME=/h"}, std::nullopt, "bun", "/usr/local/bin:/usr/bin:/bin"},
      {{}, fs::path("git"), "/b/bun", "/b:/usr/local/bin:/usr/bin:/bin"},
  };
  for (const auto& c : cases) {
    EngineEnvInput in = base_input(root);
    in.environment = c.environment;
    in.git_exe = c.git;
    in.bun_exe = c.bun;
    EnvList env = build_engine_env(in, 1, root / "s.json", "/p");
    EXPECT_EQ(value_of(env, "PATH"), c.path);
    // Counts the upper-case name alone, so the "path" entry of the first row does not disturb it.
    EXPECT_EQ(count_of(env, "PATH"), 1u);
  }
}

TEST(EngineEnv, MarksAPrebuiltReleaseByItsReferenceOrItsMarkerFile) {
  struct Case {
    std::string tree_ref;
    int marker;  // 0 none, 1 file, 2 folder
    bool prebuilt;
  };
  // The reference must begin with "releases/" in that exact case: "release/1.2.3" and "Releases/1"
  // do not qualify by themselves. The second and third rows differ only in the marker file, and
  // the fourth shows that a folder with the marker's name does not count.
  const Case cases[] = {
      {"releases/1.2.3", 0, true}, {"release/1.2.3", 0, false}, {"release/1.2.3", 1, true},
      {"app", 2, false},           {"Releases/1", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree_ref + " " + std::to_string(c.marker));
    // A new folder for each case keeps one case's marker from making the next one look prebuilt.
    fs::path root = temp_folder("prebuilt");
    EngineEnvInput in = base_input(root);
    in.tree_ref = c.tree_ref;
    if (c.marker == 1) write(in.tree_folder / ".pelora-prebuilt-release.json", "{}");
    if (c.marker == 2) fs::create_directories(in.tree_folder / ".pelora-prebuilt-release.json");
    EnvList env = build_engine_env(in, 1, root / "s.json", "/p");
    // A tree that is not prebuilt has no variable at all, rather than one set to "0".
    EXPECT_EQ(value_of(env, "PELORA_PREBUILT_RELEASE"), c.prebuilt ? std::optional<std::string>("1") : std::nullopt);
  }
}

// Finds the namespace in rows of four fields, each separated by one space, below a header line.
// Rows from both files are considered together.
TEST(ReleaseNamespace, ReadsTheReleaseFiles) {
  // These two lengths sit on either side of the limit: a namespace of 95 bytes is accepted and one
  // of 96 is refused.
  const std::string ns95(95, 'n'), ns96(96, 'n');
  struct Case {
    std::string name;
    std::optional<std::string> state;
    std::optional<std::string> floors;
    std::optional<std::string> expected;
  };
  const std::string sh = "pelora-app-release-state 1\n", fh = "pelora-app-release-floors 1\n";
  // A tesk row decides even when it is in the floors file and the state file names another
  // namespace. Without one, the rows must agree: alpha twice gives alpha, alpha and bravo give
  // nothing. A bad byte on a later line discards the good acme row before it, and "acme  tesk"
  // fails because the second space makes an empty field.
  const Case cases[] = {
      {"crlf header", "pelora-app-release-state 1\r\nacme tesk stable 3\r\n", std::nullopt, "acme"},
      {"header with a trailing space", "pelora-app-release-state 1 \nacme tesk stable 3\n", std::nullopt, std::nullopt},
      {"two spaces make five fields", sh + "acme  tesk stable 3\n", std::nullopt, std::nullopt},
      {"letter in the number", sh + "acme tesk stable 3a\n", std::nullopt, std::nullopt},
      {"95 bytes", sh + ns95 + " tesk stable 3\n", std::nullopt, ns95},
      {"96 bytes", sh + ns96 + " tesk stable 3\n", std::nullopt, std::nullopt},
      {"dot namespace", sh + ". tesk stable 3\n", std::nullopt, std::nullopt},
      {"tesk row wins", sh + "bravo other stable 1\n", fh + "alpha tesk stable 2\n", "alpha"},
      {"first tesk row", sh + "alpha tesk stable 1\nbravo tesk stable 1\n", std::nullopt, "alpha"},
      {"one namespace, two engines", sh + "alpha one stable 1\n", fh + "alpha two beta 1", "alpha"},
      {"two namespaces, no tesk", sh + "alpha one stable 1\n", fh + "bravo two beta 1\n", std::nullopt},
      {"header only", "pelora-app-release-state 1", std::nullopt, std::nullopt},
      {"not UTF-8", sh + "acme tesk stable 3\n\xff\n", std::nullopt, std::nullopt},
      {"last line without newline", sh + "acme tesk stable 3", std::nullopt, "acme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path root = temp_folder("release");
    // An unset text leaves the file missing, so most rows also check that one absent file does not
    // stop the other from being read.
    if (c.state) write(root / "app-release-state", *c.state);
    if (c.floors) write(root / "app-release-floors", *c.floors);
    EngineEnvInput in = base_input(root);
    // With no own variable and no .git under the app folder, the release files are the only
    // source, so nullopt here means that they gave no answer.
    EXPECT_EQ(release_namespace(in, std::nullopt), c.expected);
  }
}

// With no release files present, the own variable is tried first, then the pelora-upstream remote
// in the checkout's git config. The remote_owner callback turns that remote's address into a
// namespace.
TEST(ReleaseNamespace, FallsBackToTheOwnVariableThenTheCheckoutsUpstreamRemote) {
  struct Case {
    std::string name;
    std::optional<std::string> own;
    std::string dot_git;  // "dir", or the text of a .git file
    std::string config;
    std::optional<std::string> address;  // what remote_owner is asked about
  };
  const std::string section = "[remote \"pelora-upstream\"]\n";
  // The own variable is trimmed to "mine". In the second row the url under [core] must be ignored,
  // while doubled brackets, extra spaces, a capital URL key and quotes around the value are
  // tolerated. An empty url does not end the search, so "second" is found after it.
  const Case cases[] = {
      {"own variable", std::string("  mine  "), "dir", section + "url = https://x/o/r\n", std::nullopt},
      {"spaced header, quoted capital key", std::nullopt, "dir",
       "[core]\nurl = wrong\n[[ remote    \"pelora-upstream\" ]]\n  URL = \"https://host/owner/repo.git\"\n",
       "https://host/owner/repo.git"},
      {"empty url goes on", std::nullopt, "dir", section + "url =\nurl = second\n", "second"},
      {"other remote", std::nullopt, "dir", "[remote \"origin\"]\nurl = https://x/o/r\n", std::nullopt},
      {"gitdir file", std::nullopt, "gitdir: ../gitdata\n", section + "url = via-gitdir\n", "via-gitdir"},
      {"gitdir file without prefix", std::nullopt, "../gitdata\n", section + "url = never\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path root = temp_folder("remote");
    fs::path config_folder;
    if (c.dot_git == "dir") {
      config_folder = root / "app" / ".git";
    } else {
      // Here .git is a file that points elsewhere. Its relative path is resolved from the app
      // folder, so "../gitdata" leads to root/gitdata. The row without "gitdir:" has a config
      // there too, which proves the prefix is required.
      write(root / "app" / ".git", c.dot_git);
      config_folder = root / "gitdata";
    }
    write(config_folder / "config", c.config);
    EngineEnvInput in = base_input(root);
    // Stays unset unless the callback runs, which separates "never asked" from "asked and got
    // nothing".
    std::optional<std::string> asked;
    in.remote_owner = [&](std::string_view address) -> std::optional<std::string> {
      // Copies the text, because a string_view does not own it and asked is read after the call
      // has returned.
      asked = std::string(address);
      return "owner-of-" + std::string(address);
    };
    auto ns = release_namespace(in, c.own);
    if (c.own) {
      EXPECT_EQ(ns, "mine");
      // A namespace from the own variable must end the search before the config's address is
      // looked up, although this row's config has a valid one.
      EXPECT_FALSE(asked);
    } else {
      EXPECT_EQ(asked, c.address);
      // The "owner-of-" prefix shows that the result is the callback's answer and not the raw
      // address.
      EXPECT_EQ(ns, c.address ? std::optional<std::string>("owner-of-" + *c.address) : std::nullopt);
    }
  }
}

// A worktree's .git file names a folder without a config of its own; the config is reached through
// that folder's commondir file.
TEST(ReleaseNamespace, UsesTheCommonGitFolderOfAWorktree) {
  fs::path root = temp_folder("worktree");
  write(root / "app" / ".git", "gitdir: " + (root / "main" / ".git" / "worktrees" / "app").string());
  // Relative to main/.git/worktrees/app, "../.." is main/.git, where the config is written next.
  // The trailing newline must not become part of the path.
  write(root / "main" / ".git" / "worktrees" / "app" / "commondir", "../..\n");
  write(root / "main" / ".git" / "config", "[remote \"pelora-upstream\"]\nurl = common\n");
  EngineEnvInput in = base_input(root);
  in.remote_owner = [](std::string_view a) { return std::optional<std::string>(std::string(a)); };
  EXPECT_EQ(release_namespace(in, std::nullopt), "common");
  // A namespace already given by the environment is kept.
  in.environment = std::vector<std::string>{"PELORA_APP_RELEASE_NAMESPACE=given"};
  // The remote could still answer "common" here, so "given" shows that the inherited variable
  // comes before the search.
  EXPECT_EQ(value_of(build_engine_env(in, 1, root / "s", "/p"), "PELORA_APP_RELEASE_NAMESPACE"), "given");
  in.environment = std::vector<std::string>{"PELORA_APP_RELEASE_NAMESPACE=  "};
  // A value of spaces alone counts as not given, so the search runs and finds the remote.
  EXPECT_EQ(value_of(build_engine_env(in, 1, root / "s", "/p"), "PELORA_APP_RELEASE_NAMESPACE"), "common");
}

TEST(EngineEnv, AQuietRelaunchReachesTheEngineWithoutActivationTokens) {
  fs::path root = temp_folder("quiet");
  EngineEnvInput in = base_input(root);
  // The stale upper-case quiet value must lose to the current mode, and the lower-case name is a
  // separate variable that stays.
  in.environment = std::vector<std::string>{"DESKTOP_STARTUP_ID=a", "XDG_ACTIVATION_TOKEN=b",
                                            "PELORA_LAUNCH_QUIET=stale", "pelora_launch_quiet=other"};
  set_quiet_mode(std::string(" hidden "));
  EnvList env = build_engine_env(in, 1, root / "s", "/p");
  // Resets the shared mode as soon as the environment is built, so that a later test, and the
  // plain build below, do not inherit it.
  set_quiet_mode(std::nullopt);
  EXPECT_EQ(value_of(env, "PELORA_LAUNCH_QUIET"), "hidden");
  EXPECT_EQ(value_of(env, "pelora_launch_quiet"), "other");
  EXPECT_FALSE(value_of(env, "DESKTOP_STARTUP_ID"));
  EXPECT_FALSE(value_of(env, "XDG_ACTIVATION_TOKEN"));
  EXPECT_EQ(quiet_show_mode(env), kShowNoActivate);

  // The same input without quiet mode: the stale PELORA_LAUNCH_QUIET is still removed, but the
  // startup id now passes through.
  EnvList plain = build_engine_env(in, 1, root / "s", "/p");
  EXPECT_FALSE(value_of(plain, "PELORA_LAUNCH_QUIET"));
  EXPECT_EQ(value_of(plain, "DESKTOP_STARTUP_ID"), "a");
}

// The start's activation decides what the engine comes forward with: an
// inherited startup id or token is never passed on beside it, and a start
// given none gets none.
TEST(EngineEnv, TheStartsActivationReplacesAnyInheritedIdAndToken) {
  fs::path root = temp_folder("activation");
  struct Case {
    const char* name;
    platform::ActivationContext given;
    std::optional<std::string> id, token;
  };
  // Inherited values are "used" for both names, so any leak shows up as that text. A start that
  // supplies one of the two must leave the other absent, not filled from the inherited one.
  const Case cases[] = {
      {"both", {"desk-1_TIME5", "tok"}, "desk-1_TIME5", "tok"},
      {"an id of the launcher's own", {"orbel-7-2_TIME9", ""}, "orbel-7-2_TIME9", std::nullopt},
      {"a token alone", {"", "tok"}, std::nullopt, "tok"},
      {"none", {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineEnvInput in = base_input(root);
    in.environment = std::vector<std::string>{"DESKTOP_STARTUP_ID=used", "XDG_ACTIVATION_TOKEN=used"};
    // Setting the activation, even to the one in the "none" row, is what removes the inherited
    // pair. Inputs that leave it unset, as in the tests above, pass an inherited startup id on.
    in.activation = c.given;
    const EnvList env = build_engine_env(in, 2, root / "s", "/p");
    EXPECT_EQ(value_of(env, "DESKTOP_STARTUP_ID"), c.id);
    EXPECT_EQ(value_of(env, "XDG_ACTIVATION_TOKEN"), c.token);
  }
}

// curl and most tools read only the lower-case proxy names, others only the
// upper-case ones; both must arrive as the user set them.
TEST(EnvironmentBlock, NamesThatDifferOnlyInCaseReachTheEngineWithTheirOwnValues) {
  fs::path root = temp_folder("case");
  EngineEnvInput in = base_input(root);
  in.environment = std::vector<std::string>{
      "http_proxy=http://lower:1", "HTTP_PROXY=http://upper:2", "no_proxy=lower.invalid",
      "NO_PROXY=upper.invalid",    "HOME=/home/u",
  };
  // Goes through both steps, the build and the final block, because either one could merge names
  // that differ only in case.
  const std::vector<std::string> block = environment_block(build_engine_env(in, 1, root / "s.json", "/p"));
  for (const std::string entry : {"http_proxy=http://lower:1", "HTTP_PROXY=http://upper:2",
                                  "no_proxy=lower.invalid", "NO_PROXY=upper.invalid"}) {
    EXPECT_EQ(std::count(block.begin(), block.end(), entry), 1) << entry;
  }
}

// Upper-casing decides the order alone. Which entries are duplicates is decided by the exact name,
// so Path, PATH and path all remain, in input order because their sort keys are equal.
TEST(EnvironmentBlock, KeepsTheLastOfEqualNamesAndSortsByUpperCasedName) {
  struct Case {
    std::string name;
    EnvList input;
    std::vector<std::string> block;
  };
  // Upper-casing matters for "a_b": as "A_B" it follows "AB", since "B" sorts before "_", while
  // lower-casing would reverse them. "ßA" becomes "SSA", ahead of "SSA_" and "SSB". An "=" is
  // allowed only as a name's first character, so "A=B" is dropped, as is an entry with no name; an
  // empty value is fine and gives "B=".
  const Case cases[] = {
      {"exact duplicates", {{"PATH", "1"}, {"HOME", "h"}, {"PATH", "2"}}, {"HOME=h", "PATH=2"}},
      {"names that differ in case are kept", {{"Path", "1"}, {"PATH", "2"}, {"path", "3"}},
       {"Path=1", "PATH=2", "path=3"}},
      {"non-ASCII case differs", {{"Ä", "1"}, {"ä", "2"}}, {"Ä=1", "ä=2"}},
      {"letters before underscore", {{"a_b", "1"}, {"AB", "2"}}, {"AB=2", "a_b=1"}},
      {"sharp s sorts as SS", {{"SSB", "1"}, {"ßA", "2"}, {"SSA_", "3"}}, {"ßA=2", "SSA_=3", "SSB=1"}},
      {"shorter prefix first", {{"ABC", "1"}, {"ab", "2"}}, {"ab=2", "ABC=1"}},
      {"drive names pass, bad names go", {{"=C:", "C:\\"}, {"A=B", "x"}, {"", "e"}, {"B", ""}}, {"=C:=C:\\", "B="}},
      {"equal keys keep their order", {{"ß", "1"}, {"SS", "2"}}, {"ß=1", "SS=2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(environment_block(c.input), c.block);
  }
  EXPECT_TRUE(compare_env_keys({"ßA", ""}, {"SSB", ""}));
  EXPECT_FALSE(compare_env_keys({"SSB", ""}, {"ßA", ""}));
  // Both names become "SS", so neither sorts before the other. A sort needs this answer for equal
  // keys; saying true in both directions would break its ordering rule.
  EXPECT_FALSE(compare_env_keys({"ß", ""}, {"ss", ""}));
}

TEST(EnvironmentBlock, AQuietLaunchAsksForAShowMode) {
  struct Case {
    EnvList env;
    std::optional<int> mode;
  };
  // Exactly "minimized" selects the minimized mode and other non-blank text the no-activate one.
  // The row with two entries pins two rules: the first entry is used, unlike in environment_block,
  // and it is not trimmed, so " minimized" is not taken as "minimized".
  const Case cases[] = {
      {{{"PELORA_LAUNCH_QUIET", "minimized"}}, kShowMinNoActive},
      {{{"PELORA_LAUNCH_QUIET", "hidden"}}, kShowNoActivate},
      {{{"PELORA_LAUNCH_QUIET", "behind"}}, kShowNoActivate},
      {{{"PELORA_LAUNCH_QUIET", "   "}}, std::nullopt},
      {{{"pelora_launch_quiet", "minimized"}}, std::nullopt},
      {{{"PELORA_LAUNCH_QUIET", " minimized"}, {"PELORA_LAUNCH_QUIET", "minimized"}}, kShowNoActivate},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quiet_show_mode(c.env), c.mode);
}

// Folders are compared by their cleaned text, not by what they resolve to on disk.
TEST(OwnPrograms, KeepsOneTextPerPlaceAndNeverTheRoot) {
  fs::path root = temp_folder("own");
  fs::create_directories(root / "real");
  fs::create_symlink(root / "real", root / "link");
  LauncherJob job;
  // "real/" is the same text as "real" once its trailing slash is gone, so one remains. The link
  // leads to the same folder but keeps its own entry, and "/" is dropped. The bun file was never
  // created, so an executable need not exist to be listed.
  job.set_own_programs({root / "real", root / "real/", "/", root / "link"}, {root / "real" / "bun"});
  OwnPrograms own = job.own_programs();
  EXPECT_EQ(own.folders, (std::vector<std::string>{(root / "real").string(), (root / "link").string()}));
  EXPECT_EQ(own.executables, (std::vector<std::string>{(root / "real" / "bun").string()}));
}

}  // namespace
}  // namespace orbel
