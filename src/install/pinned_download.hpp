#pragma once
// Files the launcher does not carry are fetched by address together with a
// SHA-256 pin, and nothing fetched is put in place before its digest matched.
// The application's pin file names the runtimes it needs.

#include <chrono>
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
};

// Puts at `destination` the file that `source` names, once its SHA-256
// matches `pin` (ignoring ASCII case). `source` is an https:// address, a
// file:// address (the rest taken as a path, unchanged) or a plain path.
// The file is fetched to "{destination}.download", flushed to disk and then
// renamed over the destination; a mismatch removes it.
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
