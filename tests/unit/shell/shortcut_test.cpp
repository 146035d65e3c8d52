// The launcher's desktop entry and the notification-handler search, on real
// folders of the test's own, through the file operations of this system.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "integration/instance/test_support.hpp"
#include "install/shell_fs_ops.hpp"
#include "platform/child_process.hpp"
#include "shell/shell.h"
#include "support/read_only_folder.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing::TempFolder;

// Missing parent folders are made first, so a case can name a nested path such as
// a/b/c/d/p.desktop directly. The stream is a temporary: the text is flushed and the file closed
// before the function returns, so code under test sees the whole file.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// An empty app_id or activator leaves its whole line out instead of writing a key with an empty
// value. Passing another group header puts the same keys outside the main group.
std::string entry(const std::string& app_id, const std::string& activator,
                  const std::string& group = "[Desktop Entry]") {
  std::string text = group + "\nType=Application\nName=Pelora\nExec=pelora %U\n";
  if (!app_id.empty()) text += "X-AppUserModelID=" + app_id + "\n";
  if (!activator.empty()) text += "X-ToastActivatorCLSID=" + activator + "\n";
  return text;
}

// A well-formed GUID in braces and capitals; one row of the table writes the same digits bare and
// in small letters and must match as well.
constexpr const char* kActivator = "{2A1D5B0E-1F7C-4E7B-9C61-0D8C6F3B2A11}";

// Each row puts one file into a user folder and expects 1 for a handler that is found and 0 for
// none. No system folders are passed, so the result can only come from that file.
TEST(NotificationHandler, SearchTable) {
  struct Case {
    const char* name;
    const char* file;  // relative to the user's folder
    std::string text;
    int expected;
  };
  // The two nested rows fix the depth limit from both sides: a/b/c/d/p.desktop lies four folders
  // down and is found, a/b/c/d/e/p.desktop lies five down and is not. The deeper one gives 0, not
  // -1, so reaching the limit counts as a finished search.
  const std::vector<Case> cases = {
      {"handler at the top", "pelora.desktop", entry("com.pelora.app", kActivator), 1},
      {"id in another letter case", "p.desktop", entry("COM.Pelora.App", kActivator), 1},
      {"activator without braces", "p.desktop",
       entry("com.pelora.app", "2a1d5b0e-1f7c-4e7b-9c61-0d8c6f3b2a11"), 1},
      {"extension in capitals", "P.DESKTOP", entry("com.pelora.app", kActivator), 1},
      {"four levels below the top", "a/b/c/d/p.desktop", entry("com.pelora.app", kActivator), 1},
      {"five levels below the top", "a/b/c/d/e/p.desktop", entry("com.pelora.app", kActivator), 0},
      {"no activator", "p.desktop", entry("com.pelora.app", ""), 0},
      {"all-zero activator", "p.desktop",
       entry("com.pelora.app", "{00000000-0000-0000-0000-000000000000}"), 0},
      {"activator that is no GUID", "p.desktop", entry("com.pelora.app", "{not-a-guid}"), 0},
      {"another application", "p.desktop", entry("com.pelora.other", kActivator), 0},
      {"keys outside the entry group", "p.desktop",
       entry("com.pelora.app", kActivator, "[Desktop Action x]"), 0},
      {"not a desktop entry by name", "p.desktop.bak", entry("com.pelora.app", kActivator), 0},
  };
  for (const Case& c : cases) {
    // A new folder for each row keeps the file of one row from answering for the next.
    TempFolder dir;
    write(dir.path() / "user" / c.file, c.text);
    shell_fs_ops ops = shell_fs_ops_for_this_process();
    const std::string user = (dir.path() / "user").string();
    EXPECT_EQ(app_shortcut_present(&ops, user.c_str(), nullptr, 0), c.expected) << c.name;
  }
}

