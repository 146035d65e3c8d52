#include <gtest/gtest.h>

#include <algorithm>

#include "core/log.hpp"
#include "install/git_toolkit.hpp"
#include "support/install_peers.hpp"

namespace orbel {
namespace {

using namespace test;

platform::ChildResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const fs::path& cwd = {}) {
  platform::ChildSpec spec;
  spec.argv = argv;
  spec.env = env;
  spec.cwd = cwd;
  auto ran = platform::run_child(spec);
  if (!ran) return platform::ChildResult{ExitStatus{ExitStatus::kExited, 127}, false, "", ran.error().text};
  return *ran;
}

class Toolkit : public InstallRootTest {
 protected:
  void SetUp() override {
    // This PATH comes back at the end of the one a kit's set-up script sees, so changing it also
    // changes what TheKitsOwnSetUpRunsInItsFolder must expect.
    settings_.fetch.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    settings_.placement_pause = std::chrono::milliseconds(1);
  }

  // A primary archive of `tree` (a folder in the test's own space).
  ToolkitSource pack(const fs::path& tree, const std::string& name) {
    const fs::path out = dir_ / name;
    // Archiving "." from within the tree puts cmd/git at the top of the archive; naming the folder
    // itself would add a level, and the kit's git would not be found.
    auto packed = run({"/usr/bin/tar", "--zstd", "-cf", out.string(), "-C", tree.string(), "."},
                      {"PATH=/usr/bin:/bin"});
    // An ASSERT can't be used in a function that returns a value, so a failed tar is only recorded
    // here and the caller goes on.
    EXPECT_EQ(packed.status.code, 0) << packed.err;
    return ToolkitSource{"file://" + out.string(), file_sha256(out)};
  }

  // What no kit may leave behind in runtimes once it is in place.
  void expect_only_the_kit(const std::string& also = "") {
    // The directory iterator also yields dot files, so a leftover .git-2.53.0.partial would show
    // up. Its order is unspecified, hence the sorting of both lists.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(runtimes())) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    std::vector<std::string> expected = {"git-2.53.0"};
    if (!also.empty()) expected.push_back(also);
    std::ranges::sort(expected);
    EXPECT_EQ(names, expected);
  }

  // The sources keep their defaults, which the tests expect to equal built_in_toolkit_primary()
  // and built_in_toolkit_fallback().
  ToolkitSettings settings_;
};

TEST_F(Toolkit, PrimaryArchivePlacedAndItsGitWorksWithoutTheSystemGit) {
  auto git = ensure_git_toolkit(context_, settings_);
  ASSERT_TRUE(git) << log();
  EXPECT_EQ(*git, toolkit_git_path(context_.layout.root));
  EXPECT_EQ(*git, runtimes() / "git-2.53.0" / "cmd" / "git");
  expect_only_the_kit();
  const std::string text = log();
  EXPECT_NE(text.find("install: using Orbel's git 2.53.0"), std::string::npos);
  EXPECT_NE(text.find("install: git tool kit from " + settings_.primary.url + " in "), std::string::npos);
  EXPECT_NE(text.find("install: git ready: git version "), std::string::npos);
  // The message about switching to the fallback contains this word, so its absence shows that the
  // primary did the work alone.
  EXPECT_EQ(text.find("self-extractor"), std::string::npos);

  // No git on PATH at all: the kit's own git and helpers do the work.
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  // The fresh HOME holds no git configuration, so the identity that a commit needs has to come
  // from these variables.
  const std::vector<std::string> env = {"PATH=/nonexistent", "HOME=" + home.string(), "GIT_AUTHOR_NAME=A",
                                        "GIT_AUTHOR_EMAIL=a@example.org", "GIT_COMMITTER_NAME=A",
                                        "GIT_COMMITTER_EMAIL=a@example.org"};
  // The kit is unpacked under a partial name and then moved, so git must report its helpers under
  // the final folder.
  EXPECT_EQ(run({git->string(), "--exec-path"}, env).out,
            (runtimes() / "git-2.53.0" / "libexec" / "git-core").string() + "\n");
  const fs::path repo = dir_ / "repo";
  // The order matters: the commit needs the repository from init, and the clone needs the commit.
  // With --no-local, git clones a local path through its normal transport instead of copying the
  // object files, which makes it start helper programs from the kit.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"init", "-q", repo.string()},
           {"-C", repo.string(), "commit", "-q", "--allow-empty", "-m", "first"},
           {"clone", "-q", "--no-local", repo.string(), (dir_ / "clone").string()}}) {
    std::vector<std::string> argv = {git->string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = run(argv, env, dir_.path());
    ASSERT_EQ(ran.status.code, 0) << args[0] << ": " << ran.err;
  }
  EXPECT_EQ(run({git->string(), "-C", (dir_ / "clone").string(), "log", "--format=%s"}, env).out, "first\n");
}

