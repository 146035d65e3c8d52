/*
 * Checks the start gate, which creates or accepts the install folder, refuses one that isn't its
 * own, and then sets the working folder and the environment. The gate changes its whole process,
 * so it runs in forked children whose HOME and XDG_DATA_HOME point into a fresh temporary folder.
 * A child's memory is lost when it exits, so results come back through small files or the exit
 * code, and the parent then inspects what is on disk. The last tests cover where the root is
 * placed, how variables are read and how paths inside the root are built.
 */
#include "core/install_root.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "platform/process.hpp"
#include "unit/entry/child.hpp"

namespace orbel {
namespace {

using testing::ProcessGuard;
using testing::run_in_child;
using testing::TempFolder;

// Compared byte for byte by the gate, so it carries no newline: these are exactly 31 bytes.
const std::string kMarker = "Orbel private Windows desktop 1";

// Points the root's placement into `dir`: root = dir/data/Orbel.
void place_root_in(const fs::path& dir) {
  // Changes the environment of the calling process, so call it inside a forked child only. HOME is
  // moved as well because the gate also looks there for another installation, and the real home
  // must not sway the result.
  platform::set_env("HOME", (dir / "home").string());
  platform::set_env("XDG_DATA_HOME", (dir / "data").string());
}

// Creates missing parent folders first. The stream is a temporary, so the file is flushed and
// closed before the function returns and a child forked afterwards sees the full text. An empty
// text still makes a file.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  // A missing file yields a text that no test expects, which keeps it apart from an empty file,
  // the sign of success in gate_text.
  return read_file_bytes(path).value_or("<unreadable>");
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// A process id no process can have: above every pid_max.
constexpr std::uint32_t kEndedPid = 2147483647;

// Runs the gate in a child and returns its failure text ("" on success).
std::string gate_text(const fs::path& dir, std::vector<std::string> args = {"Orbel"}) {
  // Kept beside "data", not in it, so that the tests can list that folder and find only what the
  // gate left there.
  fs::path out = dir / "gate-result";
  // The exit code isn't needed: a child that ends before writing leaves no result file in a fresh
  // folder, and the reader then returns "<unreadable>", which matches no expected text.
  run_in_child([&] {
    place_root_in(dir);
    auto result = prepare_install_root(args);
    std::ofstream(out, std::ios::binary) << (result ? std::string() : result.error().text);
    return 0;
  });
  return read_text(out);
}

TEST(StartGate, AcceptsOnlyTheThreeStartArguments) {
  struct Case {
    std::vector<std::string> args;
    bool pass;
  };
  // The first entry is the program's own name. Repeated options pass, but the match is exact: a
  // capital letter, an empty argument or one unknown option beside a good one refuses the start.
  const Case cases[] = {
      {{"Orbel"}, true},
      {{"Orbel", "--start", "--show", "--start"}, true},
      {{"Orbel", "--recovery"}, true},
      {{"Orbel", "--Show"}, false},
      {{"Orbel", "--version", "--show"}, false},
      {{"Orbel", "--show", ""}, false},
      {{"Orbel", "pelora://x/y"}, false},
      {{"Orbel", "--help"}, false},
      {{"Orbel", "--start", "--self-test"}, false},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case: "data" doesn't exist yet, so finding it after a refusal would
    // mean that the arguments were checked too late.
    TempFolder dir;
    std::string text = gate_text(dir.path(), c.args);
    if (c.pass) {
      EXPECT_EQ(text, "") << c.args.back();
    } else {
      EXPECT_EQ(text, "Open Orbel directly without command-line options.") << c.args.back();
      EXPECT_FALSE(fs::exists(dir.path() / "data")) << "a refused start touches nothing";
    }
  }
}

TEST(StartGate, FirstStartCreatesAPrivateRootWithItsMarker) {
  TempFolder dir;
  ASSERT_EQ(gate_text(dir.path()), "");
  fs::path root = dir.path() / "data" / "Orbel";
  EXPECT_EQ(read_text(root / "orbel-install.txt"), kMarker);
  // The size is checked as well as the text, as a trailing newline would make it 32 and the next
  // start would refuse the root.
  EXPECT_EQ(fs::file_size(root / "orbel-install.txt"), 31u);
  struct stat st {};
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: full access for the owner and
  // none for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing inside the root is made by the gate beyond the marker.
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(root)) entries.insert(e.path().filename().string());
  EXPECT_EQ(entries, std::set<std::string>{"orbel-install.txt"});
  // The gate prepares a first root under a temporary name in this same folder, so a claim that
  // wasn't renamed or removed would show up here.
  EXPECT_EQ(names_in(dir.path() / "data"), std::set<std::string>{"Orbel"}) << "nothing is left beside the root";