// Both links in the user's folder lead to an entry that would match, one through its folder and
// one directly.
TEST(NotificationHandler, LinksAreNeverFollowedAndSystemFoldersAreSearched) {
  TempFolder dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  write(elsewhere / "p.desktop", entry("com.pelora.app", kActivator));
  fs::create_directories(dir.path() / "user");
  fs::create_directory_symlink(elsewhere, dir.path() / "user" / "linked-folder");
  fs::create_symlink(elsewhere / "p.desktop", dir.path() / "user" / "linked.desktop");
  shell_fs_ops ops = shell_fs_ops_for_this_process();
  const std::string user = (dir.path() / "user").string();
  const std::string missing = (dir.path() / "missing").string();
  const std::string system = elsewhere.string();

  // With no system folders given, a result of 1 could only come from following one of the two
  // links.
  EXPECT_EQ(app_shortcut_present(&ops, user.c_str(), nullptr, 0), 0);
  const char* folders[] = {missing.c_str(), system.c_str()};
  // The same entry is found once its real folder is searched, which shows that the 0 above came
  // from the links and not from the entry. The missing folder stands first in the list, so it must
  // be passed over without ending the search or failing it.
  EXPECT_EQ(app_shortcut_present(&ops, user.c_str(), folders, 2), 1);
  // Without a user folder the search is a failure, even though the second system folder holds a
  // match.
  EXPECT_EQ(app_shortcut_present(&ops, nullptr, folders, 2), -1);
}

TEST(NotificationHandler, AFailedListingIsAFailedSearch) {
  TempFolder dir;
  fs::create_directories(dir.path() / "user" / "sub");
  shell_fs_ops ops = shell_fs_ops_for_this_process();
  // The replacement invents a tree: the top folder lists one sub-folder, and listing that
  // sub-folder fails. It captures nothing, so it can be stored as a plain function pointer; the
  // casts give both returns the type int.
  ops.list_folder = [](void*, const char* folder, shell_visit_fn visit, void* ctx) {
    if (std::string(folder).ends_with("/sub")) return static_cast<int>(SHELL_LIST_FAILED);
    visit(ctx, "sub", SHELL_ENTRY_FOLDER);
    return static_cast<int>(SHELL_LIST_OK);
  };
  const std::string user = (dir.path() / "user").string();
  // The top folder was listed without trouble, so the failure one level down has to travel up
  // through the search. A result of 0 would claim there is no handler although a folder was never
  // read.
  EXPECT_EQ(app_shortcut_present(&ops, user.c_str(), nullptr, 0), -1);
}

// Undoes the two layers of encoding of a written entry, so a test can compare the launcher path
// with what would really be started, not with one particular way of quoting it.
std::vector<std::string> exec_args(const std::string& desktop_text) {
  // The Exec line as a desktop would read it: the value's escapes, then the
  // command's quoting.
  std::string value;
  for (std::size_t at = 0; at < desktop_text.size();) {
    std::size_t nl = desktop_text.find('\n', at);
    // On a last line without a newline nl is npos; substr then stops at the end of the text, and
    // the next statement moves at to the end so that the loop finishes.
    std::string line = desktop_text.substr(at, nl - at);
    at = nl == std::string::npos ? desktop_text.size() : nl + 1;
    // Text of several Exec lines would run together in value, so an entry that wrote the key twice
    // would not compare equal to the launcher path.
    if (line.rfind("Exec=", 0) != 0) continue;
    for (std::size_t i = 5; i < line.size(); ++i) {
      // A backslash as the last character has nothing to escape and is kept by the other branch.
      if (line[i] == '\\' && i + 1 < line.size()) {
        char c = line[++i];
        // Any character without a meaning of its own stands for itself: two backslashes become
        // one, while a backslash and n become a line feed. Quotes and the remaining backslashes
        // are left for the command parser.
        value += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 's' ? ' ' : c;
      } else {
        value += line[i];
      }
    }
  }
  char** args = nullptr;
  int count = parse_desktop_exec(value.c_str(), &args);
  std::vector<std::string> out;
  // The arguments are copied into strings before the array is released. If the parser returns zero
  // or less, nothing is copied and the empty list fails the comparison with a one-element list.
  for (int i = 0; i < count; ++i) out.emplace_back(args[i]);
  free_exec_args(args, count);
  return out;
}

