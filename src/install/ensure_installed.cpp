/*
 * Brings an install root to the point where the pinned application tree can be opened, on a first
 * install and on later starts alike. A fixed series of steps runs until one fails, and whether the
 * app folder exists at the beginning decides between unpacking the carried bundle and checking the
 * tree already there. The context passes the layout, the file digests and the git path and source
 * from step to step. Files are compared with pinned or freshly taken digests before they are put
 * in place, and larger pieces are built under a partial name and renamed. A full disk is reworded
 * for the user at the outermost call.
 */
#include "install/ensure_installed.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <vector>

#include "core/files.hpp"
#include "core/commit_reading.hpp"
#include "core/install_root.hpp"
#include "core/options.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "core/slots_lock.hpp"
#include "base/utf8.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "install/git_toolkit.hpp"
#include "install/packages_prepare.hpp"
#include "install/runtimes.hpp"
#include "platform/child_process.hpp"
#include "platform/file_write.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/running_image.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kLauncherMode = 0755;
constexpr std::string_view kLauncherName = "Orbel";
// One fixed name, so a copy cut short is cleared by the next attempt instead of piling up.
constexpr std::string_view kLauncherPartialName = "Orbel.partial";
constexpr std::string_view kCountsOffMarker = "telemetry/counts-off";

std::string path_text(const fs::path& path) { return lossy_utf8(path.string()); }

// Asks about the name itself, without following a final link, so a link whose target is gone still
// counts as present. A missing name sets the error code, as does a parent folder that can't be
// searched, and both give false.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  return !ec;
}

// Each step begins here: a stop request ends the install before it, and
// tests watch the order of the steps or end the process there.
Result<void> step(const InstallServices& services, std::string_view name) {
  // The hook runs before the stop is asked about, so a stop requested inside it already prevents
  // this step.
  if (services.on_step) services.on_step(name);
  if (stop_requested()) return fail(ErrorKind::kClosed, "stopped before " + std::string(name));
  return {};
}

// The launcher in bin is the running one: same file, not the same spelling.
bool running_from(const fs::path& installed) {
  // When either identity can't be had the answer is false, and install_launcher_copy goes on to
  // compare digests.
  auto running = platform::running_image_identity();
  auto there = platform::file_identity(installed);
  return running && there && *running == *there;
}

// Equal contents in bin count as done, different contents are refused, and only a missing file is
// copied. The copy gets its mode and is hashed under the partial name before the rename, so a
// failure on the way leaves nothing under the installed name.
Result<void> install_launcher_copy(const fs::path& root, FileDigests& digests) {
  const fs::path bin = InstallLayout{root}.bin_dir();
  const fs::path installed = bin / kLauncherName;
  if (running_from(installed)) return {};

  const fs::path image = platform::running_image_path();
  auto running_digest = digests.sha256_file_hex(image);
  if (!running_digest) return fail("Couldn't read Orbel");

  if (metadata_readable(installed)) {
    // An installed file that can't be hashed is treated like a different version: it is refused,
    // not overwritten.
    auto installed_digest = digests.sha256_file_hex(installed);
    if (installed_digest && *installed_digest == *running_digest) return {};
    return fail("Another version of Orbel is installed. Open it from your applications menu instead.");
  }

  if (auto made = platform::create_directories(bin); !made) {
    return fail(system_error_text(made.error().code), made.error().code);
  }
  const fs::path partial = bin / kLauncherPartialName;
  remove_path(partial);
  auto copied = platform::copy_to_new_file(image, partial);
  if (copied) copied = platform::set_file_mode(partial, kLauncherMode);
  if (!copied) {
    return fail("Couldn't install Orbel: " + system_error_text(copied.error().code), copied.error().code);
  }
  // The copy is read back from disk and compared with the digest taken before copying, which
  // catches both a bad write and a source that changed in between.
  auto copy_digest = sha256_file_hex(partial);
  if (!copy_digest || *copy_digest != *running_digest) return fail("Couldn't verify the installed copy of Orbel.");
  if (auto renamed = rename_with_retry(partial, installed); !renamed) {
    return fail(system_error_text(renamed.error().code), renamed.error().code);
  }
  // The rename is a change to the folder, so the folder is synced for the new name to outlast a
  // power loss.
  platform::sync_directory(bin);
  return {};
}

