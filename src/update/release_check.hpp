#pragma once
// One release check: the published version, the checksum list, the download
// of a newer launcher and its staging beside the installed one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/install_root.hpp"
#include "update/update_settings.hpp"

namespace orbel {

namespace fs = std::filesystem;

// The release files below a base address.
inline constexpr std::string_view kVersionFile = "VERSION";
inline constexpr std::string_view kSumsFile = "SHA256SUMS";
inline constexpr std::string_view kSumsSignatureFile = "SHA256SUMS.hybrid.sig";
// The launcher asset as the release host names it.
std::string release_asset_name();

enum class UpdateCheckResult : std::uint8_t {
  kNone = 0,         // no check ended yet
  kNothingNew = 2,   // current, or it failed its trial here
  kStaged = 3,
  kFailed = 4,
};

// Runs one check. Two checks never run at once: a second waits for the first.
UpdateCheckResult check_for_update(const InstallLayout& layout, const std::string& base_url,
                                   const UpdateSettings& settings);

struct CurlFailure {
  std::string text;   // curl's standard error, trimmed; or why curl could not run
  int exit_code = -1; // -1 when curl did not run to an end of its own
};

// One GET through curl; the body, capped, or curl's report.
std::expected<std::string, CurlFailure> curl_get(const std::string& url, const UpdateSettings& settings);

// True for curl's report of an HTTP 404 answer and nothing else.
bool is_http_not_found(const CurlFailure& failure);

// The checksum list's raw bytes; none when the fetch failed (silently) or the
// body holds a NUL byte (logged).
std::optional<std::string> fetch_sha256sums(const std::string& base_url, const UpdateSettings& settings);

// The digest of `name` in a checksum list in sha256sum's form, in lower case.
std::optional<std::string> find_sha256sums_entry(std::string_view sums, std::string_view name);

fs::path staged_launcher_path(const InstallLayout& layout);
fs::path installed_launcher_path(const InstallLayout& layout);

// The staged launcher's version; 0 when there is none or it reports none.
std::int64_t staged_launcher_version(const InstallLayout& layout, const UpdateSettings& settings);

// What the executable prints for "--version" as a number; -1 when it cannot
// run, exits with a code other than 0, runs past the limit, prints more than
// a version or prints anything else.
std::int64_t probe_launcher_version(const fs::path& executable, const UpdateSettings& settings);

// True for an error that says the path does not exist.
bool is_not_found_error(const std::error_code& error);

// Writes `text` and a newline atomically.
bool write_sidecar_line(const fs::path& path, std::string_view text);

// The published version when `text` is one: decimal digits only, no leading
// zero, 1 to 2147483647, white space around it allowed.
std::optional<std::uint64_t> parse_published_version(std::string_view text);

}  // namespace orbel