// What the desktop's own checker says of a written entry.
void expect_valid_entry(const fs::path& entry) {
  platform::ChildSpec validate;
  validate.argv = {"/usr/bin/desktop-file-validate", entry.string()};
  // The checker runs under a fixed locale and search path, so its result does not hang on the
  // settings of whoever runs the tests.
  validate.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  auto ran = platform::run_child(validate);
  // A checker that could not be started ends this helper here, before ran is dereferenced. The
  // assertion leaves only the helper; the calling test goes on, marked as failed.
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_EQ(exit_description(ran->status), "exit 0") << ran->out << ran->err;
  // The checker can print warnings or hints and still exit with 0, so its output has to be empty
  // as well.
  EXPECT_EQ(ran->out + ran->err, "") << read_text(entry);
}

TEST(Shortcut, WrittenOnceAndFoundAgainForAnyLauncherPath) {
  // The second path holds a space, a quote, a dollar sign, backquotes, a percent sign and a
  // backslash, which all need care in an Exec line. The third holds a line feed and a tab, which
  // would break the line or be lost if written raw.
  const std::vector<std::string> launchers = {
      "/home/u/.local/share/Orbel/bin/Orbel",
      "/home/u/my apps/Or\"bel $HOME `id` 100%/back\\slash/bin/Orbel",
      "/home/u/line\nbreak\ttab/bin/Orbel",
  };
  for (const std::string& launcher : launchers) {
    TempFolder dir;
    const std::string apps = (dir.path() / "applications").string();
    shell_fs_ops ops = shell_fs_ops_for_this_process();
    // The applications folder does not exist yet; the call has to make it before it can write the
    // entry.
    ASSERT_EQ(ensure_start_menu_shortcut(&ops, apps.c_str(), launcher.c_str(), "/root of it", nullptr), 0);
    const fs::path shortcut = dir.path() / "applications" / "Orbel.desktop";
    const std::string text = read_text(shortcut);
    // Exactly one argument must come back. A path split at its space, or a percent sign taken for
    // a field code, would change the list.
    EXPECT_EQ(exec_args(text), std::vector<std::string>{launcher}) << text;
    // The line feeds on both sides make each of these searches match a whole line, not the tail of
    // a longer key or the start of a longer value.
    EXPECT_NE(text.find("\nStartupWMClass=Orbel\n"), std::string::npos);
    EXPECT_NE(text.find("\nX-AppUserModelID=com.quorend.orbel\n"), std::string::npos);
    EXPECT_NE(text.find("\nPath=/root of it\n"), std::string::npos);
    EXPECT_NE(text.find("\nIcon=com.quorend.orbel\n"), std::string::npos);
    EXPECT_NE(text.find("\nStartupNotify=true\n"), std::string::npos);
    expect_valid_entry(shortcut);

    struct stat before{}, after{};
    ASSERT_EQ(::stat(shortcut.c_str(), &before), 0);
    // The second call must recognise the entry that the first one wrote, for the awkward paths
    // too.
    EXPECT_EQ(ensure_start_menu_shortcut(&ops, apps.c_str(), launcher.c_str(), "/root of it", nullptr), 0);
    ASSERT_EQ(::stat(shortcut.c_str(), &after), 0);
    // Two traces of a needless write are checked: moving a new file over the entry would change
    // the inode number, and rewriting it in place would change the modification time.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    // One name in the folder means that the temporary file used for writing is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "applications"), fs::directory_iterator{}), 1);
  }
}