// What a later start will wait for, set going at once: the digests of the
// running launcher and the copy in bin when they are two files, and of the
// runtimes the tree pins; and the tool kit git's answer for the tree's git
// folder, which the packages step asks. The steps before them (above all
// git's own version check) then run while they are worked out.
void work_ahead(InstallContext& context, const fs::path& app) {
  std::vector<fs::path> files;
  const fs::path installed = context.layout.bin_dir() / kLauncherName;
  // When both are one file, install_launcher_copy returns before it hashes anything, so digests
  // would be wasted work.
  if (!running_from(installed) && metadata_readable(installed)) {
    files.push_back(platform::running_image_path());
    files.push_back(installed);
  }
  std::ranges::move(placed_runtime_files(context, app), std::back_inserter(files));
  context.digests.prefetch(files);

  const fs::path git = toolkit_git_path(context.layout.root);
  // The question needs both a git folder and a git to run. If either is missing nothing is asked,
  // and the steps go on without the head start.
  if (metadata_readable(app / ".git") && platform::is_regular_file(git)) {
    ask_git_ahead(context, git, app, "rev-parse", "--absolute-git-dir");
  }
}

// The clone runs without system or user git configuration, so settings there can't alter it, and
// with prompts off, so it can't hang waiting for input no one sees. Inherited entries are removed
// first, because with two of one name it is up to the reader which one counts.
std::vector<std::string> git_clone_env() {
  std::vector<std::string> env = platform::environment_entries();
  for (const char* name : {"GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_GLOBAL", "GIT_TERMINAL_PROMPT"}) {
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(std::string(name) + "="); });
  }
  env.push_back("GIT_CONFIG_NOSYSTEM=1");
  env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
  env.push_back("GIT_TERMINAL_PROMPT=0");
  use_untranslated_messages(env);
  return env;
}

}  // namespace

// The start of the pin is part of the file name, so a model with another pin gets a file of its
// own and is not mistaken for this one. A pin beginning 0123456789ab gives a name ending in
// "-0123456789ab.vmdl".
fs::path dictation_model_path(const fs::path& root, std::string_view model_pin) {
  return InstallLayout{root}.dictation_models_dir() / ("mirvel-2.5-" + std::string(model_pin.substr(0, 12)) + ".vmdl");
}

// A file that already matches the pin is left alone, so calling this again costs one hash and no
// write. Otherwise the carried bytes are checked before they are written, and a mismatch leaves
// the file on disk as it was.
Result<void> verify_and_save_resource(const InstallPayload& payload, std::uint16_t id, const fs::path& path,
                                      std::string_view pin) {
  auto on_disk = sha256_file_hex(path);
  // A missing or unreadable file is no error here; it only means the resource must be saved. The
  // length test keeps an empty digest from matching an empty pin.
  if (on_disk && on_disk->size() == 64 && *on_disk == pin) return {};

  auto bytes = payload.load ? payload.load(id) : std::nullopt;
  if (!bytes || bytes->empty()) return fail("This copy is incomplete. Download Orbel again.");
  const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const std::string digest = sha256_hex(view);
  if (digest.size() != 64 || digest != pin) {
    return fail("The bundled files failed verification. Download Orbel again.");
  }
  if (auto written = write_file_atomic(path, view); !written) {
    return fail("Couldn't save " + path_text(path) + ": " + system_error_text(written.error().code),
                written.error().code);
  }
  log_line("install: verified and saved resource " + std::to_string(id));
  return {};
}

