#include "install/pinned_download.hpp"

#include <system_error>

#include "base/exit_status.hpp"
#include "base/utf8.hpp"
#include "core/files.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"
#include "platform/file_write.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileScheme = "file://";
constexpr unsigned kDownloadMode = 0644;
// curl's exit code when the server announces more bytes than --max-filesize.
constexpr int kCurlFileTooLarge = 63;
// curl's exit code when it could not write what arrived: a failure here, not
// of the transfer.
constexpr int kCurlWriteError = 23;

std::string too_large_text(std::string_view source, std::uint64_t limit) {
  return "download of " + std::string(source) + " failed: it is larger than " + std::to_string(limit) + " bytes";
}

Result<void> copy_source(const std::string& path, const fs::path& download, std::uint64_t limit) {
  // The error names the file that failed: the source when it can't be
  // read, the download file when it can't be written (a full disk).
  return platform::copy_to_new_file(path, download, limit);
}

Result<void> run_curl(std::string_view source, const fs::path& download, const FetchSettings& settings) {
  // A file of this call's own: a curl left running by a launcher that died
  // writes on into the file it was given, never into this one.
  platform::NewFile file;
  if (auto made = file.create(download, kDownloadMode); !made) {
    return fail(download.string() + ": " + system_error_text(made.error().code), made.error().code);
  }
  platform::ChildSpec spec;
  spec.argv = {settings.tools.curl.string(),
               "-q", "--globoff", "--proto", "=https", "--proto-redir", "=https", "-fsSL",
               "--retry", "3", "--retry-delay", "2", "--connect-timeout", "30",
               // Without a floor a server that stops sending holds the start for ever.
               "--speed-limit", "1", "--speed-time", std::to_string(settings.stall_limit.count()),
               // A server that announces more is refused before the first byte.
               "--max-filesize", std::to_string(settings.size_limit),
               // curl opens its output by name so that a retry can start it
               // afresh; its own standard output names the file given to it.
               "-o", "/dev/stdout", std::string(source)};
  spec.env = settings.environment ? *settings.environment : platform::environment_entries();
  spec.out.kind = platform::ChildOutput::kHandle;
  spec.out.handle = file.handle();
  spec.out.size_limit = settings.size_limit;
  spec.err.kind = platform::ChildOutput::kCapture;
  auto ran = platform::run_child(spec);
  if (!ran) return fail("curl could not run: " + system_error_text(ran.error().code), ran.error().code);
  const bool exited = ran->status.kind == ExitStatus::kExited;
  if (ran->overflowed || (exited && ran->status.code == kCurlFileTooLarge)) {
    return fail(ErrorKind::kTransfer, too_large_text(source, settings.size_limit));
  }
  if (!exited || ran->status.code != 0) {
    // Judged while the partial file still takes its room.
    Error failed = failure_writing_in(download.parent_path(), "download of " + std::string(source) + " failed: " +
                                                                  std::string(trim_whitespace(lossy_utf8(ran->err))));
    if (!failed.is(ErrorKind::kDiskFull) && !(exited && ran->status.code == kCurlWriteError)) {
      failed.kind = ErrorKind::kTransfer;
    }
    return fail(std::move(failed));
  }
  if (auto closed = file.sync_and_close(); !closed) {
    return fail(download.string() + ": " + system_error_text(closed.error().code), closed.error().code);
  }
  return {};
}

// Every destination is a name of the launcher's own, where only a file
// belongs: a folder found there is removed with its tree, not kept in the way.
Result<void> move_into_place(const fs::path& download, const fs::path& destination) {
  auto moved = rename_with_retry(download, destination);
  if (moved || moved.error().code != static_cast<int>(std::errc::is_a_directory)) return moved;
  platform::remove_tree(destination);
  return rename_with_retry(download, destination);
}

}  // namespace

bool digest_matches_pin(std::string_view pin, std::string_view digest) {
  return pin.size() == digest.size() && equals_ascii_nocase(pin, digest);
}

bool file_matches_sha256(const fs::path& file, std::string_view expected) {
  auto digest = sha256_file_hex(file);
  return digest && digest_matches_pin(trim_whitespace(expected), *digest);
}

Result<void> fetch_pinned(std::string_view source, const fs::path& destination, std::string_view pin,
                          const FetchSettings& settings) {
  const fs::path download = destination.string() + std::string(kDownloadSuffix);

  const bool remote = source.starts_with("https://") || source.starts_with("http://");
  Result<void> fetched;
  if (source.size() >= kFileScheme.size() && source.starts_with(kFileScheme)) {
    fetched = copy_source(std::string(source.substr(kFileScheme.size())), download, settings.size_limit);
  } else if (remote) {
    fetched = run_curl(source, download, settings);
  } else {
    fetched = copy_source(std::string(source), download, settings.size_limit);
  }
  if (!fetched) {
    // Whatever stopped it, nothing of it stays to fill the disk.
    platform::remove_tree(download);
    return fetched;
  }

  const std::string digest = sha256_file_hex(download).value_or("");
  if (!digest_matches_pin(pin, digest)) {
    platform::remove_tree(download);
    // A file of this machine that differs from its pin came wrong here, and
    // no connection would mend it.
    return fail(remote ? ErrorKind::kTransfer : ErrorKind::kOther,
                "checksum mismatch for " + std::string(source) + ": expected " + std::string(pin) + ", got " + digest);
  }
  if (auto moved = move_into_place(download, destination); !moved) {
    platform::remove_tree(download);
    return fail(system_error_text(moved.error().code), moved.error().code);
  }
  fs::path folder = destination.parent_path();
  platform::sync_directory(folder.empty() ? fs::path(".") : folder);
  return {};
}

fs::path launcher_pins_path(const fs::path& tree) { return tree / "packages" / "desktop" / "launcher.json"; }

std::optional<LauncherPins> LauncherPins::read(const fs::path& tree) {
  auto document = read_json_file(launcher_pins_path(tree));
  if (!document) return std::nullopt;
  return LauncherPins{std::move(*document)};
}

std::expected<LauncherPins::Runtime, LauncherPins::Problem> LauncherPins::runtime(std::string_view key) const {
  if (!document.is_object()) return std::unexpected(Problem::kNoRuntime);
  auto entry = document.find(std::string(key));
  if (entry == document.end()) return std::unexpected(Problem::kNoRuntime);
  if (!entry->is_object()) return std::unexpected(Problem::kBadRuntime);
  auto version = entry->find("version");
  if (version == entry->end() || !version->is_string()) return std::unexpected(Problem::kBadRuntime);

  // The JSON pointer "/assets/{platform key}": anything found there is the asset.
  auto assets = entry->find("assets");
  if (assets == entry->end() || !assets->is_object()) return std::unexpected(Problem::kNoAsset);
  auto found = assets->find(std::string(kPlatformKey));
  if (found == assets->end()) return std::unexpected(Problem::kNoAsset);

  auto text = [&](std::string_view name) -> std::optional<std::string> {
    if (!found->is_object()) return std::nullopt;
    auto value = found->find(std::string(name));
    if (value == found->end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  };
  Runtime runtime;
  runtime.version = version->get<std::string>();
  runtime.asset.url = text("url").value_or("");
  runtime.asset.sha256 = text("sha256").value_or("");
  runtime.asset.member = text("member");
  runtime.asset.member_sha256 = text("memberSha256").value_or("");
  runtime.asset.app = text("app");
  return runtime;
}

}  // namespace orbel