// An entry in place is judged by what it starts and left as it is, except
// that one of this launcher made before it had an icon or declared startup
// notification gains what it lacks, once, in one write.
TEST(Shortcut, AnExistingEntryThatDoesNotStartExactlyThisLauncherIsDifferent) {
  const std::string launcher = "/home/u/.local/share/Orbel/bin/Orbel";
  const std::string icon = "Icon=com.quorend.orbel\n";
  const std::string notify = "StartupNotify=true\n";
  struct Case {
    const char* name;
    std::string text;
    int expected;
    // Only a row whose entry gains lines names the text it ends with; for the others the
    // comparison falls back to the original text.
    std::optional<std::string> gained = std::nullopt;  // none: never changed
  };
  // A result of 0 means that the entry starts this launcher, 1 that it is a different one. Missing
  // lines go straight below the [Desktop Entry] header, Icon before StartupNotify, and end in a
  // bare LF even among CR LF lines. A key that is present keeps its value, so StartupNotify=false
  // stays; a key in another group does not count as present.
  const std::vector<Case> cases = {
      {"the same launcher, another icon", "[Desktop Entry]\nExec=\"" + launcher + "\"\nIcon=/tmp/x.png\n", 0,
       "[Desktop Entry]\n" + notify + "Exec=\"" + launcher + "\"\nIcon=/tmp/x.png\n"},
      {"the same launcher, no icon", "[Desktop Entry]\nExec=\"" + launcher + "\"\nName=Mine\n", 0,
       "[Desktop Entry]\n" + icon + notify + "Exec=\"" + launcher + "\"\nName=Mine\n"},
      {"the same launcher, no icon, startup notification turned off",
       "[Desktop Entry]\nStartupNotify=false\nExec=\"" + launcher + "\"\n", 0,
       "[Desktop Entry]\n" + icon + "StartupNotify=false\nExec=\"" + launcher + "\"\n"},
      {"the same launcher with both keys", "[Desktop Entry]\nExec=" + launcher + "\nStartupNotify=false\nIcon=x\n", 0},
      {"unquoted, after a comment, CR LF lines, the keys only in another group",
       "# mine\r\n[Desktop Entry]\r\nExec=" + launcher + "\r\n[Desktop Action a]\r\nIcon=y\r\nStartupNotify=true\r\n",
       0,
       "# mine\r\n[Desktop Entry]\r\n" + icon + notify + "Exec=" + launcher +
           "\r\n[Desktop Action a]\r\nIcon=y\r\nStartupNotify=true\r\n"},
      {"no newline at the end", "[Desktop Entry]\nExec=" + launcher, 0,
       "[Desktop Entry]\n" + icon + notify + "Exec=" + launcher},
      {"another letter case", "[Desktop Entry]\nExec=/home/u/.local/share/orbel/bin/Orbel\n", 1},
      {"with arguments", "[Desktop Entry]\nExec=\"" + launcher + "\" --recovery\n", 1},
      {"with a field code", "[Desktop Entry]\nExec=" + launcher + " %U\n", 1},
      {"another program", "[Desktop Entry]\nExec=/usr/bin/other\n", 1},
      {"no Exec", "[Desktop Entry]\nName=Orbel\n", 1},
      {"an open quote", "[Desktop Entry]\nExec=\"" + launcher + "\n", 1},
      {"not text at all", std::string("\x01\x02\xff", 3), 1},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    const fs::path shortcut = dir.path() / "applications" / "Orbel.desktop";
    write(shortcut, c.text);
    shell_fs_ops ops = shell_fs_ops_for_this_process();
    const std::string apps = shortcut.parent_path().string();
    // The odd start value shows that the call stores 0 itself, also when it returns 1 for a
    // different entry.
    int error = -5;
    EXPECT_EQ(ensure_start_menu_shortcut(&ops, apps.c_str(), launcher.c_str(), "/r", &error), c.expected)
        << c.name;
    EXPECT_EQ(error, 0) << c.name;
    const std::string after = c.gained.value_or(c.text);
    EXPECT_EQ(read_text(shortcut), after) << c.name;
    // An entry is replaced through a second file, so the count shows that none is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator{}), 1) << c.name;
    // The next start finds it as it is.
    EXPECT_EQ(ensure_start_menu_shortcut(&ops, apps.c_str(), launcher.c_str(), "/r", nullptr), c.expected)
        << c.name;
    EXPECT_EQ(read_text(shortcut), after) << c.name;
  }
}