// Clones into the partial folder and renames it to the app folder once the commit matches and bun
// is ready. A failure before the rename therefore leaves no app folder, and the next start counts
// as fresh again. Packages are installed after the rename, at the tree's final path. Gives the
// commit that was cloned.
Result<std::string> clone_bundle_app(InstallContext& context, const InstallPayload& payload,
                                     const InstallServices& services, const std::string& source,
                                     const fs::path& git) {
  const fs::path& root = context.layout.root;
  const fs::path partial = context.layout.app_partial_dir();
  // Git refuses to clone into a folder that has contents, so the remains of an earlier attempt go
  // first.
  remove_path(partial);
  const auto& ref = context.source_ref;
  log_line("install: cloning " + source + (ref ? " (" + *ref + ")" : std::string()));

  platform::ChildSpec spec;
  // With autocrlf off, git writes text files with the line endings they were committed with.
  spec.argv = {git.string(), "-c", "core.longpaths=true", "-c", "core.autocrlf=false", "clone",
               "--origin", "pelora-upstream"};
  // Without a ref, git checks out whatever the source's HEAD names.
  if (ref) {
    spec.argv.push_back("--branch");
    spec.argv.push_back(*ref);
  }
  spec.argv.push_back(source);
  spec.argv.push_back(partial.string());
  spec.env = git_clone_env();
  spec.cwd = root;
  spec.err = {platform::ChildOutput::kCapture, {}};
  if (auto go = step(services, "clone-git"); !go) return std::unexpected(go.error());
  auto ran = platform::run_child(spec);
  if (!ran) return fail(system_error_text(ran.error().code), ran.error().code);
  // The kind is tested first, because a child ended by a signal has no exit code to judge.
  if (ran->status.kind != ExitStatus::kExited || ran->status.code != 0) {
    return fail(failure_writing_in(root, "git clone failed: " + std::string(trim_whitespace(lossy_utf8(ran->err)))));
  }

  auto head = git_head_commit(git, partial);
  if (!head) return fail(ErrorKind::kNotFound, "the clone has no HEAD");
  // Only a full 40-digit commit id is accepted, so an empty or shortened one can't match a pin of
  // the same form.
  if (head->size() != 40 || *head != payload.expected_commit) {
    return fail("The bundled desktop revision doesn't match Orbel.");
  }
  if (!services.ensure_bun) return fail("bun is not available");
  if (auto go = step(services, "clone-bun"); !go) return std::unexpected(go.error());
  // Bun is fetched for the partial tree, so a failed download still leaves the app folder absent.
  auto bun = services.ensure_bun(context, partial);
  if (!bun) return std::unexpected(bun.error());

  const fs::path app = context.layout.app_dir();
  if (auto go = step(services, "clone-rename"); !go) return std::unexpected(go.error());
  // An app folder that has appeared in the meantime is kept, and this install fails instead of
  // replacing it.
  if (auto renamed = platform::rename_noreplace(partial, app); !renamed) {
    return fail(system_error_text(renamed.error().code), renamed.error().code);
  }
  platform::sync_directory(root);
  if (auto go = step(services, "clone-packages"); !go) return std::unexpected(go.error());
  if (auto installed = bun_install(*bun, app); !installed) return std::unexpected(installed.error());
  rehash_bun_lock(root, app);
  log_line("install: app is " + short_commit(*head) + " from " + source);
  return *head;
}

Result<Slots> ensure_installed(InstallContext& context) {
  return ensure_installed(context, carried_install_payload(), default_install_services());
}

std::string install_disk_full_text(const fs::path& root) {
  return "The disk is full, so Orbel can't be installed in " + path_text(root) +
         ". Free up some space, then try again.";
}

