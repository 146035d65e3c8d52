// The install of the carried payload into a fresh root, with real git and
// real bun offline, and every later start.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "core/commit_reading.hpp"
#include "core/json.hpp"
#include "core/slots.hpp"
#include "install/git_toolkit.hpp"
#include "install/install_payload.hpp"
#include "install/packages_prepare.hpp"
#include "integration/install/install_fixture.hpp"
#include "platform/running_image.hpp"
#include "support/read_only_folder.hpp"
#include "support/roles.hpp"
#include "support/small_disk.hpp"

namespace orbel {
namespace {

using testing_support::count_of;
using testing_support::InstallBed;
using testing_support::kBun;
using testing_support::kSystemGit;
using testing_support::mark_of;
using testing_support::read_text;

// Runs ensure_installed with the payload this test program carries, then checks the files it
// leaves, the progress it shows and the lines it logs. An InstallBed supplies the root, the
// services and the log; tests replace single services to stop the install at a chosen step or to
// feed it a failure. Later starts are played by calling ensure_installed again on the same root
// with a new context. Cases that need a full disk run in a copy of this program with mounts of its
// own, and the kill cases run the install in a forked child before a normal start follows on what
// is left.
std::string file_sha(const fs::path& path) { return sha256_file_hex(path).value_or("(unreadable)"); }

// Missing parent folders are made first, and an existing file is emptied before the text goes in,
// so a test can place or replace a file with one call.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(EnsureInstalled, FirstInstallFromTheCarriedPayload) {
  InstallBed bed;
  const InstallPayload payload = bed.payload();
  // A commit id is 40 hex digits. Without a carried payload the test stops here, before the
  // failures that would follow from it.
  ASSERT_EQ(payload.expected_commit.size(), 40u) << "this test program carries the payload";
  InstallContext state = bed.context();
  // The launcher's own git tool kit, placed from its pinned archive.
  InstallServices services = bed.services();
  services.ensure_git_toolkit = default_install_services().ensure_git_toolkit;
  auto slots = ensure_installed(state, payload, services);
  ASSERT_TRUE(slots) << slots.error().text;

  const std::vector<testing_support::ShownProgress> updates = bed.sink->updates();
  // Each row is the stage text and the progress range it covers. The ranges rise and never
  // overlap: the first ends at 0.14 where the second begins, and the third starts at 0.29, just
  // past 0.28.
  const std::vector<std::tuple<std::string, double, double>> expected_stages = {
      {"Starting Orbel…", 0.02, 0.14},
      {"Setting up offline dictation…", 0.14, 0.28},
      {"Loading the tool kit…", 0.29, 0.38},
      {"Unpacking Orbel…", 0.38, 0.76},
      {"Opening Orbel…", 0.78, 0.98}};
  ASSERT_EQ(updates.size(), expected_stages.size());
  for (std::size_t i = 0; i < updates.size(); ++i) {
    // The doubles are compared exactly, so a range that is off by a rounding error fails too.
    EXPECT_EQ(std::tie(updates[i].stage, updates[i].progress_from, updates[i].progress_to), expected_stages[i]);
  }

