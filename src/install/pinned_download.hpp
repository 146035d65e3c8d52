#pragma once
// Files the launcher does not carry are fetched by address together with a
// SHA-256 pin, and nothing fetched is put in place before its digest matched.
// The application's pin file names the runtimes it needs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/json.hpp"
#include "platform/tool_paths.hpp"

namespace orbel {

// The platform key of the pin files on this system.
inline constexpr std::string_view kPlatformKey = "linux-x64";

// What a file being fetched is called until its digest matched: the
// destination followed by this, in the destination's folder.
inline constexpr std::string_view kDownloadSuffix = ".download";

// The most bytes a fetched file of each kind may have. Each is far above what
// the files are today, so only a transfer gone wrong (a server that streams
// without end) reaches it; a caller that knows a file's size gives that.
inline constexpr std::uint64_t kRuntimeArchiveLimit = std::uint64_t{1} << 30;  // bun, the engine
inline constexpr std::uint64_t kToolkitArchiveLimit = std::uint64_t{512} << 20;  // the git tool kit
inline constexpr std::uint64_t kLauncherFileLimit = std::uint64_t{256} << 20;    // a new launcher

// How downloads run. Tests shorten the stall limit and point curl at a test
// certificate through the environment.
struct FetchSettings {
  // A transfer that moves less than one byte a second for this long is
  // abandoned; a slow transfer that still moves is never cut.
  static constexpr std::chrono::seconds kStallLimit{120};

  platform::ToolPaths tools = platform::system_tool_paths();
  // "NAME=value" entries for curl; none: this process's environment.
  std::optional<std::vector<std::string>> environment;
  std::chrono::seconds stall_limit = kStallLimit;
  // A transfer or copy that brings more bytes than this is stopped.
  std::uint64_t size_limit = kRuntimeArchiveLimit;

  // The defaults, with another size limit.
  static FetchSettings limited_to(std::uint64_t limit) {
    FetchSettings settings;
    settings.size_limit = limit;
    return settings;
  }
};

// Puts at `destination` the file that `source` names, once its SHA-256
// matches `pin` (ignoring ASCII case). `source` is an https:// address, a
// file:// address (the rest taken as a path, unchanged) or a plain path.
// The file is fetched to "{destination}.download", flushed to disk and then
// renamed over the destination. A folder at either name (both are the
// caller's own) is removed with its tree on the way. Every failure removes
// the download: a mismatch, a file that passes the settings' size limit (the
// transfer is stopped there), a transfer or copy cut short by anything, a
// full disk included.
// The error's kind tells the cause: the transfer kind only for a download
// over the network that failed or came wrong; the disk-full kind when the
// destination's folder ran out of room (curl's write error judged there);
// a file of this machine that is missing, unreadable or unlike its pin keeps
// a kind of its own, and its text names it.
Result<void> fetch_pinned(std::string_view source, const std::filesystem::path& destination,
                          std::string_view pin, const FetchSettings& settings = {});

// Same length and equal ignoring ASCII case.
bool digest_matches_pin(std::string_view pin, std::string_view digest);

// The file's SHA-256 equals `expected` trimmed of white space at both ends,
// ignoring ASCII case; false when the file cannot be read.
bool file_matches_sha256(const std::filesystem::path& file, std::string_view expected);

// One platform's asset of a runtime. Keys that are missing or not texts take
// the values noted.
struct PinnedAsset {
  std::string url;                    // missing: empty
  std::string sha256;                 // missing: empty, which no digest matches
  std::optional<std::string> member;  // missing: none (each runtime has its default)
  std::string member_sha256;          // missing or empty: not verified
  std::optional<std::string> app;     // only in an engine built for macOS
};

// The file packages/desktop/launcher.json of an application tree, read as a
// document (keys a reader does not know are ignored).
struct LauncherPins {
  Json document;

  // None when the file is missing, unreadable or not JSON.
  static std::optional<LauncherPins> read(const std::filesystem::path& tree);

  // What is wrong with a runtime's pins, for the caller's own texts.
  enum class Problem {
    kNoRuntime,   // the document is not an object or lacks the runtime's key
    kBadRuntime,  // the runtime's value is not an object or its version no text
    kNoAsset,     // nothing at "/assets/{platform key}"
  };
  struct Runtime {
    std::string version;
    PinnedAsset asset;
  };
  // `key` is "bun" or "peloraEngine".
  std::expected<Runtime, Problem> runtime(std::string_view key) const;
};

// packages/desktop/launcher.json inside `tree`.
std::filesystem::path launcher_pins_path(const std::filesystem::path& tree);

}  // namespace orbel