  // The next start accepts the root it made.
  EXPECT_EQ(gate_text(dir.path()), "");
}

// A claim folder a killed first start left beside the root is removed by a
// later start; one whose launcher still runs, and every other name, stay.
TEST(StartGate, SweepsOnlyTheClaimsOfEndedLaunchers) {
  const std::string ended = std::to_string(kEndedPid);
  // This test process waits for the child while the gate runs, so its id is sure to belong to a
  // running process.
  const std::string live = std::to_string(::getpid());
  // A claim's name is ".Orbel.tmp-", a process id, a dash and digits. Apart from the root and the
  // live claim, each name here breaks one part of that: the id isn't a number, the digits are
  // missing or end in a letter, or the prefix is another one. The sweep deletes folders, so a near
  // match has to stay.
  const std::set<std::string> kept = {
      "Orbel",
      ".Orbel.tmp-" + live + "-1700000000000",
      ".Orbel.tmp-x-1700000000000",
      ".Orbel.tmp-" + ended + "-",
      ".Orbel.tmp-" + ended + "-17x",
      ".Other.tmp-" + ended + "-1700000000000",
      ".Orbel.txt.tmp-" + ended + "-1700000000000",
  };
  // The sweep has to happen both when the root is created and when it is already there. "Orbel" is
  // expected in both rounds, made by the gate in the first and by the test in the second.
  for (bool first_start : {true, false}) {
    SCOPED_TRACE(first_start ? "first start" : "later start");
    TempFolder dir;
    const fs::path data = dir.path() / "data";
    if (!first_start) write_text(data / "Orbel" / "orbel-install.txt", kMarker);
    // Two stages of a killed start: one claim already holds its marker, the next is still empty.
    // The first also shows that a folder with contents is removed.
    write_text(data / (".Orbel.tmp-" + ended + "-1700000000000") / "orbel-install.txt", kMarker);
    fs::create_directories(data / (".Orbel.tmp-" + ended + "-1700000000001"));
    for (const auto& name : kept) {
      // An empty "Orbel" folder has no marker, so creating it here would make the gate refuse the
      // start.
      if (name != "Orbel") fs::create_directories(data / name);
    }
    ASSERT_EQ(gate_text(dir.path()), "");
    EXPECT_EQ(names_in(data), kept);
  }
}

// Two first starts at once: one places its root, the other finds that root
// complete with its marker; neither is refused.
TEST(StartGate, TwoFirstStartsAtOnceBothPass) {
  // Whether the two starts really overlap depends on the scheduler, so one round proves little and
  // the race is run many times.
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    TempFolder dir;
    // The pipe serves as a starting signal. Both children block reading it, and nothing is ever
    // written. The read ends only once every copy of the write end is closed, which is why each
    // child closes its inherited copy and the parent closes its own after both forks.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<ProcessGuard> starts;
    for (int i = 0; i < 2; ++i) {
      const fs::path out = dir.path() / ("gate-" + std::to_string(i));
      starts.push_back(ProcessGuard::fork([&, out] {
        ::close(go[1]);
        char byte;
        (void)::read(go[0], &byte, 1);  // end of file: both go at once
        place_root_in(dir.path());
        auto result = prepare_install_root(std::vector<std::string>{"Orbel"});
        std::ofstream(out, std::ios::binary) << (result ? std::string("passed") : result.error().text);
        return 0;
      }));
    }
    ::close(go[0]);
    ::close(go[1]);
    for (int i = 0; i < 2; ++i) {
      // The wait has a limit, so two starts that block each other fail the round instead of
      // hanging the whole run.
      ASSERT_TRUE(starts[i].wait(std::chrono::minutes(1))) << round;
      EXPECT_EQ(read_text(dir.path() / ("gate-" + std::to_string(i))), "passed") << "round " << round;
    }
    // The start that lost the race must also have removed its own claim folder.
    EXPECT_EQ(names_in(dir.path() / "data"), std::set<std::string>{"Orbel"}) << round;
  }
}

TEST(StartGate, ReportsARootThatCannotBeCreated) {
  TempFolder dir;
  // With a plain file as a parent, creating the root fails with the system's "Not a directory"
  // error, whose text the gate appends to its own message.
  write_text(dir.path() / "data", "a file where the data folder should be");
  EXPECT_EQ(gate_text(dir.path()), "Couldn't create the Orbel folder: Not a directory");
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "data"));
}