namespace {

// No other application's notification handler is there, and the check worked.
Result<void> check_notification_handler(const InstallServices& services) {
  // 1 means another handler is present and 0 that none is. Every other value, including the -1
  // used when no service is set, counts as a check that did not work and ends the install.
  const int handler = services.app_shortcut_present ? services.app_shortcut_present() : -1;
  if (handler == 1) {
    return fail("This user account already handles Pelora notifications. Use a separate user account for Orbel.");
  }
  if (handler != 0) {
    return fail("Orbel couldn't check for another app's notification handler. Nothing has been registered.");
  }
  return {};
}

// The applications menu's entry starts the installed launcher.
Result<void> place_start_shortcut(const InstallContext& context, const InstallServices& services) {
  const fs::path installed = context.layout.bin_dir() / kLauncherName;
  // Without a service the default outcome has result -1 and error 0, so it ends in the general
  // failure at the bottom with nothing logged.
  const DesktopEntryOutcome shortcut = services.ensure_start_menu_shortcut
                                           ? services.ensure_start_menu_shortcut(installed, context.layout.root)
                                           : DesktopEntryOutcome{};
  const std::string entry = path_text(shortcut.entry);
  const std::string cause = entry + ": " + system_error_text(shortcut.error);
  // An entry that could not gain its missing lines was told by the call.
  if (shortcut.result == 0) return {};
  if (shortcut.result == 1) {
    return fail("A different Orbel entry is already in your applications menu (" + entry +
                "). Move it aside and try again.");
  }
  // A full disk says so, naming the file it kept out.
  if (error_kind_of(shortcut.error) == ErrorKind::kDiskFull) return fail(cause, shortcut.error);
  // The path and system error go to the log, while the user gets the short sentence below with the
  // same error code.
  if (shortcut.error != 0) log_line("install: could not write " + cause);
  return fail("Orbel couldn't add itself to your applications menu.", shortcut.error);
}

// The counts-off marker, written once.
Result<void> place_counts_off_marker(const InstallContext& context) {
  const fs::path marker = join_slash_path(context.layout.pelora_home_dir(), kCountsOffMarker);
  // Only the marker's presence is looked at; one that exists is kept whatever it holds.
  if (!metadata_readable(marker)) {
    if (auto written = write_file_atomic(marker, "off"); !written) {
      return fail(system_error_text(written.error().code), written.error().code);
    }
  }
  return {};
}

// The carried model, saved again on a fresh install or when its size is not
// the carried one's.
Result<void> place_dictation_model(const InstallContext& context, const InstallPayload& payload, bool fresh) {
  const fs::path model = dictation_model_path(context.layout.root, payload.model_pin);
  std::error_code ec;
  // Size stands in for the digest here, so an ordinary start need not read the whole model. On a
  // fresh install or a different size, verify_and_save_resource hashes the file and writes only if
  // the digest is wrong. The error code is tested last to cover a failed size query.
  const bool model_intact = !fresh && fs::is_regular_file(model, ec) && fs::file_size(model, ec) == payload.model_size && !ec;
  if (model_intact) return {};
  show_install_progress(context, "Setting up offline dictation…", 0.14, 0.28);
  return verify_and_save_resource(payload, kModelResourceId, model, payload.model_pin);
}

// The tool kit's git, which every later step runs, and the bundle as the
// application's source.
Result<fs::path> place_toolkit(InstallContext& context, const InstallServices& services) {
  auto git = services.ensure_git_toolkit ? services.ensure_git_toolkit(context) : fail("no tool kit service");
  if (!git) {
    // Only a kit that did not arrive is a matter of the connection; a full
    // disk keeps its own sentence, and a failure here says what and where.
    if (git.error().is(ErrorKind::kDiskFull)) return std::unexpected(git.error());
    // The kind of error picks the sentence: a failed transfer is told as a connection matter, and
    // any other failure keeps its own text, kind and code.
    if (git.error().is(ErrorKind::kTransfer)) {
      return fail("Orbel needs Git for its local files. Check your connection and retry.");
    }
    return fail(Error(git.error().kind, "Orbel couldn't set up Git for its local files: " + git.error().text,
                      git.error().code));
  }
  // Set only once git is in place. The clone step takes its source and branch from these fields,
  // so this must run before it.
  context.git_exe = *git;
  context.source = path_text(context.layout.bundle());
  context.source_ref = kBundleBranch;
  return git;
}

// `app` holds the expected commit of an application tree.
Result<void> check_app_tree(const fs::path& app, const InstallPayload& payload) {
  auto head = read_head_commit(app);
  // The length is tested before the comparison for the same reason as in the clone, and
  // is_app_tree then asks for more than a matching commit.
  if (!head || head->size() != 40 || *head != payload.expected_commit || !is_app_tree(app)) {
    return fail("Orbel's local files aren't the expected version. Your chats and settings are untouched.");
  }
  return {};
}

// slots.json names the expected commit in `app`; a record that cannot be
// read is set aside under a broken name first.
Result<Slots> record_expected_slot(const InstallContext& context, const InstallPayload& payload) {
  const fs::path& root = context.layout.root;
  auto slots = read_slots(root);
  // A record that already names this commit and folder is returned as read, so an ordinary start
  // does not write it again.
  if (slots && *slots && (*slots)->active == payload.expected_commit && (*slots)->activePath == "app") {
    return std::move(**slots);
  }
  // Only a failed read comes here. A read that worked but found no record, or one for another
  // commit, goes straight on to the new record.
  if (!slots) {
    std::error_code ec;
    // The millisecond suffix gives each set-aside file its own name, as in
    // ".broken-1700000000000", so an earlier one is kept. If the rename fails, the install ends
    // and the unreadable record stays where it is.
    const fs::path broken = context.layout.slots_json().native() + ".broken-" + std::to_string(unix_time_ms());
    fs::rename(context.layout.slots_json(), broken, ec);
    if (ec) return fail(system_error_text(ec.value()), ec.value());
  }
  return record_active_slot(root, payload.expected_commit, "app");
}

// The order carries meaning. The handler check comes before the launcher copy and the menu entry,
// so a refusal leaves neither behind; the copy precedes the entry that starts it; the bundle and
// git precede the clone that uses them; and the slot record comes last, so it names a tree that
// has passed its check.
Result<Slots> install_steps(InstallContext& context, const InstallPayload& payload, const InstallServices& services) {
  const fs::path app = context.layout.app_dir();

  if (auto go = step(services, "fresh"); !go) return std::unexpected(go.error());
  // Asked once and kept, because the clone creates the app folder and a later look would call a
  // first install an old one.
  const bool fresh = !metadata_readable(app);
  if (fresh) show_install_progress(context, "Starting Orbel…", 0.02, 0.14);
  else work_ahead(context, app);

  if (auto go = step(services, "handler"); !go) return std::unexpected(go.error());
  if (auto checked = check_notification_handler(services); !checked) return std::unexpected(checked.error());

  if (auto go = step(services, "launcher"); !go) return std::unexpected(go.error());
  if (auto copied = install_launcher_copy(context.layout.root, context.digests); !copied) {
    return std::unexpected(copied.error());
  }

  if (auto go = step(services, "shortcut"); !go) return std::unexpected(go.error());
  if (auto placed = place_start_shortcut(context, services); !placed) return std::unexpected(placed.error());

  if (auto go = step(services, "counts-off"); !go) return std::unexpected(go.error());
  if (auto placed = place_counts_off_marker(context); !placed) return std::unexpected(placed.error());

  if (auto go = step(services, "model"); !go) return std::unexpected(go.error());
  if (auto placed = place_dictation_model(context, payload, fresh); !placed) return std::unexpected(placed.error());

  if (auto go = step(services, "bundle"); !go) return std::unexpected(go.error());
  // The bundle is only the clone's source, so with a tree already in place it is not verified or
  // saved again.
  if (fresh) {
    if (auto saved = verify_and_save_resource(payload, kBundleResourceId, context.layout.bundle(), payload.bundle_pin);
        !saved) {
      return std::unexpected(saved.error());
    }
  }

  if (auto go = step(services, "toolkit"); !go) return std::unexpected(go.error());
  auto git = place_toolkit(context, services);
  if (!git) return std::unexpected(git.error());

  if (fresh) {
    if (auto go = step(services, "clone"); !go) return std::unexpected(go.error());
    show_install_progress(context, "Unpacking Orbel…", 0.38, 0.76);
    if (auto cloned = clone_bundle_app(context, payload, services, *context.source, *git); !cloned) {
      return std::unexpected(cloned.error());
    }
  }

  if (auto go = step(services, "tree"); !go) return std::unexpected(go.error());
  // A tree cloned a moment ago and one from an earlier start pass through the same check.
  if (auto checked = check_app_tree(app, payload); !checked) return std::unexpected(checked.error());
  if (fresh) show_install_progress(context, "Opening Orbel…", 0.78, 0.98);

  if (auto go = step(services, "slots"); !go) return std::unexpected(go.error());
  return record_expected_slot(context, payload);
}

}  // namespace

// Runs the steps and rewrites only the error of a full disk. Its text is replaced after the
// original has gone to the log, while its kind and code stay, so a caller can still tell what
// happened.
Result<Slots> ensure_installed(InstallContext& context, const InstallPayload& payload,
                               const InstallServices& services) {
  auto installed = install_steps(context, payload, services);
  if (installed || !installed.error().is(ErrorKind::kDiskFull)) return installed;
  // What filled the disk is for the log; the user reads what to do.
  log_line("install: " + installed.error().text);
  Error full = std::move(installed.error());
  full.text = install_disk_full_text(context.layout.root);
  return std::unexpected(std::move(full));
}

}  // namespace orbel