  const fs::path launcher = bed.root / "bin" / "Orbel";
  // The installed launcher is a copy of the running program, which here is this test program
  // itself.
  EXPECT_EQ(file_sha(launcher), file_sha(platform::running_image_path()));
  struct stat st{};
  ASSERT_EQ(::stat(launcher.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so one of those set
  // by mistake would show as well.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(bed.root / "bin" / "Orbel.partial"));

  EXPECT_EQ(file_sha(dictation_model_path(bed.root, payload.model_pin)), payload.model_pin);
  EXPECT_EQ(fs::file_size(dictation_model_path(bed.root, payload.model_pin)), payload.model_size);
  EXPECT_EQ(file_sha(bed.root / "Orbel.bundle"), payload.bundle_pin);
  EXPECT_EQ(read_text(bed.root / "pelora-home" / "telemetry" / "counts-off"), "off");

  const fs::path app = bed.root / "app";
  EXPECT_EQ(read_head_commit(app).value_or(""), payload.expected_commit);
  EXPECT_EQ(read_text(app / ".git" / "HEAD"), "ref: refs/heads/private-edition\n");
  EXPECT_TRUE(fs::exists(app / "node_modules"));
  // The root's node_modules could be there without the workspace packages having theirs, so a
  // dependency of one package is looked for too.
  EXPECT_TRUE(fs::exists(app / "packages" / "desktop-tesk" / "node_modules" / "@orbel-demo" / "greeting"));
  EXPECT_FALSE(fs::exists(bed.root / "app.partial"));

  auto launcher_state = parse_json(read_text(bed.root / "launcher-state.json"));
  ASSERT_TRUE(launcher_state);
  // The recorded hash has to be that of the lock file as it lies in the installed tree.
  EXPECT_EQ((*launcher_state)["bunLockHash"], file_sha(app / "bun.lock"));

  EXPECT_EQ(slots->active, payload.expected_commit);
  EXPECT_EQ(slots->activePath, "app");
  auto on_disk = read_slots(bed.root);
  // Two questions in one: whether the file could be read, and whether it held any slots.
  ASSERT_TRUE(on_disk && *on_disk);
  EXPECT_EQ((*on_disk)->active, payload.expected_commit);
  EXPECT_EQ((*on_disk)->activePath, "app");

  // The entry names the icon, which the theme finds at every size, declares
  // that the launcher ends its start's startup sequence, and is one the
  // desktop's own checker accepts.
  const std::string entry = read_text(bed.applications / "Orbel.desktop");
  EXPECT_NE(entry.find("\nIcon=com.quorend.orbel\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nStartupNotify=true\n"), std::string::npos) << entry;
  platform::ChildSpec validate;
  validate.argv = {"/usr/bin/desktop-file-validate", (bed.applications / "Orbel.desktop").string()};
  validate.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  auto validated = platform::run_child(validate);
  ASSERT_TRUE(validated) << validated.error().text;
  EXPECT_EQ(exit_description(validated->status), "exit 0") << validated->out << validated->err;
  // The checker can print hints and still exit with 0, so its output must be empty as well.
  EXPECT_EQ(validated->out + validated->err, "") << entry;
  for (const char* size : {"16x16", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"}) {
    EXPECT_TRUE(fs::is_regular_file(bed.icons / "hicolor" / size / "apps" / "com.quorend.orbel.png")) << size;
  }
  // The install also fills in the context it was given: the git to use, and the bundle and branch
  // that the tree comes from.
  EXPECT_EQ(state.git_exe, toolkit_git_path(bed.root));
  EXPECT_EQ(state.source, (bed.root / "Orbel.bundle").string());
  EXPECT_EQ(state.source_ref, "private-edition");

  const std::string log = bed.log.text();
  const std::string bundle = (bed.root / "Orbel.bundle").string();
  for (const std::string& line :
       {std::string("install: verified and saved resource 202"), std::string("install: verified and saved resource 201"),
        "install: cloning " + bundle + " (private-edition)", "install: installing packages in " + app.string(),
        "install: app is " + payload.expected_commit.substr(0, 12) + " from " + bundle}) {
    EXPECT_EQ(count_of(log, line), 1) << line << "\n" << log;
  }
  // The loop above wants each line exactly once, so these first positions are the only ones, and
  // comparing them gives the order in which the two resources were saved.
  EXPECT_LT(log.find("resource 202"), log.find("resource 201"));
}

TEST(EnsureInstalled, ALaterStartIsSilentAndRewritesNothing) {
  InstallBed bed;
  InstallContext first = bed.context();
  ASSERT_TRUE(ensure_installed(first, bed.payload(), bed.services()));
  const InstallPayload payload = bed.payload();
  // Taken after the first install, so these are the finished files the second start must leave
  // alone.
  std::vector<fs::path> files = {bed.root / "bin" / "Orbel", dictation_model_path(bed.root, payload.model_pin),
                                 bed.root / "Orbel.bundle", bed.root / "slots.json",
                                 bed.root / "launcher-state.json", bed.applications / "Orbel.desktop",
                                 bed.root / "pelora-home" / "telemetry" / "counts-off", bed.root / "app"};
  for (const auto& icon : fs::recursive_directory_iterator(bed.icons)) files.push_back(icon.path());
  // The eight paths listed, the hicolor folder, and for each of the seven sizes its folder, its
  // apps folder and its image: 30 in all. A stray file left in the theme would change the number.
  ASSERT_EQ(files.size(), 8u + 1u + 7u * 3u) << "the theme folder, and each size's folders and file";
  std::vector<testing_support::FileMark> before;
  for (const auto& f : files) before.push_back(mark_of(f));
  // Progress and log are compared by their length, so anything the second start adds shows up,
  // whatever it says.
  const std::size_t updates_before = bed.sink->updates().size();
  const std::size_t log_before = bed.log.text().size();
  // The first install has read resources, so the counter starts again from zero. It must stay
  // there: a later start does not load them even to compare.
  bed.resource_reads = 0;

  // A new context stands for a new process. Nothing the first start stored in its own context
  // helps this one, so the source_ref checked at the end was set by this start.
  InstallContext second = bed.context();
  auto slots = ensure_installed(second, payload, bed.services());
  ASSERT_TRUE(slots) << slots.error().text;
  EXPECT_EQ(slots->active, payload.expected_commit);
  EXPECT_EQ(bed.sink->updates().size(), updates_before);
  EXPECT_EQ(bed.resource_reads, 0);
  EXPECT_EQ(bed.log.text().size(), log_before);
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(mark_of(files[i]), before[i]) << files[i];
  EXPECT_EQ(second.source_ref, "private-edition");
}

// A payload whose resource `id` is replaced.
InstallPayload with_resource(InstallPayload payload, std::uint16_t id,
                             std::optional<std::vector<unsigned char>> bytes) {
  // The loader hands out a view of these bytes, not a copy. Shared ownership keeps them in place
  // for as long as some copy of the loader is held, after this function has returned.
  auto held = std::make_shared<std::optional<std::vector<unsigned char>>>(std::move(bytes));
  ResourceLoader real = payload.load;
  payload.load = [real, held, id](std::uint16_t asked) -> std::optional<std::span<const unsigned char>> {
    // Other ids go to the real loader. For the replaced id, no value means a missing resource,
    // while an empty vector is a resource that is there with zero bytes; the tests use both.
    if (asked != id) return real(asked);
    if (!*held) return std::nullopt;
    return std::span<const unsigned char>((*held)->data(), (*held)->size());
  };
  return payload;
}

// Flips the lowest bit of the byte in the middle. The size stays the same, so only a check of the
// content can notice. The id must be one that this program carries.
std::vector<unsigned char> one_byte_off(std::uint16_t id) {
  auto real = load_carried_resource(id);
  std::vector<unsigned char> bytes(real->begin(), real->end());
  bytes[bytes.size() / 2] ^= 0x01;
  return bytes;
}

TEST(EnsureInstalled, TamperedOrMissingResourcesAreRefused) {
  const std::string incomplete = "This copy is incomplete. Download Orbel again.";
  const std::string failed = "The bundled files failed verification. Download Orbel again.";
  struct Case {
    const char* name;
    std::uint16_t id;
    std::optional<std::vector<unsigned char>> bytes;
    std::string text;
  };
  // Wrong bytes and absent bytes are told apart: a resource unlike its pin failed verification,
  // while a missing or empty one means an incomplete copy.
  const std::vector<Case> cases = {
      {"bundle one byte off", kBundleResourceId, one_byte_off(kBundleResourceId), failed},
      {"model one byte off", kModelResourceId, one_byte_off(kModelResourceId), failed},
      {"bundle missing", kBundleResourceId, std::nullopt, incomplete},
      {"model empty", kModelResourceId, std::vector<unsigned char>{}, incomplete},
  };
  for (const Case& c : cases) {
    // Each case gets a bed of its own, so nothing saved by one case can satisfy or spoil the next.
    InstallBed bed;
    InstallContext state = bed.context();
    auto result = ensure_installed(state, with_resource(bed.payload(), c.id, c.bytes), bed.services());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text, c.text) << c.name;
    EXPECT_FALSE(fs::exists(bed.root / "app")) << c.name;
    // Only the file made from the replaced resource has to be missing. The other resource is good
    // and may already have been saved.
    const fs::path kept = c.id == kBundleResourceId ? bed.root / "Orbel.bundle"
                                                   : dictation_model_path(bed.root, bed.payload().model_pin);
    EXPECT_FALSE(fs::exists(kept)) << c.name << ": nothing unverified is kept";
  }
}

TEST(EnsureInstalled, ATreeAtAnotherCommitIsRefused) {
  InstallBed bed;
  InstallContext state = bed.context();
  ASSERT_TRUE(ensure_installed(state, bed.payload(), bed.services()));
  const fs::path app = bed.root / "app";
  write(app / "extra.txt", "x\n");
  // The identity is given on the command line and the global settings are shut out, so the commit
  // does not depend on the git configuration of whoever runs the tests.
  const std::string commit = "cd '" + app.string() +
                             "' && GIT_CONFIG_GLOBAL=/dev/null git -c user.name=t -c user.email=t@e.invalid "
                             "add extra.txt && GIT_CONFIG_GLOBAL=/dev/null git -c user.name=t "
                             "-c user.email=t@e.invalid commit -qm another >/dev/null";
  ASSERT_EQ(std::system(commit.c_str()), 0);
  InstallContext again = bed.context();
  // The tree is a sound repository with one commit more. That its head is no longer the payload's
  // commit is enough for the refusal.
  auto result = ensure_installed(again, bed.payload(), bed.services());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text,
            "Orbel's local files aren't the expected version. Your chats and settings are untouched.");
}

TEST(EnsureInstalled, LauncherCopyRules) {
  InstallBed bed;
  const fs::path bin = bed.root / "bin";
  struct Case {
    const char* name;
    std::optional<std::string> installed;  // none: missing
    bool partial_left;
    std::optional<std::string> error;
  };
  const std::string running = read_text(platform::running_image_path());
  const std::vector<Case> cases = {
      {"missing, with a partial copy left", std::nullopt, true, std::nullopt},
      {"byte-identical copy", running, false, std::nullopt},
      {"another launcher", "#!/bin/sh\necho other\n", false,
       "Another version of Orbel is installed. Open it from your applications menu instead."},
  };
  for (const Case& c : cases) {
    // The bed is shared by the cases but its root is emptied, so each case sees only the launcher
    // files it puts there itself.
    fs::remove_all(bed.root);
    fs::create_directories(bin);
    if (c.installed) write(bin / "Orbel", *c.installed);
    if (c.partial_left) write(bin / "Orbel.partial", "half");
    // Only the launcher copy is under test: the next step stops the install.
    InstallServices services = bed.services();
    // A default outcome counts as a failure to write the entry. A case that ends with the
    // applications menu text has therefore passed the launcher step, and the longer steps after it
    // never run.
    services.ensure_start_menu_shortcut = [](const fs::path&, const fs::path&) { return DesktopEntryOutcome{}; };
    InstallContext state = bed.context();
    auto result = ensure_installed(state, bed.payload(), services);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.error.value_or("Orbel couldn't add itself to your applications menu."))
        << c.name;
    // A different launcher keeps its bytes. In the other cases the file must equal the running
    // program, whether it was just copied or already there.
    if (c.installed && c.error) {
      EXPECT_EQ(read_text(bin / "Orbel"), *c.installed) << c.name;
    } else {
      EXPECT_EQ(file_sha(bin / "Orbel"), file_sha(platform::running_image_path())) << c.name;
    }
    EXPECT_FALSE(fs::exists(bin / "Orbel.partial")) << c.name;
  }
}

TEST(EnsureInstalled, SlotsAndMarkerEdgeCases) {
  InstallBed bed;
  InstallContext state = bed.context();
  const InstallPayload payload = bed.payload();
  ASSERT_TRUE(ensure_installed(state, payload, bed.services()));

  // A broken slots.json is moved aside and written anew.
  write(bed.root / "slots.json", "not json");
  // The marker counts by being there, not by its content: emptied here, it must still be empty
  // after the start.
  write(bed.root / "pelora-home" / "telemetry" / "counts-off", "");
  InstallContext again = bed.context();
  auto slots = ensure_installed(again, payload, bed.services());
  ASSERT_TRUE(slots) << slots.error().text;
  EXPECT_EQ(slots->active, payload.expected_commit);
  // The end of the moved file's name is not known beforehand, so the folder is searched by prefix.
  // Exactly one match with the old text shows that the broken file was kept and was moved only
  // once.
  int broken = 0;
  for (const auto& e : fs::directory_iterator(bed.root)) {
    if (e.path().filename().string().starts_with("slots.json.broken-")) {
      ++broken;
      EXPECT_EQ(read_text(e.path()), "not json");
    }
  }
  EXPECT_EQ(broken, 1);
  EXPECT_EQ(read_text(bed.root / "pelora-home" / "telemetry" / "counts-off"), "") << "an existing marker stays";

  // A model of the right size but damaged stays untouched on a later start.
  const fs::path model = dictation_model_path(bed.root, payload.model_pin);
  std::string damaged = read_text(model);
  // XOR with a value other than zero is sure to change the byte, and the length stays as it was,
  // so this damage is one that the size does not show.
  damaged[0] ^= 0x55;
  write(model, damaged);
  InstallContext third = bed.context();
  ASSERT_TRUE(ensure_installed(third, payload, bed.services()));
  EXPECT_EQ(read_text(model), damaged);
  // One of another size is written again from the resource.
  write(model, "short");
  InstallContext fourth = bed.context();
  ASSERT_TRUE(ensure_installed(fourth, payload, bed.services()));
  EXPECT_EQ(file_sha(model), payload.model_pin);
}

TEST(EnsureInstalled, HandlerAndShortcutAnswersStopTheInstall) {
  const fs::path entry = "/home/u/.local/share/applications/Orbel.desktop";
  struct Case {
    // 0 lets the install go on, 1 means that another app's handler is there, and -1 that the
    // question could not be answered. Both of the latter stop the install.
    int handler;
    // Its first value is 1 for someone else's entry and -1 for a failed write. The path follows,
    // and then the errno of the failure where there is one.
    DesktopEntryOutcome shortcut;
    std::string text;  // "full": the disk-full text
    std::string logged = "";
  };
  // A missing permission is told to the user in general words, with the path and cause only in the
  // log. ENOSPC and EDQUOT both count as a full disk, since a used-up quota leaves the user just
  // as little room.
  const std::vector<Case> cases = {
      {1, {0, entry}, "This user account already handles Pelora notifications. Use a separate user account for Orbel."},
      {-1, {0, entry}, "Orbel couldn't check for another app's notification handler. Nothing has been registered."},
      {0, {1, entry},
       "A different Orbel entry is already in your applications menu (" + entry.string() +
           "). Move it aside and try again."},
      {0, {-1, entry}, "Orbel couldn't add itself to your applications menu."},
      {0, {-1, entry, EACCES}, "Orbel couldn't add itself to your applications menu.",
       "install: could not write " + entry.string() + ": Permission denied\n"},
      {0, {-1, entry, ENOSPC}, "full", "install: " + entry.string() + ": No space left on device\n"},
      {0, {-1, entry, EDQUOT}, "full", "install: " + entry.string() + ": Disk quota exceeded\n"},
  };
  for (const Case& c : cases) {
    // Several cases share one text, so the error number is added to tell them apart when one
    // fails.
    SCOPED_TRACE(c.text + " " + std::to_string(c.shortcut.error));
    InstallBed bed;
    InstallServices services = bed.services();
    services.app_shortcut_present = [&] { return c.handler; };
    services.ensure_start_menu_shortcut = [&](const fs::path&, const fs::path&) { return c.shortcut; };
    InstallContext state = bed.context();
    auto result = ensure_installed(state, bed.payload(), services);
    ASSERT_FALSE(result);
    // The disk-full text names the install folder, which differs from bed to bed, so the table
    // holds the word "full" and the real text is made here.
    EXPECT_EQ(result.error().text, c.text == "full" ? install_disk_full_text(state.layout.root) : c.text);
    EXPECT_EQ(result.error().is(ErrorKind::kDiskFull), c.text == "full");
    if (!c.logged.empty()) {
      EXPECT_EQ(count_of(bed.log.text(), c.logged), 1) << bed.log.text();
    }
  }
  // Only a kit that did not arrive is a matter of the connection; one kept
  // out by a full disk says so, and one that failed here says what and where.
  const std::string connection = "Orbel needs Git for its local files. Check your connection and retry.";
  const std::string here = "Orbel couldn't set up Git for its local files: ";
  // A full disk is known in two ways: by errno, as with the tar text that carries ENOSPC, and by
  // kind, as with the last row, which has no errno. A transfer error gives the connection text,
  // and anything else keeps its own words after the common opening.
  const std::pair<Error, std::string> kit_failures[] = {
      {Error(ErrorKind::kTransfer, "checksum mismatch for https://example.org/kit"), connection},
      {Error(ErrorKind::kTransfer, "download of https://example.org/kit failed: curl: (7) refused"), connection},
      {system_error("/r/runtimes", ENOTDIR), here + "/r/runtimes: Not a directory"},
      {Error("tar could not run: No such file or directory", ENOENT), here + "tar could not run: No such file or directory"},
      {Error("could not unpack git (exit code: 2): tar: not found"),
       here + "could not unpack git (exit code: 2): tar: not found"},
      {Error("tar: No space left on device", ENOSPC), "full"},
      {Error(ErrorKind::kDiskFull, "could not unpack git"), "full"}};
  for (const auto& [kit_error, text] : kit_failures) {
    SCOPED_TRACE(kit_error.text);
    InstallBed bed;
    InstallServices services = bed.services();
    // Fails at once with the case's error, without network or disk, so only the choice of the text
    // is under test here.
    services.ensure_git_toolkit = [&](InstallContext&) -> Result<fs::path> { return fail(kit_error); };
    InstallContext state = bed.context();
    auto result = ensure_installed(state, bed.payload(), services);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, text == "full" ? install_disk_full_text(state.layout.root) : text);
    EXPECT_EQ(result.error().is(ErrorKind::kDiskFull), text == "full");
  }
  // The cases above compare against this function's own result, so its wording is pinned once
  // here, with a fixed folder.
  EXPECT_EQ(install_disk_full_text("/home/u/.local/share/Orbel"),
            "The disk is full, so Orbel can't be installed in /home/u/.local/share/Orbel. Free up some space, then "
            "try again.");
}

