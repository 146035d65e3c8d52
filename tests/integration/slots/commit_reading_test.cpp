// Which commit a checkout holds, read straight from .git and asked of git,
// against checkouts that real git made.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/commit_reading.hpp"
#include "integration/instance/test_support.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing::TempFolder;

// Compares two ways of finding a checkout's commit: read_head_commit, which works from the files
// under .git, and git_head_commit, which is handed a git program to ask. make_checkout builds a
// real repository and returns the id that rev-parse printed, and that id is what both are held to.
// The table test uses write instead to lay down .git files by hand, so malformed contents can be
// tried without git. The last test turns to is_app_tree and checks what may stand at the entry
// file's path.
const fs::path kGit = "/usr/bin/git";

// The two GIT_CONFIG variables keep the machine's and the user's settings out, so the name and
// email a commit needs are passed with -c. The folder is quoted but args is pasted as it is, so
// the shell splits it into words.
std::string git_command(const fs::path& dir, const std::string& args) {
  return "cd '" + dir.string() + "' && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 " + kGit.string() +
         " -c user.name=Tester -c user.email=tester@example.invalid " + args + " 2>/dev/null";
}

// A fatal assertion returns just from the function it stands in, so after a failed command the
// calling test runs on.
void git(const fs::path& dir, const std::string& args) {
  const std::string line = git_command(dir, args) + " >/dev/null";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// Trailing newlines are trimmed so that rev-parse's line compares equal to a bare id. The exit
// status is not passed on, which is why two tests first check the length of the id.
std::string git_output(const fs::path& dir, const std::string& args) {
  std::string out;
  FILE* pipe = ::popen(git_command(dir, args).c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A checkout on branch private-edition with one commit; returns its id.
std::string make_checkout(const fs::path& dir, const std::string& init_args = "") {
  fs::create_directories(dir);
  // Naming the branch here makes refs/heads/private-edition a known path whatever git's default
  // branch is.
  git(dir, "init -q -b private-edition " + init_args);
  std::ofstream(dir / "file.txt") << "content\n";
  git(dir, "add file.txt");
  git(dir, "commit -q -m first");
  return git_output(dir, "rev-parse HEAD");
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// One commit is read in three storage forms, in an order that builds on itself: the loose
// reference file is packed, then detaching puts the id into HEAD. No second commit is made, so the
// id stays the same.
TEST(ReadHeadCommit, FollowsHeadThroughRealCheckouts) {
  TempFolder dir;
  const fs::path repo = dir.path() / "app";
  const std::string id = make_checkout(repo);
  ASSERT_EQ(id.size(), 40u);

  // On a branch with a loose reference.
  EXPECT_TRUE(fs::exists(repo / ".git/refs/heads/private-edition"));
  EXPECT_EQ(read_head_commit(repo), id);
  EXPECT_EQ(git_head_commit(kGit, repo), id);

  // On a branch whose reference git has packed.
  git(repo, "pack-refs --all");
  // Were the loose file still there, the next read could succeed through it and show nothing about
  // packed-refs.
  ASSERT_FALSE(fs::exists(repo / ".git/refs/heads/private-edition"));
  EXPECT_EQ(read_head_commit(repo), id);

  // Detached.
  git(repo, "checkout -q --detach");
  EXPECT_EQ(read_text(repo / ".git/HEAD"), id + "\n");
  EXPECT_EQ(read_head_commit(repo), id);
  EXPECT_EQ(git_head_commit(kGit, repo), id);
}

TEST(ReadHeadCommit, ReadsA64DigitCommitOfASha256Repository) {
  TempFolder dir;
  const fs::path repo = dir.path() / "app";
  const std::string id = make_checkout(repo, "--object-format=sha256");
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(read_head_commit(repo), id);
  EXPECT_EQ(git_head_commit(kGit, repo), id);
}

TEST(ReadHeadCommit, GivesNoneForWhatIsNotACheckoutItCanRead) {
  TempFolder dir;
  EXPECT_EQ(read_head_commit(dir.path()), std::nullopt);
  EXPECT_EQ(git_head_commit(kGit, dir.path()), std::nullopt);
  EXPECT_EQ(git_head_commit(dir.path() / "no-git-here", dir.path()), std::nullopt);

  // A worktree's .git file is not followed, although git follows it.
  const fs::path main = dir.path() / "main";
  const std::string id = make_checkout(main);
  git(main, "worktree add -q --detach ../linked");
  // Confirms that the linked tree has a file where a plain checkout has a folder; otherwise the
  // two results below would not show the difference.
  ASSERT_TRUE(fs::is_regular_file(dir.path() / "linked/.git"));
  EXPECT_EQ(read_head_commit(dir.path() / "linked"), std::nullopt);
  EXPECT_EQ(git_head_commit(kGit, dir.path() / "linked"), id);
}

TEST(ReadHeadCommit, ReadsHeadAndReferencesByTheirExactForm) {
  const std::string A(40, 'a');
  const std::string B(40, 'b');
  const std::string C(64, 'c');
  const std::string upper(40, 'A');
  // In "loose beats packed" the loose file holds A and packed-refs holds B, so the id returned
  // tells which file it came from; "odd name found in packed-refs" uses the same trick the other
  // way round.
  struct Case {
    std::string name;
    std::string head;
    std::string loose_name;  // relative to .git; empty: none
    std::string loose;
    std::string packed;  // empty: no packed-refs
    std::optional<std::string> want;
  } cases[] = {
      {"detached", A, "", "", "", A},
      {"detached, 64 digits and a newline", C + "\n", "", "", "", C},
      {"detached, surrounding white space", "  " + A + " \r\n", "", "", "", A},
      {"detached, upper case", upper + "\n", "", "", "", std::nullopt},
      {"loose", "ref: refs/heads/private-edition\n", "refs/heads/private-edition", A + "\n", "", A},
      {"loose beats packed", "ref: refs/heads/private-edition\n", "refs/heads/private-edition", A + "\n",
       B + " refs/heads/private-edition\n", A},
      {"packed", "ref: refs/heads/private-edition\n", "", "",
       "# pack-refs with: peeled fully-peeled sorted \n" + B + " refs/heads/private-edition\n^" + A + "\n", B},
      {"packed with CR LF", "ref: refs/heads/private-edition\n", "", "", B + " refs/heads/private-edition\r\n", B},
      {"packed without a final newline", "ref: refs/heads/private-edition", "", "",
       B + " refs/heads/private-edition", B},
      {"loose upper case falls through to packed", "ref: refs/heads/private-edition\n",
       "refs/heads/private-edition", upper + "\n", B + " refs/heads/private-edition\n", B},
      {"loose upper case and no packed-refs", "ref: refs/heads/private-edition\n", "refs/heads/private-edition",
       upper + "\n", "", std::nullopt},
      {"packed name must match exactly", "ref: refs/heads/private-edition\n", "", "",
       A + " refs/heads/private-edition-old\n" + B + " refs/heads/private-editio\n", std::nullopt},
      {"packed upper-case id", "ref: refs/heads/private-edition\n", "", "", upper + " refs/heads/private-edition\n",
       std::nullopt},
      {"no space after ref:", "ref:refs/heads/x\n", "refs/heads/x", A + "\n", A + " refs/heads/x\n", std::nullopt},
      {"reference to a reference", "ref: refs/heads/x\n", "refs/heads/x", "ref: refs/heads/y\n", "", std::nullopt},
      {"something else", "hello\n", "", "", "", std::nullopt},
      {"empty HEAD", "", "", "", "", std::nullopt},
      // Names that would lead the loose read out of the refs folder are only
      // looked up in packed-refs.
      {"loose outside refs", "ref: HEAD2\n", "HEAD2", A + "\n", "", std::nullopt},
      {"loose above the .git folder", "ref: ../outside\n", "../outside", A + "\n", "", std::nullopt},
      {"loose through a .. component", "ref: refs/../../outside\n", "../outside", A + "\n", "", std::nullopt},
      {"loose through a . component", "ref: refs/./heads/x\n", "refs/heads/x", A + "\n", "", std::nullopt},
      {"odd name found in packed-refs", "ref: refs/../x\n", "x", A + "\n", B + " refs/../x\n", B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const fs::path repo = dir.path() / "app";
    write(repo / ".git/HEAD", c.head);
    // A name such as ../outside really puts a file with a well-formed id beside .git, so a reader
    // that followed it would return A and fail the case rather than just find nothing.
    if (!c.loose_name.empty()) write(repo / ".git" / c.loose_name, c.loose);
    if (!c.packed.empty()) write(repo / ".git/packed-refs", c.packed);
    EXPECT_EQ(read_head_commit(repo), c.want);
  }
}

TEST(IsAppTree, WantsTheHostEntryFileItself) {
  TempFolder dir;
  const fs::path entry = dir.path() / "packages/desktop-tesk/host/main.tsx";
  EXPECT_FALSE(is_app_tree(dir.path()));
  fs::create_directories(entry);
  EXPECT_FALSE(is_app_tree(dir.path()));
  fs::remove(entry);
  write(dir.path() / "elsewhere.tsx", "x");
  fs::create_symlink(dir.path() / "elsewhere.tsx", entry);
  EXPECT_TRUE(is_app_tree(dir.path()));
  fs::remove(dir.path() / "elsewhere.tsx");
  EXPECT_FALSE(is_app_tree(dir.path())) << "a link to nothing is no entry file";
  // Removes the dangling link itself; left in place, the write below would go through it and
  // create elsewhere.tsx again instead of a plain file.
  fs::remove(entry);
  write(entry, "export {}\n");
  EXPECT_TRUE(is_app_tree(dir.path()));
}

}  // namespace
}  // namespace orbel