TEST_F(Toolkit, AnExistingKitIsReusedWithoutFetching) {
  ASSERT_TRUE(ensure_git_toolkit(context_, settings_));
  // Neither path can supply a kit with such a pin, so success below proves that the sources
  // weren't consulted.
  settings_.primary = {"/nowhere/kit.tar.zst", std::string(64, '0')};
  settings_.fallback = {"/nowhere/kit.sh", std::string(64, '0')};
  const std::size_t mark = log().size();
  auto git = ensure_git_toolkit(context_, settings_);
  ASSERT_TRUE(git);
  const std::string later = log().substr(mark);
  EXPECT_NE(later.find("install: using " + git->string() + " (git version "), std::string::npos) << later;
  EXPECT_EQ(later.find("Orbel's git"), std::string::npos) << later;

  // A kit whose git no longer answers is still the one used, silently.
  write_file(*git, "#!/bin/sh\nexit 3\n");
  const std::size_t mark2 = log().size();
  auto again = ensure_git_toolkit(context_, settings_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *git);
  EXPECT_EQ(log().size(), mark2);
}

TEST_F(Toolkit, FallbackTakesOverFromAFailingPrimary) {
  const fs::path without_git = dir_ / "without-git";
  write_file(without_git / "README", "no git here\n");
  // Its set-up script exits with 0 but doesn't delete itself. A set-up counts as finished only
  // once post-install.sh is gone, so this kit is refused despite the good exit code; the kits
  // meant to succeed end their script with rm.
  const fs::path lingering = dir_ / "lingering";
  write_file(lingering / "cmd/git", "#!/bin/sh\n");
  write_file(lingering / "post-install.sh", "exit 0\n");

  struct Case {
    const char* what;
    std::function<void(ToolkitSettings&)> change;
    std::string reason;  // the failure of the primary, logged
    std::string left = "";  // an archive tar never read stays for the next try
  } cases[] = {
      {"wrong pin", [](ToolkitSettings& s) { s.primary.sha256 = std::string(64, 'f'); },
       "checksum mismatch for " + built_in_toolkit_primary().url + ": expected " + std::string(64, 'f') + ", got " +
           built_in_toolkit_primary().sha256},
      {"no tar", [&](ToolkitSettings& s) { s.fetch.tools.tar = dir_ / "no-tar"; },
       "tar could not run: No such file or directory", "git-toolkit-2.53.0.tar.zst"},
      {"no git in the archive", [&](ToolkitSettings& s) { s.primary = pack(without_git, "a.tar.zst"); },
       "the archive has no cmd/git"},
      {"set-up left behind", [&](ToolkitSettings& s) { s.primary = pack(lingering, "b.tar.zst"); },
       "post-install.sh did not finish (exit 0)"},
  };
  for (const auto& c : cases) {
    // Without this, the kit placed by the previous case would be reused and the changed primary
    // never tried.
    fs::remove_all(context_.layout.root);
    fs::create_directories(context_.layout.root);
    // Each case alters its own copy, so one broken setting can't carry over into the next case.
    ToolkitSettings settings = settings_;
    c.change(settings);
    const std::size_t mark = log().size();
    auto git = ensure_git_toolkit(context_, settings);
    ASSERT_TRUE(git) << c.what << "\n" << log().substr(mark);
    const std::string text = log().substr(mark);
    EXPECT_NE(text.find("install: the git tool kit's tar archive failed (" + c.reason + "); using its self-extractor"),
              std::string::npos)
        << c.what << "\n" << text;
    EXPECT_NE(text.find("install: downloading the git tool kit 2.53.0 from " + settings.fallback.url), std::string::npos);
    // rfind with position 0 can match only at the start, so this is a prefix test. With no usable
    // PATH, the answer must come from the kit placed by the fallback.
    EXPECT_EQ(run({git->string(), "--version"}, {"PATH=/nonexistent"}).out.rfind("git version ", 0), 0u) << c.what;
    expect_only_the_kit(c.left);
  }
}