// Why the tool kit could not be had, and what the user reads for it.
struct KitCause {
  std::string what;
  ToolkitSource primary;
  ToolkitSource fallback;
  // PATH is enough for sources that are local files. Cases that download from the test server put
  // its curl_environment() here instead.
  std::vector<std::string> fetch_env = {"PATH=/usr/bin:/bin"};
  // The runtimes folder is a file system too small for the download.
  bool small_disk = false;
  std::string told;  // "full": the disk-full text
  std::string logged = "";
};

// The sources and settings of a cause, passed to a copy of this program.
constexpr const char* kKitCauseVariable = "ORBEL_KIT_CAUSE";
constexpr std::size_t kSmallDiskBytes = 4 << 20;
// 8 MiB against a disk of 4 MiB: twice the room, so the download cannot fit however the file
// system counts its own pages.
constexpr std::size_t kMoreThanFits = 8 << 20;

// One value per line: the four source fields in fixed order, then the environment entries, as many
// as there are. No value may hold a line break. The other fields are not passed on, so the reader
// has to set them itself.
std::string kit_cause_text(const KitCause& c) {
  std::string text = c.primary.url + "\n" + c.primary.sha256 + "\n" + c.fallback.url + "\n" + c.fallback.sha256;
  for (const std::string& entry : c.fetch_env) text += "\n" + entry;
  return text;
}