// A folder the entry cannot be replaced in: the entry stays as it was and
// still starts this launcher; the cause is told.
TEST(Shortcut, AnEntryOfThisLauncherThatCannotGainItsIconStaysAsItWas) {
  const std::string launcher = "/home/u/.local/share/Orbel/bin/Orbel";
  TempFolder dir;
  const fs::path shortcut = dir.path() / "applications" / "Orbel.desktop";
  const std::string text = "[Desktop Entry]\nExec=" + launcher + "\n";
  write(shortcut, text);
  shell_fs_ops ops = shell_fs_ops_for_this_process();
  // Reading still works and only making a new file fails, as on a file system mounted read-only.
  // The new text can then never be put in place.
  ops.create_new_file = [](void*, const char*, const char*, size_t) { return EROFS; };
  int error = 0;
  // The result is 0 because the entry still starts this launcher, and the cause comes back through
  // error alone. A caller that looks only at the result does not learn that the icon is missing.
  EXPECT_EQ(ensure_start_menu_shortcut(&ops, shortcut.parent_path().c_str(), launcher.c_str(), "/r", &error), 0);
  EXPECT_EQ(error, EROFS);
  EXPECT_EQ(read_text(shortcut), text);
}

// The system error of the step that failed reaches the caller.
TEST(Shortcut, AFailedWriteTellsItsSystemError) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas below capture nothing; each one replaces
    // a single operation and leaves the rest real.
    void (*break_ops)(shell_fs_ops&);
    int error;
  };
  // The first three rows break the steps in the order they run: make the folder, write the
  // temporary file, move it into place. In the last row the operation returns -1, which is no
  // system error number; the call still fails, but the caller is told 0.
  const std::vector<Case> cases = {
      {"the folder", [](shell_fs_ops& o) { o.make_folders = [](void*, const char*) { return ENOTDIR; }; }, ENOTDIR},
      {"the file", [](shell_fs_ops& o) {
         o.create_new_file = [](void*, const char*, const char*, size_t) { return ENOSPC; };
       }, ENOSPC},
      {"the move", [](shell_fs_ops& o) { o.rename_no_replace = [](void*, const char*, const char*) { return EDQUOT; }; },
       EDQUOT},
      {"no system error", [](shell_fs_ops& o) { o.make_folders = [](void*, const char*) { return -1; }; }, 0},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    shell_fs_ops ops = shell_fs_ops_for_this_process();
    c.break_ops(ops);
    const std::string apps = (dir.path() / "applications").string();
    // A start value that no row expects shows that error is written on each of these failures,
    // including the row that expects 0.
    int error = -5;
    EXPECT_EQ(ensure_start_menu_shortcut(&ops, apps.c_str(), "/opt/Orbel", "/r", &error), -1) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "applications" / "Orbel.desktop")) << c.name;
    // The folder may be missing when making it was the step that failed, and is_empty would throw
    // on a missing path, so existence is tested first. In the row for the move the temporary file
    // was really written and has to be removed again.
    EXPECT_TRUE(!fs::exists(apps) || fs::is_empty(apps)) << c.name << ": no temporary file stays";
  }
  // This system's own operations give the real error.
  TempFolder dir;
  // A plain file takes the name that the folder needs, so no entry can be made below it.
  write(dir.path() / "applications", "a file in the way");
  shell_fs_ops ops = shell_fs_ops_for_this_process();
  const std::string apps = (dir.path() / "applications").string();
  int error = 0;
  EXPECT_EQ(ensure_start_menu_shortcut(&ops, apps.c_str(), "/opt/Orbel", "/r", &error), -1);
  // Both codes are right here: making a folder over a file gives EEXIST, while walking a path
  // through a file gives ENOTDIR.
  EXPECT_TRUE(error == ENOTDIR || error == EEXIST) << error;
}