TEST_F(Toolkit, TheKitsOwnSetUpRunsInItsFolder) {
  const fs::path kit = dir_ / "kit";
  write_file(kit / "cmd/git", "#!/bin/sh\necho git version 9.8.7\n");
  fs::permissions(kit / "cmd/git", fs::perms::owner_all);
  // The script records its PATH and working folder in a file that travels with the kit, then
  // removes itself to signal that it finished.
  write_file(kit / "post-install.sh",
             "mkdir -p etc && echo \"$PATH\" > etc/hosts && pwd >> etc/hosts && rm post-install.sh\n");
  settings_.primary = pack(kit, "kit.tar.zst");
  auto git = ensure_git_toolkit(context_, settings_);
  ASSERT_TRUE(git) << log();
  const fs::path placed = runtimes() / "git-2.53.0";
  const fs::path partial = runtimes() / ".git-2.53.0.partial";
  // The file is read from the final folder yet names the partial one, which shows that set-up ran
  // before the kit was moved into place. The kit's bin, cmd and usr/bin come ahead of the
  // configured PATH, in that order.
  EXPECT_EQ(read_file(placed / "etc/hosts"), (partial / "bin").string() + ":" + (partial / "cmd").string() + ":" +
                                                  (partial / "usr/bin").string() + ":/usr/bin:/bin\n" +
                                                  partial.string() + "\n");
  EXPECT_NE(log().find("install: git ready: git version 9.8.7"), std::string::npos);
}

// The lines of an environment listing that set one of `names`.
std::vector<std::string> settings_of(const std::string& listing, std::initializer_list<std::string_view> names) {
  std::vector<std::string> found;
  std::size_t start = 0;
  for (std::size_t end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = listing.substr(start, end - start);
    for (std::string_view name : names) {
      if (line.starts_with(std::string(name) + "=")) found.push_back(line);
    }
  }
  return found;
}