KitCause kit_cause_from_text(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Each turn takes the text up to the next line break. The last line has none after it and is
  // added below the loop: "a\nb\nc\nd\nE=1" gives four lines here and "E=1" there.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  KitCause c;
  // at() throws if there are fewer than four lines, so a cut-off text ends the role instead of
  // giving it half a cause.
  c.primary = {lines.at(0), lines.at(1)};
  c.fallback = {lines.at(2), lines.at(3)};
  // Everything from the fifth line on is environment. With exactly four lines it ends up empty,
  // and the default PATH entry is gone too.
  c.fetch_env.assign(lines.begin() + 4, lines.end());
  return c;
}

// Runs an install with the real tool kit step, pointed at the sources of the cause, and checks the
// text, the kind and, where one is given, the log line. With small_disk set it mounts a tmpfs, so
// it has to run where mounting is allowed.
void expect_kit_cause_told(const KitCause& c) {
  InstallBed bed;
  const fs::path runtimes = bed.root / "runtimes";
  // Unmounts on every way out, including a failed ASSERT, which returns early. It is declared
  // after the bed and so ends before it, while the folder is still there. MNT_DETACH takes the
  // mount away even if something still has a file open on it.
  struct SmallDisk {
    fs::path at;
    ~SmallDisk() {
      if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
  } small_disk;
  if (c.small_disk) {
    // The mount point has to exist beforehand, and the mount has to be in place before the install
    // puts anything in the folder.
    fs::create_directories(runtimes);
    const std::string size = "size=" + std::to_string(kSmallDiskBytes);
    ASSERT_EQ(::mount("orbel-small", runtimes.c_str(), "tmpfs", 0, size.c_str()), 0) << "mount";
    // Set only once the mount has succeeded, so that a failed one is not followed by an unmount.
    small_disk.at = runtimes;
  }
  ToolkitSettings settings;
  settings.primary = c.primary;
  settings.fallback = c.fallback;
  settings.fetch.environment = c.fetch_env;
  settings.placement_pause = std::chrono::milliseconds(1);
  InstallServices services = bed.services();
  // The service takes only the context, so the lambda adds the settings. They live in this
  // function, as does the install call that uses them.
  services.ensure_git_toolkit = [&](InstallContext& context) { return ensure_git_toolkit(context, settings); };
  InstallContext state = bed.context();
  auto result = ensure_installed(state, bed.payload(), services);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, c.told == "full" ? install_disk_full_text(state.layout.root) : c.told);
  EXPECT_EQ(result.error().is(ErrorKind::kDiskFull), c.told == "full");
  if (!c.logged.empty()) {
    EXPECT_NE(bed.log.text().find(c.logged), std::string::npos) << bed.log.text();
  }
}