// Another launcher puts its entry in place between this one's look and its move.
TEST(Shortcut, TwoStartsRacingLeaveOneEntryAndNoTemporaryFile) {
  TempFolder dir;
  const std::string launcher = "/opt/Orbel/bin/Orbel";
  const std::string apps = (dir.path() / "applications").string();
  shell_fs_ops other = shell_fs_ops_for_this_process();
  // The temporary file's name holds the process number and the ticks. Another number keeps the two
  // launchers from meeting at that name, so that they clash only at the entry itself.
  other.pid = 1;
  shell_fs_ops racing = shell_fs_ops_for_this_process();
  struct Context {
    shell_fs_ops* other;
    std::string apps, launcher;
  } context{&other, apps, launcher};
  racing.ctx = &context;
  // By the time this runs, the racing launcher has already looked and found no entry. The other
  // launcher then does its whole job inside the hook, and afterwards the real operation writes the
  // racing one's temporary file, so that it goes on to a move whose target is now taken.
  racing.create_new_file = [](void* ctx, const char* path, const char* bytes, size_t length) {
    auto* c = static_cast<Context*>(ctx);
    EXPECT_EQ(ensure_start_menu_shortcut(c->other, c->apps.c_str(), c->launcher.c_str(), "/r", nullptr), 0);
    return shell_fs_ops_for_this_process().create_new_file(nullptr, path, bytes, length);
  };
  // The move must not replace the entry that came first, so the slower launcher reports a failure.
  EXPECT_EQ(ensure_start_menu_shortcut(&racing, apps.c_str(), launcher.c_str(), "/r", nullptr), -1);
  // The one file left is the winner's entry; the loser has removed its temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator{}), 1);
  shell_fs_ops next = shell_fs_ops_for_this_process();
  // The failure heals itself: the next start finds an entry for the same launcher and accepts it.
  EXPECT_EQ(ensure_start_menu_shortcut(&next, apps.c_str(), launcher.c_str(), "/r", nullptr), 0);
}

TEST(Shortcut, ATemporaryNameInUseIsAFailure) {
  TempFolder dir;
  shell_fs_ops ops = shell_fs_ops_for_this_process();
  // Fixing both numbers makes the temporary name known beforehand: 7 and 9 give
  // .Orbel-7-9.desktop.
  ops.pid = 7;
  ops.ticks = 9;
  write(dir.path() / "applications" / ".Orbel-7-9.desktop", "someone else's");
  const std::string apps = (dir.path() / "applications").string();
  int error = 0;
  EXPECT_EQ(ensure_start_menu_shortcut(&ops, apps.c_str(), "/opt/Orbel", "/r", &error), -1);
  EXPECT_EQ(error, EEXIST);
  // The file was not made by this call, so it may be neither overwritten nor removed in the
  // cleanup after the failure.
  EXPECT_EQ(read_text(dir.path() / "applications" / ".Orbel-7-9.desktop"), "someone else's");
  EXPECT_FALSE(fs::exists(dir.path() / "applications" / "Orbel.desktop"));
}

// Every path under `folder` with what it holds: a file its text, a link
// its target, a folder nothing.
std::vector<std::pair<fs::path, std::string>> tree_of(const fs::path& folder) {
  std::vector<std::pair<fs::path, std::string>> tree;
  for (const auto& f : fs::recursive_directory_iterator(folder)) {
    // The status of the link itself is taken, not that of its target. Otherwise a link to a file
    // would be recorded as a second copy of that file, and a link replaced by a file would go
    // unnoticed.
    const fs::file_status status = f.symlink_status();
    tree.emplace_back(f.path(), fs::is_symlink(status)        ? "-> " + fs::read_symlink(f.path()).string()
                                : fs::is_regular_file(status) ? read_text(f.path())
                                                              : "");
  }
  // Folder iteration has no fixed order, so two trees can be compared only after sorting.
  std::sort(tree.begin(), tree.end());
  return tree;
}