// tar, the kit's set-up and the self-extractor say what went wrong in words
// the launcher can read for a full disk, whatever the user's language; their
// words reach the log as they said them.
TEST_F(Toolkit, ChildrenWhoseWordsAreReadSpeakUntranslated) {
  const fs::path listings = dir_ / "listings";
  fs::create_directories(listings);
  // The redirection overwrites the listing, so after a second run the file describes the latest
  // child of that name.
  auto noting = [&](const std::string& child) { return "env > '" + (listings / child).string() + "'\n"; };
  auto expect_untranslated = [&](const std::string& child, const std::vector<std::string>& lang) {
    SCOPED_TRACE(child);
    const std::string listing = read_file(listings / child);
    // Comparing the whole list demands exactly one LC_ALL and no LANGUAGE at all. LANG is checked
    // apart, as it should pass through just as the user set it.
    EXPECT_EQ(settings_of(listing, {"LC_ALL", "LANGUAGE"}), std::vector<std::string>{"LC_ALL=C.UTF-8"}) << listing;
    EXPECT_EQ(settings_of(listing, {"LANG"}), lang) << listing;
  };
  const fs::path tar = dir_ / "tar";
  // The wrapper notes its environment and then becomes the real tar with the same arguments. Since
  // pack calls /usr/bin/tar directly, the listing can come only from the code under test.
  write_file(tar, "#!/bin/sh\n" + noting("tar") + "exec /usr/bin/tar \"$@\"\n");
  fs::permissions(tar, fs::perms::owner_all);
  settings_.fetch.tools.tar = tar;

  // A user who reads German.
  settings_.fetch.environment =
      std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8", "LANGUAGE=de:en"};
  const fs::path kit = dir_ / "kit";
  write_file(kit / "cmd/git", "#!/bin/sh\necho git version 9.8.7\n");
  fs::permissions(kit / "cmd/git", fs::perms::owner_all);
  write_file(kit / "post-install.sh",
             noting("post-install.sh") + "mkdir -p etc && : > etc/hosts && rm post-install.sh\n");
  settings_.primary = pack(kit, "kit.tar.zst");
  ASSERT_TRUE(ensure_git_toolkit(context_, settings_)) << log();
  expect_untranslated("tar", {"LANG=de_DE.UTF-8"});
  expect_untranslated("post-install.sh", {"LANG=de_DE.UTF-8"});

  // LANGUAGE alone translates under any locale but "C", C.UTF-8 included.
  // An archive whose second entry lies under its first, a file: tar's words
  // carry a system error's text, which such a language would translate.
  settings_.fetch.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "LANGUAGE=de:en"};
  fs::remove_all(context_.layout.root);
  fs::create_directories(context_.layout.root);
  write_file(dir_ / "first/a", "a file\n");
  write_file(dir_ / "second/a/b", "under it\n");
  const fs::path clash = dir_ / "clash.tar.zst";
  // Each -C applies to the names after it, so the archive holds the file "a" followed by "a/b". On
  // unpacking, "a" already exists as a file and can't serve as the folder for "b".
  ASSERT_EQ(run({"/usr/bin/tar", "--zstd", "-cf", clash.string(), "-C", (dir_ / "first").string(), "a", "-C",
                 (dir_ / "second").string(), "a/b"},
                {"PATH=/usr/bin:/bin"})
                .status.code,
            0);
  settings_.primary = {"file://" + clash.string(), file_sha256(clash)};
  const fs::path extractor = dir_ / "extractor.sh";
  write_file(extractor, "#!/bin/sh\n" + noting("self-extractor") + "exit 1\n");
  settings_.fallback = {"file://" + extractor.string(), file_sha256(extractor)};
  ASSERT_FALSE(ensure_git_toolkit(context_, settings_));
  // The message starts with /usr/bin/tar because the wrapper runs tar by that path.
  EXPECT_NE(log().find("/usr/bin/tar: a/b: Cannot open: Not a directory"), std::string::npos) << log();
  // The user set no LANG this time, and none may be added.
  expect_untranslated("tar", {});
  expect_untranslated("self-extractor", {});
}

TEST_F(Toolkit, BothSourcesFailing) {
  settings_.primary.sha256 = std::string(64, '1');
  settings_.fallback.sha256 = std::string(64, '2');
  auto neither = ensure_git_toolkit(context_, settings_);
  ASSERT_FALSE(neither);
  EXPECT_FALSE(neither.error().is(ErrorKind::kTransfer)) << "the built-in sources are files of this machine";
  // Both pins are wrong, but the closing message gives the fallback's reason, the later of the
  // two.
  EXPECT_NE(log().find("install: Orbel's git isn't available (checksum mismatch for " + settings_.fallback.url +
                       ": expected " + std::string(64, '2') + ", got " + built_in_toolkit_fallback().sha256 + ")"),
            std::string::npos)
      << log();
  EXPECT_FALSE(fs::exists(toolkit_git_path(context_.layout.root)));
  EXPECT_FALSE(fs::exists(runtimes() / ".git-2.53.0.partial"));

  // A self-extractor that runs and fails: its exit code and its words.
  const fs::path broken = dir_ / "broken.sh";
  write_file(broken, "#!/bin/sh\necho cannot unpack here >&2\nexit 4\n");
  settings_.fallback = {broken.string(), file_sha256(broken)};
  auto unpacked = ensure_git_toolkit(context_, settings_);
  ASSERT_FALSE(unpacked);
  EXPECT_FALSE(unpacked.error().is(ErrorKind::kTransfer));
  EXPECT_NE(log().find("install: Orbel's git isn't available (could not unpack git (exit code: 4): cannot unpack "
                       "here)"),
            std::string::npos)
      << log();
  EXPECT_FALSE(fs::exists(runtimes() / ".git-2.53.0.partial"));
}