ORBEL_TEST_ROLE(KitDownloadFillsASmallDisk) {
  // Only the sources and the environment come through the variable. What makes this the full-disk
  // case is set again here, in the copy of the program that has mounts of its own.
  KitCause c = kit_cause_from_text(std::getenv(kKitCauseVariable));
  c.small_disk = true;
  c.told = "full";
  // curl's own words, for the log.
  c.logged = "install: Orbel's git isn't available (download of " + c.fallback.url + " failed: curl: (23) ";
  expect_kit_cause_told(c);
}

// A kit kept out by a full disk says so; one whose source is a file of this
// machine that is missing or unlike its pin names that file; only a download
// over the network is a matter of the connection.
TEST(EnsureInstalled, AKitThatCannotBeHadIsToldByItsCause) {
  const testing::TempFolder dir("kit-causes");
  testing::write_file(dir / "www" / "kit.bin", std::string(kMoreThanFits, 'k'));
  fs::create_directories(dir / "cert");
  const test::HttpsServer server(dir / "www", dir / "cert");
  // The pin of the file really served, so the download on the small disk can fail for lack of room
  // but not for its content.
  const std::string big_pin = sha256_hex(std::string(kMoreThanFits, 'k'));
  const ToolkitSource primary = built_in_toolkit_primary();
  const ToolkitSource fallback = built_in_toolkit_fallback();
  // Has the length of a SHA-256 in hex but fits none of the files used here, so a source that can
  // be read is refused for its content.
  const std::string wrong(64, '0');
  const std::string here = "Orbel couldn't set up Git for its local files: ";
  const fs::path missing = dir / "missing";

  // In each case both sources fail, and the user is told about the fallback, the last one tried:
  // the case with missing files names kit.sh, not kit.tar.zst. A wrong pin is told in two ways, by
  // the file's name for a local source and as a matter of the connection for the server's.
  const std::vector<KitCause> cases = {
      {"a download that fills the folder (curl's write error)",
       {server.url("kit.bin"), big_pin}, {server.url("kit.bin"), big_pin}, server.curl_environment(), true, "full"},
      {"the built-in files unlike their pins", {primary.url, wrong}, {fallback.url, wrong}, {"PATH=/usr/bin:/bin"},
       false,
       here + "checksum mismatch for " + fallback.url + ": expected " + wrong + ", got " + fallback.sha256},
      {"files that are not there", {"file://" + (missing / "kit.tar.zst").string(), primary.sha256},
       {"file://" + (missing / "kit.sh").string(), fallback.sha256}, {"PATH=/usr/bin:/bin"}, false,
       here + (missing / "kit.sh").string() + ": No such file or directory"},
      {"downloads unlike their pins", {server.url("kit.bin"), wrong}, {server.url("kit.bin"), wrong},
       server.curl_environment(), false, "Orbel needs Git for its local files. Check your connection and retry."},
  };
  // Collected and reported after the loop, because GTEST_SKIP returns from the test at once and
  // the cases still to come would not run.
  std::string skipped;
  for (const KitCause& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.small_disk) {
      expect_kit_cause_told(c);
      continue;
    }
    // Mounting needs a user and mount namespace of its own (no privilege).
    if (!testing::can_mount_small_disk(dir.path())) {
      skipped += c.what + ": no user namespace here to mount a small tmpfs in\n";
      continue;
    }
    // The role downloads from the server of this process. That works because the copy gets mounts
    // of its own but not a network of its own.
    auto ran = testing::run_role_in_own_mounts("KitDownloadFillsASmallDisk",
                                               {std::string(kKitCauseVariable) + "=" + kit_cause_text(c)});
    ASSERT_TRUE(ran) << ran.error().text;
    // The checks inside the role fail in the other process. They reach this test only as its exit
    // status, so its output is shown with it.
    EXPECT_EQ(exit_description(ran->status), "exit 0") << ran->out << ran->err;
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Variables of this process's environment, set for a test's time and then
// put back as they were.
class EnvironmentFor {
 public:
  // Each name should be given once: a second entry for it would save the value just set by the
  // first, and the destructor would leave that one behind.
  explicit EnvironmentFor(std::vector<std::pair<std::string, std::string>> values) {
    for (auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied before setenv, which may make the pointer from getenv invalid. No
      // value means the variable was not set, which is not the same as set to nothing.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // A variable that did not exist before is removed again, not left empty, since programs may
  // treat the two differently.
  ~EnvironmentFor() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // A copy would put the old values back a second time, possibly over changes made in between, so
  // there is none.
  EnvironmentFor(const EnvironmentFor&) = delete;
  EnvironmentFor& operator=(const EnvironmentFor&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// git's words on a failed clone are read for a full disk, so it says them
// untranslated whatever the user's language.
TEST(EnsureInstalled, TheClonesGitSpeaksUntranslated) {
  // Set before the bed and the install, so that whatever they take from this process's environment
  // is already German.
  const EnvironmentFor german({{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}, {"LANGUAGE", "de:en"}});
  InstallBed bed;
  const fs::path listing = bed.dir / "git-environment";
  const fs::path git = bed.dir / "git";
  // Stands in for git: it writes down the environment it was given, says one line on stderr and
  // exits with 128, git's own status for a fatal error. The test can then read both what git was
  // told and what becomes of its words.
  write(git, "#!/bin/sh\nenv > '" + listing.string() + "'\necho 'fatal: not this time' >&2\nexit 128\n");
  fs::permissions(git, fs::perms::owner_all);
  InstallServices services = bed.services();
  services.ensure_git_toolkit = [&](InstallContext&) -> Result<fs::path> { return git; };
  {
    InstallContext state = bed.context();
    auto result = ensure_installed(state, bed.payload(), services);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "git clone failed: fatal: not this time");
  }
  // With a line break in front, the first variable of the listing can also be found by a pattern
  // that starts with one.
  const std::string env = "\n" + read_text(listing);
  EXPECT_EQ(count_of(env, "\nLC_ALL=C.UTF-8\n"), 1u) << env;
  // The line above finds the right value, and this one shows that there is no second LC_ALL beside
  // it, such as the user's own.
  EXPECT_EQ(count_of(env, "LC_ALL="), 1u) << env;
  // gettext can prefer LANGUAGE to the locale, so it has to be gone altogether. LANG may stay
  // German, because LC_ALL outranks it.
  EXPECT_EQ(count_of(env, "LANGUAGE="), 0u) << env;
  EXPECT_EQ(count_of(env, "\nLANG=de_DE.UTF-8\n"), 1u) << env;
}

// The icon is only the entry's look: a start goes on without it, says why
// once, and still writes the entry; an entry of this launcher made before
// it had an icon gains one.
TEST(EnsureInstalled, AnIconThatCannotBePlacedNeverStopsAStart) {
  InstallBed bed;
  InstallContext first = bed.context();
  ASSERT_TRUE(ensure_installed(first, bed.payload(), bed.services()));
  const fs::path entry = bed.applications / "Orbel.desktop";
  const fs::path launcher = bed.root / "bin" / "Orbel";
  const std::string icon_line = "\nIcon=com.quorend.orbel\n";
  // Its Exec names this launcher, so the entry counts as the launcher's own and is completed, not
  // refused. The unusual Name stands for a change by the user.
  const std::string iconless = "[Desktop Entry]\nName=Mine\nExec=" + launcher.string() + "\n";
  struct Case {
    const char* name;
    std::function<void()> break_icons;
    std::optional<std::string> entry_before;  // none: no entry
  } cases[] = {
      {"a file at icons", [&] { write(bed.icons, "not a folder"); }, std::nullopt},
      {"a folder where an image goes",
       [&] { fs::create_directories(bed.icons / "hicolor" / "48x48" / "apps" / "com.quorend.orbel.png" / "x"); },
       iconless},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first install placed good icons and an entry. Both go, so each case starts from just
    // what it sets up itself.
    fs::remove_all(bed.icons);
    c.break_icons();
    fs::remove(entry);
    if (c.entry_before) write(entry, *c.entry_before);
    // The log goes on growing across the cases, so only the part written after this point belongs
    // to this start.
    const std::size_t mark = bed.log.text().size();
    InstallContext later = bed.context();
    auto slots = ensure_installed(later, bed.payload(), bed.services());
    ASSERT_TRUE(slots) << slots.error().text;
    const std::string logged = bed.log.text().substr(mark);
    EXPECT_EQ(count_of(logged, "install: the launcher's icon was not placed in " + bed.icons.string() + ": "), 1)
        << logged;
    const std::string text = read_text(entry);
    EXPECT_EQ(count_of(text, icon_line), 1) << text;
    if (c.entry_before) {
      // The new lines go right after the group header, and the user's own Name and Exec follow
      // unchanged.
      EXPECT_EQ(text, "[Desktop Entry]\nIcon=com.quorend.orbel\nStartupNotify=true\nName=Mine\nExec=" +
                          launcher.string() + "\n");
    } else {
      // An entry written from nothing puts the path in quotes, unlike the unquoted Exec of the
      // older entry above.
      EXPECT_NE(text.find("\nExec=\"" + launcher.string() + "\"\n"), std::string::npos) << text;
    }
  }
}

// An entry kept as a link (a dotfiles manager's) stays that link: the file
// it names gains the lines it lacks, or, where its folder cannot be written,
// both stay as they are and the start says why once and goes on. A link
// that names nothing is an entry the start cannot judge.
TEST(EnsureInstalled, AnEntryKeptAsALinkStaysThatLink) {
  InstallBed bed;
  InstallContext first = bed.context();
  ASSERT_TRUE(ensure_installed(first, bed.payload(), bed.services()));
  const fs::path entry = bed.applications / "Orbel.desktop";
  const fs::path launcher = bed.root / "bin" / "Orbel";
  const fs::path dotfiles = bed.dir.path() / "dotfiles";
  const fs::path kept = dotfiles / "orbel.desktop";
  const std::string iconless = "[Desktop Entry]\nName=Mine\nExec=" + launcher.string() + "\n";
  const std::string gained =
      "[Desktop Entry]\nIcon=com.quorend.orbel\nStartupNotify=true\nName=Mine\nExec=" + launcher.string() + "\n";
  const std::string not_gained = "install: could not give the entry its icon and startup notification, so it "
                                 "stays as it was: " + kept.string() + ": Permission denied\n";
  auto link_entry = [&](const fs::path& target) {
    // remove takes away the link itself and not the file it names, so the kept file survives being
    // linked anew.
    fs::remove(entry);
    fs::create_symlink(target, entry);
  };

  write(kept, iconless);
  link_entry(kept);
  {
    const std::size_t mark = bed.log.text().size();
    // Lasts to the end of this block, so the folder can be written again for the next start.
    testing::ReadOnlyFolder read_only(dotfiles);
    ASSERT_TRUE(read_only.ok()) << "the folder must refuse new entries for this test";
    InstallContext later = bed.context();
    auto slots = ensure_installed(later, bed.payload(), bed.services());
    ASSERT_TRUE(slots) << slots.error().text;
    EXPECT_EQ(count_of(bed.log.text().substr(mark), not_gained), 1) << bed.log.text().substr(mark);
  }
  EXPECT_EQ(fs::read_symlink(entry), kept);
  EXPECT_EQ(read_text(kept), iconless);
  // Still just the one file: the refused attempt left no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles), fs::directory_iterator{}), 1);

  // Once the folder can be written, the next start gives the file its lines.
  InstallContext next = bed.context();
  ASSERT_TRUE(ensure_installed(next, bed.payload(), bed.services()));
  ASSERT_TRUE(fs::is_symlink(entry));
  EXPECT_EQ(fs::read_symlink(entry), kept);
  EXPECT_EQ(read_text(kept), gained);
  EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles), fs::directory_iterator{}), 1);
  // The change went into the linked file's folder, and nothing was left next to the link either.
  EXPECT_EQ(std::distance(fs::directory_iterator(bed.applications), fs::directory_iterator{}), 1);

  // The target does not exist. The start must refuse the entry, without creating the target or
  // replacing the link, as the last two checks show.
  link_entry(dotfiles / "gone.desktop");
  InstallContext dangling = bed.context();
  auto refused = ensure_installed(dangling, bed.payload(), bed.services());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "A different Orbel entry is already in your applications menu (" + entry.string() +
                                      "). Move it aside and try again.");
  EXPECT_EQ(fs::read_symlink(entry), dotfiles / "gone.desktop");
  EXPECT_FALSE(fs::exists(dotfiles / "gone.desktop"));
}

