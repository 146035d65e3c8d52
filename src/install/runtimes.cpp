/*
 * Turns the pins of an application tree into executables on disk. The pin file yields a version,
 * an asset and the paths derived from them; an executable already there is checked, and otherwise
 * its archive is fetched, unpacked and deleted. Bun is judged by the digest pinned for its archive
 * member, the engine by a record beside it that ties its own digest to the archive's pin. An
 * executable given in the context bypasses the pins. Reuse checks take digests through the
 * context, while freshly unpacked files are hashed directly.
 */
#include "install/runtimes.hpp"

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "install/zip_member.hpp"
#include "names/names.h"
#include "platform/file_write.hpp"
#include "platform/fs.hpp"

namespace orbel {

namespace fs = std::filesystem;

namespace {

// Used when the engine's asset names no member. Bun has no such default: its missing member is
// looked up as an empty name.
constexpr std::string_view kDefaultEngineMember = "pelora-engine";
// The archives in the runtimes folder while they are unpacked: a prefix, the
// version, a suffix.
constexpr std::string_view kBunArchivePrefix = ".bun-";
constexpr std::string_view kBunArchiveSuffix = ".zip";
constexpr std::string_view kEngineArchivePrefix = ".pelora-engine-";
// With version "1.2.3" the archive is ".pelora-engine-1.2.3.download.zip".
constexpr std::string_view kEngineArchiveSuffix = ".download.zip";

Result<void> make_folder(const fs::path& folder) {
  auto made = platform::create_directories(folder);
  if (!made) return fail(system_error_text(made.error().code), made.error().code);
  return {};
}

// The record's lines: "\n" ends a line, with one "\r" before it removed.
std::pair<std::string, std::string> read_hash_record(const fs::path& record) {
  // A record that can't be read gives two empty lines. The empty digest line matches no digest, so
  // the engine is then fetched again.
  const std::string text = read_file_bytes(record).value_or("");
  std::string lines[2];
  std::size_t start = 0;
  for (auto& line : lines) {
    // start passes the end only after a line without "\n": for "ab" the line ends at 2 and start
    // becomes 3, where substr would throw. For "ab\n" start equals the size, which substr allows,
    // and the second line is empty.
    if (start > text.size()) break;
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    line = text.substr(start, end - start);
    // Only a "\r" directly before a "\n" goes; one at the end of an unterminated last line stays.
    if (end < text.size() && line.ends_with('\r')) line.pop_back();
    start = end + 1;
  }
  return {lines[0], lines[1]};
}

}  // namespace

bool is_runtime_archive_name(std::string_view file_name) {
  const auto named = [&](std::string_view prefix, std::string_view suffix) {
    // Strictly longer, so there is at least one character of version and prefix and suffix can't
    // overlap: ".bun-.zip" is refused, ".bun-1.zip" accepted.
    return file_name.size() > prefix.size() + suffix.size() && file_name.starts_with(prefix) &&
           file_name.ends_with(suffix);
  };
  return named(kBunArchivePrefix, kBunArchiveSuffix) || named(kEngineArchivePrefix, kEngineArchiveSuffix);
}

std::string engine_hash_record(std::string_view archive_pin, std::string_view exe_digest) {
  std::string text(archive_pin);
  text += '\n';
  text += exe_digest;
  text += '\n';
  return text;
}

namespace {

// A runtime as a tree pins it, with where its executable goes.
struct PlacedRuntime {
  std::string version;
  PinnedAsset asset;
  fs::path folder;
  fs::path exe;
};

// Only reads the pin file and computes paths, creating nothing, so it serves both the look ahead
// and the install itself.
Result<PlacedRuntime> pinned_bun(const InstallContext& context, const fs::path& tree) {
  auto pins = LauncherPins::read(tree);
  if (!pins) return fail("this version has no packages/desktop/launcher.json");
  auto bun = pins->runtime("bun");
  if (!bun) {
    switch (bun.error()) {
      case LauncherPins::Problem::kNoRuntime: return fail("launcher.json pins no bun");
      case LauncherPins::Problem::kBadRuntime: return fail("bun version");
      case LauncherPins::Problem::kNoAsset: return fail("no bun for " + std::string(kPlatformKey));
    }
  }
  const std::string& version = bun->version;
  // The version names a folder and a file: "../x" would place bun elsewhere.
  if (!is_safe_name(version.c_str()) || version.find('\0') != std::string::npos) {
    return fail("bun's version " + version + " is not a plain name");
  }
  // Version "1.2.3" gives the folder "bun-1.2.3", so each version has its own and placing one
  // doesn't touch another.
  const fs::path folder = context.layout.runtimes_dir() / ("bun-" + version);
  return PlacedRuntime{version, std::move(bun->asset), folder, folder / kBunExecutable};
}

Result<PlacedRuntime> pinned_engine(const InstallContext& context, const fs::path& tree) {
  auto pins = LauncherPins::read(tree);
  if (!pins) return fail("this version has no packages/desktop/launcher.json");
  auto engine = pins->runtime("peloraEngine");
  if (!engine) {
    switch (engine.error()) {
      case LauncherPins::Problem::kNoRuntime: return fail("launcher.json pins no pelora-engine");
      case LauncherPins::Problem::kBadRuntime: return fail("engine version");
      case LauncherPins::Problem::kNoAsset:
        return fail("This version of Orbel has no Tesk engine for " + std::string(kPlatformKey) + ".");
    }
  }
  const std::string& version = engine->version;
  // is_safe_name gets a C string, which ends at the first NUL. The search refuses a version with a
  // NUL inside, whose remainder would otherwise go unchecked.
  if (!is_safe_name(version.c_str()) || version.find('\0') != std::string::npos) {
    return fail("pelora-engine's version " + version + " is not a plain name");
  }
  const fs::path folder = context.layout.runtimes_dir() / ("pelora-engine-" + version);
  return PlacedRuntime{version, std::move(engine->asset), folder, folder / kEngineExecutable};
}

}  // namespace

// Must stay in step with the reuse checks below: a bun without a member pin is accepted unhashed
// there, so it is not listed here. Pin errors are dropped, as the ensure calls report them.
std::vector<fs::path> placed_runtime_files(const InstallContext& context, const fs::path& tree) {
  std::vector<fs::path> files;
  if (!context.bun) {
    auto bun = pinned_bun(context, tree);
    if (bun && !bun->asset.member_sha256.empty() && platform::is_regular_file(bun->exe)) files.push_back(bun->exe);
  }
  if (!context.engine_bin) {
    auto engine = pinned_engine(context, tree);
    if (engine && platform::is_regular_file(engine->exe)) files.push_back(engine->exe);
  }
  return files;
}

Result<fs::path> ensure_bun(InstallContext& context, const fs::path& tree, const FetchSettings& fetch) {
  if (context.bun) return fs::path(*context.bun);

  auto pinned = pinned_bun(context, tree);
  if (!pinned) return std::unexpected(pinned.error());
  const auto& [version, asset, folder, exe] = *pinned;
  const fs::path runtimes = context.layout.runtimes_dir();

  if (platform::is_regular_file(exe)) {
    // Without a member pin there is nothing to compare with, so being present is enough.
    if (asset.member_sha256.empty()) return exe;
    auto digest = context.digests.sha256_file_hex(exe);
    if (digest && digest_matches_pin(asset.member_sha256, *digest)) return exe;
  }

  log_line("install: downloading bun " + version + " (" + std::string(kPlatformKey) + ")");
  // The archive goes into the runtimes folder itself, the parent of this one, so this must come
  // before the fetch.
  if (auto made = make_folder(folder); !made) return std::unexpected(made.error());
  const fs::path archive = runtimes / (std::string(kBunArchivePrefix) + version + std::string(kBunArchiveSuffix));
  if (auto fetched = fetch_pinned(asset.url, archive, asset.sha256, fetch); !fetched) {
    return std::unexpected(fetched.error());
  }
  auto extracted = extract_zip_member(archive, asset.member.value_or(""), exe);
  // Removed before the result is looked at, so neither outcome leaves the archive behind.
  remove_path(archive);
  if (!extracted) return std::unexpected(extracted.error());

  // The archive matched its own pin, but the member has a separate one. A file that fails it is
  // removed, not left in place for a later call to find.
  if (!asset.member_sha256.empty()) {
    auto digest = sha256_file_hex(exe);
    if (!digest || !digest_matches_pin(asset.member_sha256, *digest)) {
      remove_path(exe);
      return fail("bun's checksum doesn't match its pin");
    }
  }
  log_line("install: bun " + version + " ready");
  return exe;
}

Result<EngineRuntime> ensure_engine(InstallContext& context, const fs::path& tree, const FetchSettings& fetch) {
  // Checked before an explicit engine is accepted: even that one is of no use to a tree without
  // the host script.
  const fs::path host = tree / "packages" / "desktop-tesk" / "host" / "main.tsx";
  if (!platform::is_regular_file(host)) {
    return fail(ErrorKind::kNotFound, "This version of Orbel has no Tesk app (" + host.string() + " is missing).");
  }
  if (context.engine_bin) return EngineRuntime{*context.engine_bin, "local"};

  auto pinned = pinned_engine(context, tree);
  if (!pinned) return std::unexpected(pinned.error());
  const auto& [version, asset, folder, exe] = *pinned;
  const fs::path runtimes = context.layout.runtimes_dir();
  const fs::path record = folder / ".sha256";

  if (platform::is_regular_file(exe)) {
    auto [pin_line, digest_line] = read_hash_record(record);
    // The executable is hashed only if the record names the archive pinned now; a changed pin
    // settles the matter without reading the whole file.
    auto digest = digest_matches_pin(asset.sha256, pin_line) ? context.digests.sha256_file_hex(exe) : std::nullopt;
    if (digest && digest_matches_pin(trim_whitespace(digest_line), *digest)) {
      return EngineRuntime{exe, version};
    }
    log_line("install: pelora-engine " + version + " here is not the one " + short_commit(asset.sha256) +
             " pins; downloading it again");
    // The record goes with the executable, so an old record can't end up beside a new engine.
    remove_path(folder);
  }

  log_line("install: downloading pelora-engine " + version + " from " + asset.url);
  if (auto made = make_folder(folder); !made) return std::unexpected(made.error());
  const fs::path archive =
      runtimes / (std::string(kEngineArchivePrefix) + version + std::string(kEngineArchiveSuffix));
  if (auto fetched = fetch_pinned(asset.url, archive, asset.sha256, fetch); !fetched) {
    return std::unexpected(fetched.error());
  }
  if (asset.app) {
    remove_path(archive);
    remove_path(folder);
    return fail(*asset.app + " is a macOS engine");
  }
  auto extracted = extract_zip_member(archive, asset.member.value_or(std::string(kDefaultEngineMember)), exe);
  remove_path(archive);
  if (!extracted) {
    // Takes along a partial file that the failed extraction may have left in the folder.
    remove_path(folder);
    return std::unexpected(extracted.error());
  }

  // The record is written last, so an engine whose install was cut short has none and is fetched
  // again. An unreadable executable gets an empty digest line, which has the same effect.
  const std::string digest = sha256_file_hex(exe).value_or("");
  if (auto written = write_file_atomic(record, engine_hash_record(asset.sha256, digest)); !written) {
    return fail(system_error_text(written.error().code), written.error().code);
  }
  log_line("install: pelora-engine " + version + " ready");
  return EngineRuntime{exe, version};
}

}  // namespace orbel