TEST(StartGate, RefusesARootThatIsNotItsOwn) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;  // none: no marker file
  };
  // The marker has to match in full. Even the right text with a newline after it or a byte-order
  // mark before it counts as another installation.
  const Case cases[] = {
      {"no marker", std::nullopt},
      {"marker with a newline", kMarker + "\n"},
      {"another marker", "Orbel private Windows desktop 2"},
      {"marker with a byte-order mark", "\xEF\xBB\xBF" + kMarker},
      {"empty marker", ""},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    fs::path root = dir.path() / "data" / "Orbel";
    fs::create_directories(root);
    // No marker file and an empty marker file are separate cases: the first leaves the folder
    // bare, the second writes a file of zero bytes.
    if (c.marker) write_text(root / "orbel-install.txt", *c.marker);
    EXPECT_EQ(gate_text(dir.path()), root.string() +
                                         " already exists. Orbel won't replace another installation. "
                                         "Move that folder aside first.")
        << c.name;
    if (c.marker) {
      EXPECT_EQ(read_text(root / "orbel-install.txt"), *c.marker) << "left as it was";
    }
  }

  TempFolder dir;
  fs::path root = dir.path() / "data" / "Orbel";
  fs::create_directories(root / "orbel-install.txt");  // a folder in the marker's place
  EXPECT_NE(gate_text(dir.path()).find(" already exists."), std::string::npos);
}

TEST(StartGate, RefusesALinkedOrForeignRoot) {
  const std::string refused = "Orbel needs a separate local folder.";
  {
    TempFolder dir;
    fs::create_directories(dir.path() / "elsewhere");
    // The link's target holds a correct marker, so the link itself is the only possible reason for
    // the refusal.
    write_text(dir.path() / "elsewhere" / "orbel-install.txt", kMarker);
    fs::create_directories(dir.path() / "data");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "data" / "Orbel");
    EXPECT_EQ(gate_text(dir.path()), refused);
  }
  {
    TempFolder dir;
    fs::create_directories(dir.path() / "data");
    // A check that follows links would take this root for missing and go on to create it, so the
    // gate has to look at the link itself.
    fs::create_directory_symlink(dir.path() / "missing", dir.path() / "data" / "Orbel");
    EXPECT_EQ(gate_text(dir.path()), refused) << "a dangling link is still a link";
  }
  // Giving a folder to another user needs root rights, so this part is skipped for ordinary users.
  // The marker is correct, which leaves the owner as the only reason to refuse.
  if (geteuid() == 0) {
    TempFolder dir;
    fs::path root = dir.path() / "data" / "Orbel";
    fs::create_directories(root);
    write_text(root / "orbel-install.txt", kMarker);
    ASSERT_EQ(lchown(root.c_str(), 54321, 54321), 0);
    EXPECT_EQ(gate_text(dir.path()), refused);
  }
}

TEST(StartGate, RefusesEachFixedFolderThatIsALink) {
  for (std::string_view name : kFixedFolders) {
    TempFolder dir;
    fs::path root = dir.path() / "data" / "Orbel";
    write_text(root / "orbel-install.txt", kMarker);
    // The target exists and is a real folder, so a check that followed the link would find nothing
    // wrong.
    fs::create_directories(dir.path() / "target");
    fs::path at = join_slash_path(root, name);
    // A name may have several parts, as in "models/dictation". The parents are made as real
    // folders, and only the last part becomes the link.
    fs::create_directories(at.parent_path());
    fs::create_directory_symlink(dir.path() / "target", at);
    EXPECT_EQ(gate_text(dir.path()), "Orbel needs its own " + std::string(name) + " folder.");
  }
  // Real folders and a missing one are fine, and none is created.
  TempFolder dir;
  fs::path root = dir.path() / "data" / "Orbel";
  write_text(root / "orbel-install.txt", kMarker);
  fs::create_directories(root / "models" / "dictation");
  fs::create_directories(root / "bin");
  EXPECT_EQ(gate_text(dir.path()), "");
  EXPECT_FALSE(fs::exists(root / "logs"));
}

