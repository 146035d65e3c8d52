#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "install/leftovers.hpp"
#include "support/install_peers.hpp"

namespace orbel {
namespace {

using namespace test;

// The id of a process that has ended.
std::string ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return std::to_string(pid);
}

TEST(SweepLeftovers, RemovesWhatInterruptedWritesLeftAndNothingElse) {
  test::TempFolder dir;
  InstallLayout layout;
  layout.root = dir / "Orbel";
  const std::string dead = ended_pid();
  const std::string self = std::to_string(::getpid());
  const std::string alive = std::to_string(::getppid());

  const std::vector<std::string> removed = {
      ".slots.json.tmp-" + dead + "-1765000000123",
      "bin/.Orbel.exe.update.hybrid.tmp-" + dead + "-5",
      "bin/.Pelora.update.download",
      "logs/.launcher.log.tmp-" + dead + "-9",
      "models/dictation/.mirvel-2.5-0123456789ab.vmdl.tmp-" + dead + "-7",
      "runtimes/.bun-1.2.3.zip",
      "runtimes/.bun-1.2.3.zip.download",
      "runtimes/.pelora-engine-0.4.download.zip",
      "runtimes/.pelora-engine-0.4.download.zip.download",
      "runtimes/git-toolkit-2.53.0.tar.zst.download",
      "runtimes/PortableGit-2.53.0.tar.zst",  // an earlier build's kit archive
      "runtimes/PortableGit-2.53.0.sh",
  };
  const std::vector<std::string> kept = {
      "orbel-install.txt",
      "slots.json",
      ".slots.json.tmp-" + self + "-2",   // this process is writing it
      ".slots.json.tmp-" + alive + "-3",  // another live process is
      "slots.json.tmp-" + dead + "-4",    // not the writer's naming
      ".x.tmp-" + dead + "-5.json",
      "notes.download",                   // no download is made in the root
      "bin/Orbel",
      "bin/Orbel.update",
      "models/dictation/mirvel-2.5-0123456789ab.vmdl",
      "models/.m.tmp-" + dead + "-1",     // a folder the sweep does not read
      "runtimes/bun-1.2.3/bun",
      "runtimes/bun-1.2.3/bun.partial",
      "runtimes/.bun-.zip",
      "runtimes/bun-1.2.3.zip",
      "runtimes/git-toolkit-2.53.0.tar.zst",
      "runtimes/PortableGit-2.52.0.tar.zst",
      "app/x.download",
  };
  for (const auto& name : removed) write_file(layout.root / name, "left");
  for (const auto& name : kept) write_file(layout.root / name, "kept");
  // Folders of such names stay: only files are ever written under them.
  fs::create_directories(layout.root / ("runtimes/.pelora-engine-1.download.zip"));
  fs::create_directories(layout.root / (".d.tmp-" + dead + "-1"));

  sweep_leftovers(layout, std::nullopt);

  for (const auto& name : removed) EXPECT_FALSE(fs::exists(layout.root / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(read_file(layout.root / name), "kept") << name;
  EXPECT_TRUE(fs::is_directory(layout.root / "runtimes/.pelora-engine-1.download.zip"));
  EXPECT_TRUE(fs::is_directory(layout.root / (".d.tmp-" + dead + "-1")));
}

// Writes whose launcher was killed before their rename: the slots lock
// folder made whole under its temporary name, the icon and the desktop entry
// under the user's data folder. Only those of ended launchers go, and only
// names of the launcher's own making.
TEST(SweepLeftovers, RemovesTemporariesOfKilledLaunchersBesideTheRootAndInTheDataFolder) {
  test::TempFolder dir;
  InstallLayout layout;
  layout.root = dir / "share/Orbel";
  const fs::path share = dir / "share";
  const std::string dead = ended_pid();
  const std::string alive = std::to_string(::getppid());

  const std::vector<std::string> removed = {
      "Orbel/.slots.json.lock.tmp-" + dead + "-1765000000123/owner",
      "icons/hicolor/48x48/apps/.com.quorend.orbel.png.tmp-" + dead + "-5",
      "icons/hicolor/256x256/apps/.com.quorend.orbel.png.tmp-" + dead + "-6",
      "applications/.Orbel-" + dead + "-123456.desktop",
  };
  const std::vector<std::string> kept = {
      "Orbel/.slots.json.lock.tmp-" + alive + "-1765000000123/owner",
      "icons/hicolor/48x48/apps/.com.quorend.orbel.png.tmp-" + alive + "-5",
      "icons/hicolor/48x48/apps/.other.png.tmp-" + dead + "-5",  // another program's
      "icons/hicolor/48x48/apps/com.quorend.orbel.png",
      "icons/other-theme/48x48/apps/.com.quorend.orbel.png.tmp-" + dead + "-5",
      "applications/.Orbel-" + alive + "-123456.desktop",
      "applications/.Orbel-" + dead + "-12x.desktop",
      "applications/.Orbel-" + dead + ".desktop",
      "applications/Orbel-" + dead + "-1.desktop",
      "applications/Orbel.desktop",
      "elsewhere/.com.quorend.orbel.png.tmp-" + dead + "-5",
      "elsewhere/apps/.com.quorend.orbel.png.tmp-" + dead + "-5",
  };
  for (const auto& name : removed) write_file(share / name, "left");
  for (const auto& name : kept) write_file(share / name, "kept");
  // A link named like a size folder is never entered, nor a link named
  // like an entry's temporary followed.
  fs::create_directory_symlink(share / "elsewhere", share / "icons/hicolor/64x64");
  fs::create_directories(share / "icons/hicolor/32x32");
  fs::create_directory_symlink(share / "elsewhere", share / "icons/hicolor/32x32/apps");
  fs::create_symlink(share / "elsewhere", share / ("applications/.Orbel-" + dead + "-7.desktop"));

  sweep_leftovers(layout, share);

  EXPECT_FALSE(fs::exists(share / ("Orbel/.slots.json.lock.tmp-" + dead + "-1765000000123")));
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(share / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(read_file(share / name), "kept") << name;
  EXPECT_TRUE(fs::is_symlink(share / ("applications/.Orbel-" + dead + "-7.desktop")));
}

// An entry kept as a link gains its lines through a temporary beside the
// file it names: a killed launcher's is removed there too.
TEST(SweepLeftovers, RemovesEntryTemporariesBesideTheFileALinkedEntryNames) {
  test::TempFolder dir;
  InstallLayout layout;
  layout.root = dir / "share/Orbel";
  const fs::path share = dir / "share";
  const std::string dead = ended_pid();
  const std::string alive = std::to_string(::getppid());
  write_file(dir / "dotfiles/orbel.desktop", "kept");
  write_file(dir / ("dotfiles/.Orbel-" + dead + "-5.desktop"), "left");
  write_file(dir / ("dotfiles/.Orbel-" + alive + "-5.desktop"), "kept");
  write_file(dir / ("dotfiles/.com.quorend.orbel.png.tmp-" + dead + "-5"), "kept");
  fs::create_directories(share / "applications");
  fs::create_symlink(dir / "dotfiles/orbel.desktop", share / "applications/Orbel.desktop");

  sweep_leftovers(layout, share);

  EXPECT_FALSE(fs::exists(dir / ("dotfiles/.Orbel-" + dead + "-5.desktop")));
  EXPECT_EQ(read_file(dir / ("dotfiles/.Orbel-" + alive + "-5.desktop")), "kept");
  EXPECT_EQ(read_file(dir / ("dotfiles/.com.quorend.orbel.png.tmp-" + dead + "-5")), "kept");
  EXPECT_EQ(read_file(dir / "dotfiles/orbel.desktop"), "kept");
  EXPECT_TRUE(fs::is_symlink(share / "applications/Orbel.desktop"));
}

TEST(SweepLeftovers, AnEmptyOrPartlyMadeRootIsFine) {
  test::TempFolder dir;
  InstallLayout layout;
  layout.root = dir / "Orbel";
  sweep_leftovers(layout, dir / "share");
  fs::create_directories(layout.root / "runtimes");
  sweep_leftovers(layout, dir / "share");
  EXPECT_TRUE(fs::is_directory(layout.root / "runtimes"));
}

}  // namespace
}  // namespace orbel
