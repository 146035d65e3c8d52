/*
 * Finds out whether a newer launcher is published, downloads it and has it staged beside the
 * installed one. check_for_update compares the published version with the running and the staged
 * one, fetches the checksum list, has the list's signature judged, and takes from the list the
 * digest that the download must match. verify_and_stage_update then checks the file itself and
 * moves it into place, and a sidecar records how it was verified. check_lock is held for the whole
 * check, staging_lock just for the last part, and staged_version is raised when everything else
 * has succeeded.
 */
#include "update/release_check.hpp"

#include <charconv>
#include <limits>
#include <mutex>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "base/utf8.hpp"
#include "core/text.hpp"
#include "core/trial_record.hpp"
#include "install/pinned_download.hpp"
#include "platform/child_process.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "update/release_verify.hpp"

namespace orbel {
namespace {

// Release files are a few kilobytes; a body beyond this is not one of them.
constexpr std::size_t kCurlBodyLimit = 1024 * 1024;
// A version is at most 20 digits and a sign; a little room for white space.
constexpr std::size_t kVersionOutputLimit = 256;
// The largest signed 32-bit value, so the casts of a version to std::int64_t below can't change
// it.
constexpr std::uint64_t kMaxPublishedVersion = 2147483647;
// curl's exit code under -f when the server answers with an HTTP error status.
constexpr int kCurlHttpError = 22;

// One lock for the whole process. It is taken before staging_lock, and code that holds
// staging_lock must not ask for it, or two threads could wait for each other.
std::mutex& check_lock() {
  static std::mutex lock;
  return lock;
}

std::string launcher_name() { return "Orbel" + std::string(platform::kExecutableSuffix); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Both the name looked up in the checksum list and the last part of the download address; the file
// is installed under launcher_name instead.
std::string release_asset_name() { return "Pelora" + std::string(platform::kExecutableSuffix); }

fs::path staged_launcher_path(const InstallLayout& layout) {
  return layout.bin_dir() / (launcher_name() + ".update");
}

fs::path installed_launcher_path(const InstallLayout& layout) { return layout.bin_dir() / launcher_name(); }

std::expected<std::string, CurlFailure> curl_get(const std::string& url, const UpdateSettings& settings) {
  platform::ChildSpec spec;
  // "-q" first: no .curlrc of the user's may change what is fetched.
  spec.argv = {settings.tools.curl.string(), "-q", "-fsSL", "--connect-timeout", "20", "--max-time", "60", url};
  spec.env = settings.child_env;
  spec.capture_limit = kCurlBodyLimit;
  auto ran = platform::run_child(spec);
  if (!ran) return std::unexpected(CurlFailure{"curl could not run: " + ran.error().text, -1});
  // Looked at before the exit status, so that a body over the limit is reported as too long
  // however curl ended.
  if (ran->overflowed) {
    return std::unexpected(
        CurlFailure{"the answer of " + url + " is longer than " + std::to_string(kCurlBodyLimit) + " bytes", -1});
  }
  if (ran->status.kind != ExitStatus::kExited || ran->status.code != 0) {
    // A child that did not exit by itself gets -1, so its status code can't be mistaken for one of
    // curl's exit codes, such as the 22 that is_http_not_found looks for.
    const int code = ran->status.kind == ExitStatus::kExited ? ran->status.code : -1;
    return std::unexpected(CurlFailure{std::string(trim_whitespace(lossy_utf8(ran->err))), code});
  }
  return std::move(ran->out);
}

bool is_http_not_found(const CurlFailure& failure) {
  // Exit code 22 covers other HTTP errors as well, so the status has to be read from curl's
  // message; the code in turn rules out a message of another failure that happens to hold the same
  // words.
  return failure.exit_code == kCurlHttpError && failure.text.find("returned error: 404") != std::string::npos;
}

std::optional<std::string> fetch_sha256sums(const std::string& base_url, const UpdateSettings& settings) {
  auto body = curl_get(base_url + "/" + std::string(kSumsFile), settings);
  if (!body) return std::nullopt;
  if (body->find('\0') != std::string::npos) {
    log_line("update: SHA256SUMS holds a NUL byte; refused");
    return std::nullopt;
  }
  return std::move(*body);
}

// Reads lines of 64 hex digits, a space, then further spaces or asterisks and the name. Lines of
// another shape are passed over, and the first line with exactly this name wins. The result is a
// copy, so it may outlive the list.
std::optional<std::string> find_sha256sums_entry(std::string_view sums, std::string_view name) {
  constexpr std::size_t kDigest = 64;
  while (!sums.empty()) {
    std::size_t newline = sums.find('\n');
    // For a last line without a newline, newline is npos and substr takes all that is left; sums
    // is then emptied to end the loop.
    std::string_view line = sums.substr(0, newline);
    if (newline != std::string_view::npos) {
      sums.remove_prefix(newline + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    } else {
      sums = {};
    }
    // The size test comes first because it is what makes reading line[64] valid.
    if (line.size() <= kDigest || line[kDigest] != ' ') continue;
    bool hex = true;
    for (std::size_t i = 0; i < kDigest && hex; ++i) hex = is_hex_digit(line[i]);
    if (!hex) continue;
    std::size_t rest = kDigest;
    while (rest < line.size() && (line[rest] == ' ' || line[rest] == '*')) ++rest;
    if (line.substr(rest) == name) return ascii_lower(line.substr(0, kDigest));
  }
  return std::nullopt;
}

std::int64_t probe_launcher_version(const fs::path& executable, const UpdateSettings& settings) {
  platform::ChildSpec spec;
  // This runs the program, so a downloaded file must have passed its signature check first, unless
  // that check is switched off.
  spec.argv = {executable.string(), "--version"};
  spec.env = settings.child_env;
  spec.err.kind = platform::ChildOutput::kDiscard;
  spec.time_limit = settings.probe_limit;
  // Read while it runs and capped: a program that prints without end must
  // neither block on a full pipe nor fill the launcher's memory.
  spec.capture_limit = kVersionOutputLimit;
  auto ran = platform::run_child(spec);
  if (!ran || ran->timed_out || ran->overflowed) return -1;
  if (ran->status.kind != ExitStatus::kExited || ran->status.code != 0) return -1;
  std::string_view text = trim_whitespace(ran->out);
  // from_chars takes a minus sign but no plus sign, so "+12" is read as "12".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must reach the end of the text: "12" gives 12, while "12 beta" stops after two
  // characters and gives -1.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return -1;
  return value;
}

std::int64_t staged_launcher_version(const InstallLayout& layout, const UpdateSettings& settings) {
  std::error_code ec;
  const fs::path staged = staged_launcher_path(layout);
  (void)fs::symlink_status(staged, ec);
  // Nothing is staged, so no process is started.
  if (ec) return 0;
  const std::int64_t version = probe_launcher_version(staged, settings);
  // Folds a failed probe (-1) and other values below one into 0, which is lower than every version
  // parse_published_version accepts.
  return version < 1 ? 0 : version;
}

bool is_not_found_error(const std::error_code& error) {
  // The second error arises when a parent in the path is a plain file, and then the path can't
  // exist either.
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

bool write_sidecar_line(const fs::path& path, std::string_view text) {
  std::string line(text);
  line += '\n';
  return write_file_atomic(path, line).has_value();
}

std::optional<std::uint64_t> parse_published_version(std::string_view text) {
  text = trim_whitespace(text);
  if (text.empty() || text.front() == '0') return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow of 64 bits is caught by ec, the smaller limit by the last test: 2147483648 parses
  // well and is still refused.
  if (ec != std::errc() || end != text.data() + text.size() || value > kMaxPublishedVersion) return std::nullopt;
  return value;
}

namespace {

// The version the release site publishes; nullopt when it can't be read.
std::optional<std::uint64_t> read_published_version(const std::string& base_url, const UpdateSettings& settings) {
  auto body = curl_get(base_url + "/" + std::string(kVersionFile), settings);
  if (!body) {
    log_line("update: no published version (unreachable: " + body.error().text + ")");
    return std::nullopt;
  }
  // trim_whitespace gives a view into the temporary text, so the copy has to be made within this
  // statement.
  const std::string version_text(trim_whitespace(lossy_utf8(*body)));
  const std::optional<std::uint64_t> published = parse_published_version(version_text);
  if (!published) log_line("update: no published version (" + version_text + ")");
  return published;
}

// Newer than what runs, and than what is staged already (in this process or on disk).
bool is_newer_than_ours(const InstallLayout& layout, std::uint64_t version, const UpdateSettings& settings) {
  // The cheap comparisons come first; the last one starts the staged program to ask for its
  // version, and is reached just when the others hold.
  return version > settings.running_version && version > staged_version().load() &&
         static_cast<std::int64_t>(version) > staged_launcher_version(layout, settings);
}

void arm_hybrid_requirement(const InstallLayout& layout, const std::string& base_url, std::uint64_t version,
                            const UpdateSettings& settings) {
  // There is nothing to arm without a pinned key, and nothing left to do once the marker exists,
  // so an up-to-date launcher saves these requests.
  if (settings.pinned_release_key.empty() || hybrid_required(layout)) return;
  // A valid signature on the current release arms the requirement.
  if (auto sums = fetch_sha256sums(base_url, settings)) {
    (void)verify_hybrid_release(layout, base_url, version, *sums, settings);
  }
}

// Whether the release carries a post-quantum signature; nullopt when its
// signatures don't allow it here.
std::optional<bool> accepted_signatures(const InstallLayout& layout, const std::string& base_url,
                                        std::uint64_t version, const std::string& sums,
                                        const UpdateSettings& settings) {
  // The result is 1 for a valid signature, 0 when there is none to check, and negative for a
  // refusal that has been logged already.
  const int hybrid = verify_hybrid_release(layout, base_url, version, sums, settings);
  if (hybrid < 0) return std::nullopt;
  if (hybrid == 0 && hybrid_required(layout)) {
    log_line("update: " + std::to_string(version) +
             " has no post-quantum signature, which every release must have here now");
    return std::nullopt;
  }
  return hybrid == 1;
}

// Downloads the asset against its pinned digest; the download's path, or
// nullopt (nothing left behind) when it failed.
std::optional<fs::path> download_pinned_asset(const InstallLayout& layout, const std::string& base_url,
                                              const std::string& asset, const std::string& pin,
                                              const UpdateSettings& settings) {
  (void)platform::create_directories(layout.bin_dir());
  // In the same folder as the staged launcher, so that staging is a rename within one folder; the
  // leading dot and the asset's name keep the two paths apart.
  const fs::path download = layout.bin_dir() / ("." + asset + ".update");
  FetchSettings fetch;
  fetch.tools = settings.tools;
  fetch.environment = settings.child_env;
  fetch.size_limit = kLauncherFileLimit;
  if (auto fetched = fetch_pinned(base_url + "/" + asset, download, pin, fetch); !fetched) {
    log_line("update: " + fetched.error().text);
    remove_path(download);
    return std::nullopt;
  }
  return download;
}

// The sidecar says the staged file was verified with a post-quantum
// signature; without one, no stale sidecar may stay. False when that
// could not be recorded.
bool record_how_verified(const fs::path& staged, bool post_quantum) {
  const fs::path sidecar = staged.string() + ".hybrid";
  if (post_quantum) {
    // The digest ties the sidecar to these exact bytes: remove_unverified_staged_launcher compares
    // the two and removes a staged file that does not match.
    std::optional<std::string> digest = sha256_file_hex(staged);
    return digest && write_sidecar_line(sidecar, *digest);
  }
  std::error_code ec;
  fs::remove(sidecar, ec);
  // Removing a sidecar that isn't there sets no error, so this too counts as recorded.
  return !ec;
}

}  // namespace

UpdateCheckResult check_for_update(const InstallLayout& layout, const std::string& base_url,
                                   const UpdateSettings& settings) {
  // The download target is shared by every check of this root.
  std::lock_guard serial(check_lock());

  const std::optional<std::uint64_t> published = read_published_version(base_url, settings);
  if (!published) return UpdateCheckResult::kFailed;
  const std::uint64_t version = *published;
  const std::string v = std::to_string(version);

  if (!is_newer_than_ours(layout, version, settings)) {
    log_line("update: " + v + " is current");
    // Even with nothing to download, the current release's signature can set the requirement,
    // which may remove a staged file that lacks a matching sidecar.
    arm_hybrid_requirement(layout, base_url, version, settings);
    return UpdateCheckResult::kNothingNew;
  }
  // Just this one number is held back: with 41 refused, a published 41 stops here and 42 goes on.
  if (read_trial_record(layout).refused == version) {
    log_line("update: " + v + " failed its trial here; waiting for a newer launcher");
    return UpdateCheckResult::kNothingNew;
  }
  log_line("update: " + v + " available (running " + std::to_string(settings.running_version) + ")");

  std::optional<std::string> sums = fetch_sha256sums(base_url, settings);
  if (!sums) return UpdateCheckResult::kFailed;
  // The signature is judged before a digest from the list is used, because the digest is no better
  // than the list it comes from.
  const std::optional<bool> post_quantum = accepted_signatures(layout, base_url, version, *sums, settings);
  if (!post_quantum) return UpdateCheckResult::kFailed;

  const std::string asset = release_asset_name();
  // The signature covers the bytes as served; only the lookup reads them as text.
  std::optional<std::string> pin = find_sha256sums_entry(lossy_utf8(*sums), asset);
  if (!pin) {
    log_line("update: " + asset + " isn't in SHA256SUMS");
    return UpdateCheckResult::kFailed;
  }
  const std::optional<fs::path> download = download_pinned_asset(layout, base_url, asset, *pin, settings);
  if (!download) return UpdateCheckResult::kFailed;

  // Must not move above accepted_signatures: verify_hybrid_release takes this same non-recursive
  // lock itself and would deadlock.
  std::lock_guard staging(staging_lock());
  auto staged = verify_and_stage_update(layout, *download, version, settings);
  if (!staged) {
    log_line("update: " + staged.error());
    remove_path(*download);
    return UpdateCheckResult::kFailed;
  }
  if (!record_how_verified(*staged, *post_quantum)) {
    log_line("update: could not record how " + staged->string() + " was verified; not staging it");
    // The file already has its staged name here, so it has to go, or it would stay without a
    // matching record.
    remove_path(*staged);
    return UpdateCheckResult::kFailed;
  }

  // Stored last, so that later checks skip this version just when the file and its record are both
  // in place.
  staged_version().store(version);
  log_line("update: staged " + v + " at " + staged->string() + "; it takes over once Pelora is ready under it");
  return UpdateCheckResult::kStaged;
}

}  // namespace orbel