TEST(StartGate, ScrubsInheritedVariablesAndSetsTheFixedOnes) {
  TempFolder dir;
  fs::path out = dir.path() / "env";
  fs::path cwd_out = dir.path() / "cwd";
  // The child's exit code tells a refused start (1) from a finished one (0), so the files it wrote
  // are read only after a start that passed.
  int code = run_in_child([&] {
    place_root_in(dir.path());
    // The names fall into two groups: those the gate must clear, some in unusual letter case, and
    // at the end four that only resemble them and must survive.
    for (const char* name : {"Git_Dir", "GIT_DIR", "bun_install", "node_options", "NODE_OPTIONS",
                             "PELORA_LAUNCHER_READY_TIMEOUT_SECONDS", "pelora_x", "Vite_Pelora_Api",
                             "orbel_test", "PELORA_EDITION_ID", "PELORA_BROWSER_BRIDGE",
                             "NODE_OPTIONS_EXTRA", "XGIT_DIR", "VITE_OTHER", "ORBELX"}) {
      // One shared value makes leftovers easy to spot: an entry ending in "=parent" was inherited,
      // not set by the gate.
      platform::set_env(name, "parent");
    }
    if (!prepare_install_root(std::vector<std::string>{"Orbel"})) return 1;
    std::ofstream env(out, std::ios::binary);
    for (const auto& entry : platform::environment_entries()) env << entry << '\n';
    std::ofstream(cwd_out, std::ios::binary) << fs::current_path().string();
    return 0;
  });
  ASSERT_EQ(code, 0);
  fs::path root = dir.path() / "data" / "Orbel";
  EXPECT_EQ(read_text(cwd_out), root.string());

  std::set<std::string> entries;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) entries.insert(line);
  std::set<std::string> prefixed;
  for (const auto& e : entries) {
    std::string name = e.substr(0, e.find('='));
    // The gate's own rule picks the entries to compare, so an inherited variable that slipped
    // through adds an entry and breaks the match below, just as a fixed one that wasn't set would.
    if (is_scrubbed_variable(name)) prefixed.insert(e);
  }
  // PELORA_EDITION_ID was inherited as "parent" and must come back with the fixed value.
  // PELORA_BROWSER_BRIDGE was inherited too but is absent here, because the temporary folder holds
  // no other installation.
  const std::set<std::string> expected = {
      "PELORA_LAST_FRAME=0",
      "PELORA_TESK_URL_SCHEMES=,",
      "PELORA_TESK_WINDOW={\"title\":\"Orbel\"}",
      "PELORA_EDITION_ID=orbel",
      "PELORA_SKIP_DESKTOP_POSTINSTALL=1",
      "PELORA_SKIP_BROWSER_HYDRATE=1",
      "PELORA_SKIP_OFFICE_HYDRATE=1",
      "PELORA_CLAUDE_CLI_UPDATES=off",
      "PELORA_ANTIGRAVITY_CLI_UPDATES=off",
      "PELORA_IN_APP_BROWSER_INIT_PORT=47381",
      "PELORA_ANONYMOUS_COUNTS_ENDPOINT=http://127.0.0.1:1",
      "PELORA_TESK_USER_DATA_DIR=" + (root / "user-data").string(),
      "PELORA_OWNED_PROCESS_DIR=" + (root / "owned").string(),
      "PELORA_RUNTIME_IPC_DIR=" + (root / "run").string(),
      "BUN_INSTALL_CACHE_DIR=" + root.string() + "/cache/bun",
  };
  EXPECT_EQ(prefixed, expected);
  for (const char* kept : {"NODE_OPTIONS_EXTRA=parent", "XGIT_DIR=parent", "VITE_OTHER=parent", "ORBELX=parent"}) {
    EXPECT_TRUE(entries.contains(kept)) << kept;
  }
}

TEST(StartGate, IsolatesTheBrowserBridgeWhenAnotherInstallIsPresent) {
  struct Case {
    const char* other;  // relative to the temp folder; null: none
    bool isolated;
  };
  // The last two cases differ from real locations only in letter case or a missing dot, and must
  // not count as another installation.
  const Case cases[] = {
      {nullptr, false},
      {"data/Pelora", true},
      {"data/Programs/Pelora", true},
      {"home/.pelora", true},
      {"data/Programs/pelora", false},
      {"home/Pelora", false},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    fs::create_directories(dir.path() / "home");
    if (c.other) write_text(dir.path() / c.other, "");  // a file counts as present too
    fs::path out = dir.path() / "bridge";
    ASSERT_EQ(run_in_child([&] {
                place_root_in(dir.path());
                if (!prepare_install_root(std::vector<std::string>{"Orbel"})) return 1;
                // An unset variable is written as "-", so a case without isolation reads "- -" and
                // also proves that neither variable was set to an empty text.
                std::ofstream(out) << platform::get_env("PELORA_BROWSER_BRIDGE").value_or("-") << ' '
                                   << platform::get_env("PELORA_BROWSER_SOCKET_DIR").value_or("-");
                return 0;
              }),
              0);
    std::string expected = c.isolated ? "isolated " + (dir.path() / "data" / "Orbel" / "b").string() : "- -";
    EXPECT_EQ(read_text(out), expected) << (c.other ? c.other : "none");
  }
}