// Ends this process the moment `path` appears (a step is under way).
void kill_self_once_present(const fs::path& path) {
  // Static, so that the thread outlives this call and watches while the install runs on. A local
  // jthread would be joined on return and hold the caller until the path appeared. The child
  // leaves through _exit, which skips the destructor, so a path that never appears does not hang
  // it either.
  static std::optional<std::jthread> watcher;
  watcher.emplace([path] {
    while (!fs::exists(path)) std::this_thread::yield();
    ::kill(::getpid(), SIGKILL);
  });
}

// Runs an install in a child that is killed at `step`; every process it
// started is reaped before this returns (the harness is their subreaper).
void install_killed_at(InstallBed& bed, const std::string& step) {
  // Two forks: this process starts the harness, and the harness starts the installer. When the
  // installer is killed, the git or bun it had running passes to the harness as the subreaper and
  // can still be waited for there.
  pid_t harness = ::fork();
  ASSERT_GE(harness, 0);
  if (harness == 0) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t installer = ::fork();
    if (installer == 0) {
      InstallServices services = bed.services();
      const fs::path root = bed.root;
      // Step and root are captured by value. The install calls this with the name of the step it
      // has reached, and the kill happens within that call or, for the two watched steps, soon
      // after it.
      services.on_step = [step, root](std::string_view now) {
        if (now != step) return;
        // These two kills are to strike in the middle of the work, not before it. The watcher
        // waits until git has written HEAD in the partial tree, or until node_modules appears in
        // the finished one.
        if (step == "clone-git") kill_self_once_present(root / "app.partial" / ".git" / "HEAD");
        else if (step == "clone-packages") kill_self_once_present(root / "app" / "node_modules");
        else ::kill(::getpid(), SIGKILL);
      };
      InstallContext state = bed.context();
      state.show_progress = nullptr;
      (void)ensure_installed(state, bed.payload(), services);
      ::_exit(0);
    }
    // Waits for any child until none is left, when waitpid fails with ECHILD and the loop ends. A
    // wait broken off by a signal is taken up again.
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    ::_exit(0);
  }
  int status = 0;
  // Once the harness has ended, no process of the killed install can still write in the root, so
  // the caller can look at it and start again.
  ASSERT_EQ(::waitpid(harness, &status, 0), harness);
}

