#pragma once
// The launcher's built-in settings, its start request (the command line and
// the launcher's own variables), the link test and the stop-requested flag.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbel {

struct LauncherConfig {
  std::string default_backend_url;
  std::string release_base_url;
  std::string unused_text_1;
  std::string pinned_release_key;
  std::string unused_text_2;
  std::string expected_publisher;
  std::string unused_text_3;
  std::uint32_t version = 0;
  std::uint8_t published = 0;
};

// Built on first use, read-only afterwards.
const LauncherConfig& launcher_config();

// The word that names this kind of supervisor to the engine and in the start
// banner.
inline constexpr std::string_view kSupervisorKind = "native";

inline constexpr std::size_t kMaxLaunchLinks = 16;
inline constexpr double kDefaultReadyTimeoutSeconds = 90;
inline constexpr double kDefaultStableSeconds = 60;

// 10 to 8192 bytes, "pelora://" in any letter case, no control byte.
bool is_pelora_link(std::string_view text);

struct TrialHandOver {
  std::uint64_t lock_handle = 0;
  std::uint64_t pipe_handle = 0;
  std::uint32_t previous_pid = 0;
};

struct HoldWindow {
  std::string screenshot;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const HoldWindow&) const = default;
};

enum class RecoveryChoice : std::uint8_t { kNone = 0, kReturn = 1, kRetry = 2, kRepair = 3, kQuit = 4 };

struct LaunchOptions {
  std::vector<std::string> links;
  std::optional<std::string> source;
  std::optional<std::string> source_ref;
  std::optional<std::string> backend;
  std::optional<std::string> bun;
  std::optional<std::string> engine;
  std::optional<std::string> engine_bin;
  std::optional<std::string> capture_dir;
  std::optional<HoldWindow> hold_window;
  std::optional<std::string> hold_description;
  std::optional<TrialHandOver> trial;
  double hold_seconds = 0;
  double ready_timeout = kDefaultReadyTimeoutSeconds;
  double stable_seconds = kDefaultStableSeconds;
  std::uint32_t after_pid = 0;
  bool self_test = false;
  bool start = false;
  bool show = false;
  bool recovery = false;
  RecoveryChoice recovery_choice = RecoveryChoice::kNone;
};

// The synopsis and what the launcher is for, ending with a newline.
const std::string& usage_text();

// What reading the command line decided beyond the options themselves.
struct ArgumentOutcome {
  std::optional<int> exit_code;         // set: write the texts below and end
  std::string standard_output;
  std::string standard_error;
  std::vector<std::string> log_messages;  // to log, in order, before anything else
};

// Reads the arguments after the program name into `options` (later values of
// an option replace earlier ones; links are appended).
ArgumentOutcome parse_launch_arguments(std::span<const std::string> args, LaunchOptions& options);

// The launcher's own variables: the quiet mode and the links are taken out of
// the environment, the backend and engine choices and the two durations stay.
void read_launcher_environment(LaunchOptions& options);

// The environment, then the arguments, then at most kMaxLaunchLinks links.
ArgumentOutcome read_launch_options(std::span<const std::string> args, LaunchOptions& options);

// The stop-requested flag: set once by a console event, the window or a
// caller, never cleared.
bool request_stop();  // returns the previous value
bool stop_requested();
// Tests only: the flag is process-wide, and each test starts without it.
void clear_stop_request_for_tests();

// Sets the flag for Ctrl+C, Ctrl+Break, closing the console and shutdown.
bool console_ctrl_handler(std::uint32_t event) noexcept;
void install_console_handler();

}  // namespace orbel