// A kit that fails here is told by what failed and where, never as a
// download: also when the fallback's download then fails.
TEST_F(Toolkit, AFailureHereIsToldAsSuchAndNotAsATransfer) {
  // The text is only the start of the expected error, since what follows, such as the digest
  // actually found, differs by case or machine.
  struct Case {
    const char* what;
    std::function<void(ToolkitSettings&)> change;
    std::string text;
  } cases[] = {
      {"runtimes is a file", [&](ToolkitSettings&) { write_file(runtimes(), "a file"); },
       runtimes().string() + ": "},
      {"no tar, and the fallback's download failed",
       [&](ToolkitSettings& s) {
         s.fetch.tools.tar = dir_ / "no-tar";
         // Nothing listens there: curl is refused at once.
         s.fallback.url = "https://127.0.0.1:1/kit.sh";
       },
       "tar could not run: No such file or directory"},
      // The built-in fallback is a file here too: the later failure is told.
      {"no tar, and the fallback is a file unlike its pin",
       [&](ToolkitSettings& s) {
         s.fetch.tools.tar = dir_ / "no-tar";
         s.fallback.sha256 = std::string(64, '2');
       },
       "checksum mismatch for " + built_in_toolkit_fallback().url + ": expected " + std::string(64, '2')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(context_.layout.root);
    fs::create_directories(context_.layout.root);
    ToolkitSettings settings = settings_;
    c.change(settings);
    auto git = ensure_git_toolkit(context_, settings);
    ASSERT_FALSE(git);
    EXPECT_TRUE(git.error().text.starts_with(c.text)) << git.error().text;
    EXPECT_FALSE(git.error().is(ErrorKind::kTransfer));
    EXPECT_NE(log().find("install: Orbel's git isn't available (" + git.error().text + ")"), std::string::npos);
  }
}

TEST_F(Toolkit, SelfExtractorIsMadeRunnableOnlyAfterItsDigestMatched) {
  // A source that is already runnable and a pin it fails: nothing runnable
  // ever lands in runtimes, and it is never run.
  const fs::path marker = dir_ / "ran";
  const fs::path evil = dir_ / "evil.sh";
  write_file(evil, "#!/bin/sh\ntouch " + marker.string() + "\n");
  fs::permissions(evil, fs::perms::owner_all);
  // The primary has to fail first, or the self-extractor would never be fetched.
  settings_.primary.sha256 = std::string(64, '1');
  settings_.fallback = {evil.string(), std::string(64, '3')};
  EXPECT_FALSE(ensure_git_toolkit(context_, settings_));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(runtimes() / "git-toolkit-2.53.0.sh"));
  EXPECT_FALSE(fs::exists(runtimes() / "git-toolkit-2.53.0.sh.download"));
}

TEST(GitVersionText, RunsTheGitItIsGiven) {
  test::TempFolder dir;
  // The script exits with 9 if either variable reaches it. Both are passed in below, so getting a
  // version back shows that git_version_text removes them before running git.
  write_file(dir / "git", "#!/bin/sh\n[ -z \"$GIT_DIR$GIT_EXEC_PATH\" ] || exit 9\necho 'git version 2.53.0.windows.3'\n");
  fs::permissions(dir / "git", fs::perms::owner_all);
  auto version = git_version_text(dir / "git", std::vector<std::string>{"GIT_DIR=/x", "GIT_EXEC_PATH=/y"});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->major, 2u);
  EXPECT_EQ(version->minor, 53u);
  // The text keeps the whole line, suffix included and without its newline, while major and minor
  // are the leading numbers 2 and 53.
  EXPECT_EQ(version->text, "git version 2.53.0.windows.3");
  EXPECT_FALSE(git_version_text(dir / "absent"));
  // The wording comes from the error code and not from the error's own text "x". The cases with a
  // missing tar above expect this same sentence.
  EXPECT_EQ(tar_failure_text(Error{"x", ENOENT}), "tar could not run: No such file or directory");
}

}  // namespace
}  // namespace orbel