TEST(InstallRoot, PlacementFollowsDataHomeThenHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;  // "@" stands for the account's home
  };
  // The data home is trimmed and used only if it is an absolute path; a relative or blank one
  // falls through to HOME. A blank or unset HOME falls through in turn to the account's own home
  // folder.
  const Case cases[] = {
      {"/x/data", "/h", "/x/data/Orbel"},
      {" /x/data ", "/h", "/x/data/Orbel"},
      {"relative/data", "/h", "/h/.local/share/Orbel"},
      {"   ", "/h", "/h/.local/share/Orbel"},
      {std::nullopt, "/h", "/h/.local/share/Orbel"},
      {std::nullopt, " \t", "@/.local/share/Orbel"},
      {std::nullopt, std::nullopt, "@/.local/share/Orbel"},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    fs::path out = dir.path() / "root";
    run_in_child([&] {
      if (c.xdg) platform::set_env("XDG_DATA_HOME", *c.xdg); else platform::unset_env("XDG_DATA_HOME");
      if (c.home) platform::set_env("HOME", *c.home); else platform::unset_env("HOME");
      std::ofstream(out) << launcher_root_dir().value_or("<none>").string();
      return 0;
    });
    std::string expected = c.expected;
    if (expected.starts_with("@")) {
      // The account's home differs from machine to machine, so it can't be written into the table.
      // A child without HOME asks for it, which leaves the account as the source.
      int code = run_in_child([&] {
        platform::unset_env("HOME");
        auto home = home_dir();
        std::ofstream(out.string() + ".home") << (home ? home->string() : "<none>");
        return 0;
      });
      ASSERT_EQ(code, 0);
      std::string account_home = read_text(out.string() + ".home");
      ASSERT_NE(account_home, "<none>");
      // Puts the real folder in place of the "@": with a home of /home/u, "@/.local/share/Orbel"
      // becomes "/home/u/.local/share/Orbel".
      expected = account_home + expected.substr(1);
    }
    EXPECT_EQ(read_text(out), expected) << c.xdg.value_or("<unset>") << " | " << c.home.value_or("<unset>");
  }
}

TEST(InstallRoot, EnvVarNonemptyTrimsAndRefusesBlankOrInvalidText) {
  // Only the outer spaces go; the one inside "a b" stays. Blank and empty values count as unset,
  // and a byte that isn't valid UTF-8 makes the whole value unusable instead of being replaced.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {" a b ", "a b"},
      {"\xE2\x80\x83value\xE3\x80\x80", "value"},  // Unicode spaces trimmed too
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"bad\xff", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    // The comparison is made in the child, where the variable is set, and only its outcome comes
    // back as the exit code.
    int code = run_in_child([&] {
      if (value) platform::set_env("ORBEL_ENTRY_TEST", *value); else platform::unset_env("ORBEL_ENTRY_TEST");
      return env_var_nonempty("ORBEL_ENTRY_TEST") == expected ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << value.value_or("<unset>");
  }
}

TEST(InstallRoot, JoinSlashPathAndLayout) {
  EXPECT_EQ(join_slash_path("/r", "releases/abc"), fs::path("/r/releases/abc"));
  EXPECT_EQ(join_slash_path("/r", "models/dictation"), fs::path("/r") / "models" / "dictation");
  // Empty parts are skipped. A plain path join would keep the closing slash, and a path ending in
  // a slash doesn't compare equal to one without it; the empty name below rests on the same point.
  EXPECT_EQ(join_slash_path("/r", "a//b/"), fs::path("/r/a/b"));
  EXPECT_EQ(join_slash_path("/r", ""), fs::path("/r"));

  // Only the root is given, so the check on private_data below is a check of its default value.
  InstallLayout layout{"/r"};
  EXPECT_EQ(layout.private_data, 1);
  EXPECT_EQ(layout.launcher_log(), fs::path("/r/logs/launcher.log"));
  EXPECT_EQ(layout.setup_step_json("hydrate"), fs::path("/r/setup-hydrate.json"));
  EXPECT_EQ(layout.dictation_models_dir(), fs::path("/r/models/dictation"));
  EXPECT_EQ(layout.slots_lock_dir(), fs::path("/r/slots.json.lock"));
  EXPECT_EQ(layout.browser_socket_dir(), fs::path("/r/b"));
}

}  // namespace
}  // namespace orbel