// The file a link at the entry names gains the missing lines through a
// temporary file beside it; the link stays the same link. A link that names
// no file of this launcher is a different entry, and nothing changes.
TEST(Shortcut, ALinkAtTheEntryStaysALink) {
  const std::string launcher = "/home/u/.local/share/Orbel/bin/Orbel";
  const std::string ours = "[Desktop Entry]\nName=Mine\nExec=" + launcher + "\n";
  const std::string gained = "[Desktop Entry]\nIcon=com.quorend.orbel\nStartupNotify=true\nName=Mine\nExec=" +
                             launcher + "\n";
  struct Case {
    const char* name;
    std::string link;                      // what the entry's link holds
    std::vector<std::pair<std::string, std::string>> files;  // under the test's folder: name, text ("" a folder)
    std::vector<std::pair<std::string, std::string>> links;  // further links: name, target
    int expected;
    std::string changed = "";  // the file that gains the lines, if any
  };
  // Relative targets count from the folder that holds the link. In the second row
  // applications/Orbel.desktop leads to dotfiles/current.desktop, and v2/orbel.desktop then counts
  // from dotfiles, which ends at dotfiles/v2/orbel.desktop. Links that lead nowhere, to a folder
  // or in a loop give 1, not an error.
  const std::vector<Case> cases = {
      {"to an entry of this launcher without its lines", "../dotfiles/orbel.desktop",
       {{"dotfiles/orbel.desktop", ours}}, {}, 0, "dotfiles/orbel.desktop"},
      {"through a second link", "../dotfiles/current.desktop",
       {{"dotfiles/v2/orbel.desktop", ours}}, {{"dotfiles/current.desktop", "v2/orbel.desktop"}}, 0,
       "dotfiles/v2/orbel.desktop"},
      {"to an entry that has its lines", "../dotfiles/orbel.desktop", {{"dotfiles/orbel.desktop", gained}}, {}, 0},
      {"to an entry of another program", "../dotfiles/orbel.desktop",
       {{"dotfiles/orbel.desktop", "[Desktop Entry]\nExec=/usr/bin/other\n"}}, {}, 1},
      {"that names nothing", "../dotfiles/gone.desktop", {{"dotfiles/kept", "x"}}, {}, 1},
      {"to a folder", "../dotfiles", {{"dotfiles/kept", "x"}}, {}, 1},
      {"in a loop", "../dotfiles/a.desktop", {{"dotfiles/kept", "x"}}, {{"dotfiles/a.desktop", "b.desktop"},
       {"dotfiles/b.desktop", "a.desktop"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const fs::path apps = dir.path() / "applications";
    const fs::path entry = apps / "Orbel.desktop";
    fs::create_directories(apps);
    // Files come before links because writing them also makes the dotfiles folder, in which the
    // further links are created. That is why rows without an entry file still write dotfiles/kept.
    for (const auto& [name, text] : c.files) write(dir.path() / name, text);
    for (const auto& [name, target] : c.links) fs::create_symlink(target, dir.path() / name);
    fs::create_symlink(c.link, entry);
    std::vector<std::pair<fs::path, std::string>> before = tree_of(dir.path());

    shell_fs_ops ops = shell_fs_ops_for_this_process();
    int error = -5;
    EXPECT_EQ(ensure_start_menu_shortcut(&ops, apps.c_str(), launcher.c_str(), "/r", &error), c.expected);
    EXPECT_EQ(error, 0);
    // Reading the target of something that is not a link would throw, so the test stops here if
    // the link was replaced.
    ASSERT_TRUE(fs::is_symlink(entry));
    EXPECT_EQ(fs::read_symlink(entry), c.link);
    const std::vector<std::pair<fs::path, std::string>> after = tree_of(dir.path());
    if (!c.changed.empty()) {
      // The expected tree is the earlier one with a single text exchanged. Comparing whole trees
      // then also catches an extra file, a changed link or a touched neighbour.
      for (auto& [path, text] : before) {
        if (path == dir.path() / c.changed) text = gained;
      }
      // This read goes through the link, so it also shows that the link still reaches the improved
      // file.
      EXPECT_EQ(read_text(entry), gained);
    }
    EXPECT_EQ(after, before) << "nothing else changed, no temporary file stays";
    // The next start finds it as it is.
    EXPECT_EQ(ensure_start_menu_shortcut(&ops, apps.c_str(), launcher.c_str(), "/r", nullptr), c.expected);
    EXPECT_TRUE(fs::is_symlink(entry));
  }
}

// Where the file a link names cannot be replaced, the link and that file
// stay as they are, and the cause is told.
TEST(Shortcut, ALinkIntoAFolderThatCannotBeWrittenLeavesBothAsTheyAre) {
  const std::string launcher = "/home/u/.local/share/Orbel/bin/Orbel";
  const std::string ours = "[Desktop Entry]\nExec=" + launcher + "\n";
  TempFolder dir;
  const fs::path apps = dir.path() / "applications";
  const fs::path entry = apps / "Orbel.desktop";
  const fs::path locked = dir.path() / "locked";
  // The file has to be in place before the folder is closed to new entries.
  write(locked / "orbel.desktop", ours);
  fs::create_directories(apps);
  fs::create_symlink(locked / "orbel.desktop", entry);
  int error = 0;
  {
    testing::ReadOnlyFolder read_only(locked);
    // A process with enough rights, such as root, can write despite the permission bits; the call
    // would then succeed and the checks below would say nothing about a refusal.
    ASSERT_TRUE(read_only.ok()) << "the folder must refuse new entries for this test";
    shell_fs_ops ops = shell_fs_ops_for_this_process();
    EXPECT_EQ(ensure_start_menu_shortcut(&ops, apps.c_str(), launcher.c_str(), "/r", &error), 0);
  }
  EXPECT_EQ(error, EACCES);
  ASSERT_TRUE(fs::is_symlink(entry));
  EXPECT_EQ(fs::read_symlink(entry), locked / "orbel.desktop");
  EXPECT_EQ(read_text(locked / "orbel.desktop"), ours);
  EXPECT_EQ(std::distance(fs::directory_iterator(locked), fs::directory_iterator{}), 1);
  // The temporary file belongs beside the linked file, but none may turn up beside the link
  // either.
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator{}), 1);
}

// A file at the temporary's name is someone else's: the entry stays as it
// was, the file too, and the clash is an error, never a silent success.
TEST(Shortcut, ATemporaryNameInUseLeavesAnEntryWithoutItsLinesAndSaysSo) {
  const std::string launcher = "/opt/Orbel/bin/Orbel";
  const std::string ours = "[Desktop Entry]\nExec=" + launcher + "\n";
  TempFolder dir;
  const fs::path apps = dir.path() / "applications";
  write(apps / "Orbel.desktop", ours);
  write(apps / ".Orbel-7-9.desktop", "someone else's");
  shell_fs_ops ops = shell_fs_ops_for_this_process();
  ops.pid = 7;
  ops.ticks = 9;
  int error = 0;
  // Unlike the same clash with no entry in place, which gives -1, this gives 0: there is an entry
  // that starts this launcher, and only the added lines are missing.
  EXPECT_EQ(ensure_start_menu_shortcut(&ops, apps.c_str(), launcher.c_str(), "/r", &error), 0);
  EXPECT_EQ(error, EEXIST);
  EXPECT_EQ(read_text(apps / "Orbel.desktop"), ours);
  EXPECT_EQ(read_text(apps / ".Orbel-7-9.desktop"), "someone else's");
}

TEST(CarriedResources, AProgramWithoutAPayloadFindsNone) {
  const unsigned char* data = reinterpret_cast<const unsigned char*>("x");
  // Both outputs start with values other than those expected, so the checks prove that a failed
  // lookup clears them instead of leaving them alone.
  std::uint32_t size = 5;
  EXPECT_EQ(load_rcdata(201, &data, &size), 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
}

}  // namespace
}  // namespace orbel