// One case per step, so each is a test of its own: a whole install twice
// per step is too much for one test's time on a loaded machine.
class KilledAtStep : public ::testing::TestWithParam<const char*> {};

TEST_P(KilledAtStep, TheNextStartCompletes) {
  const std::string step = GetParam();
  {
    InstallBed bed;
    install_killed_at(bed, step);
    // No partial thing is ever under a final name.
    if (fs::exists(bed.root / "bin" / "Orbel")) {
      // The file may be missing, if the kill came before it was put in place, but if it is there
      // it must be whole.
      EXPECT_EQ(file_sha(bed.root / "bin" / "Orbel"), file_sha(platform::running_image_path())) << step;
    }

    // A normal start: the install, then the packages of the tree it names.
    InstallContext state = bed.context();
    const InstallPayload payload = bed.payload();
    auto slots = ensure_installed(state, payload, bed.services());
    ASSERT_TRUE(slots) << step << ": " << slots.error().text;
    // A kill during clone-packages comes when the tree already has its final name, so its packages
    // may be half there. This call has to complete them before demo-words is looked for below.
    auto prepared = prepare_packages(state, bed.root / "app", kBun);
    ASSERT_TRUE(prepared) << step << ": " << prepared.error().text;

    EXPECT_EQ(read_head_commit(bed.root / "app").value_or(""), payload.expected_commit) << step;
    EXPECT_EQ(file_sha(bed.root / "bin" / "Orbel"), file_sha(platform::running_image_path())) << step;
    EXPECT_EQ(file_sha(bed.root / "Orbel.bundle"), payload.bundle_pin) << step;
    EXPECT_EQ(file_sha(dictation_model_path(bed.root, payload.model_pin)), payload.model_pin) << step;
    EXPECT_TRUE(fs::exists(bed.root / "app" / "packages" / "desktop-tesk" / "node_modules" / "demo-words")) << step;
    // Partial names left by the kill must be gone after the next start, not only the final ones be
    // right.
    EXPECT_FALSE(fs::exists(bed.root / "app.partial")) << step;
    EXPECT_FALSE(fs::exists(bed.root / "bin" / "Orbel.partial")) << step;
    auto launcher_state = parse_json(read_text(bed.root / "launcher-state.json"));
    ASSERT_TRUE(launcher_state) << step;
    EXPECT_EQ((*launcher_state)["bunLockHash"], file_sha(bed.root / "app" / "bun.lock")) << step;
  }
}

// Each string is compared with the name passed to on_step and has to match it exactly. One that
// matches no step would let the child install to the end, and nothing would be interrupted.
INSTANTIATE_TEST_SUITE_P(EnsureInstalled, KilledAtStep,
                         ::testing::Values("fresh", "handler", "launcher", "shortcut", "counts-off", "model",
                                           "bundle", "toolkit", "clone", "clone-git", "clone-bun", "clone-rename",
                                           "clone-packages", "tree", "slots"),
                         [](const ::testing::TestParamInfo<const char*>& step_case) {
                           std::string name = step_case.param;
                           // Test names may not contain a dash, so "clone-git" becomes "clonegit".
                           // Two steps must not differ by dashes alone, or their names would
                           // clash.
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace orbel
