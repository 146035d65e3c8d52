/*
 * Builds the start request in layers: environment variables are read first, then the command line
 * writes over them, and finally the list of links is cut to its limit. Nothing here prints or
 * exits; texts, log messages and an exit code travel back in an ArgumentOutcome for the caller to
 * act on. Reading the environment also changes it, since some variables are removed once read, so
 * a second read gives a different result. The stop functions at the end share one process-wide
 * flag kept by the platform layer.
 */
#include "core/options.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "core/quiet_mode.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"

namespace orbel {
namespace {

constexpr std::string_view kLinkScheme = "pelora://";
constexpr std::size_t kMinLinkBytes = 10;
constexpr std::size_t kMaxLinkBytes = 8192;
constexpr int kExitUsage = 64;
constexpr int kOpenUrlVariables = 16;

std::optional<TrialHandOver> parse_trial(std::string_view value) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    std::size_t colon = value.find(':', start);
    // At the last field the count is npos, which takes the rest of the text. Empty fields are
    // kept, so "1::3" has three fields and fails at the second.
    fields.push_back(value.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Fields after the third are accepted and ignored: "12:34:5678:x" gives lock handle 12, pipe
  // handle 34 and previous pid 5678.
  if (fields.size() < 3) return std::nullopt;
  std::array<std::uint64_t, 3> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    auto n = parse_u64(fields[i]);
    if (!n || *n == 0) return std::nullopt;
    numbers[i] = *n;
  }
  return TrialHandOver{numbers[0], numbers[1], static_cast<std::uint32_t>(numbers[2] & 0xFFFFFFFFu)};
}

std::optional<RecoveryChoice> parse_recovery_choice(std::string_view value) {
  if (value == "return") return RecoveryChoice::kReturn;
  if (value == "retry") return RecoveryChoice::kRetry;
  if (value == "repair") return RecoveryChoice::kRepair;
  if (value == "quit") return RecoveryChoice::kQuit;
  return std::nullopt;
}

// Takes the outcome over and returns it, so log messages gathered from earlier arguments survive
// the usage error.
ArgumentOutcome needs_value(std::string_view option, ArgumentOutcome outcome) {
  outcome.exit_code = kExitUsage;
  outcome.standard_error = std::string(option) + " needs a value\n" + usage_text();
  return outcome;
}

// Walks the arguments; an option's values are the arguments after it.
struct ArgumentCursor {
  std::span<const std::string> args;
  std::size_t index = 0;

  // The next argument, consumed, or null when there is none.
  const std::string* take_value() {
    if (index + 1 >= args.size()) return nullptr;
    // Leaves the index on the value, and the loop's own increment then steps past it. The value
    // isn't examined, so "--bun --show" stores "--show" as the bun path and doesn't set the
    // switch.
    return &args[++index];
  }
  bool next_is_number() const { return index + 1 < args.size() && parse_i32(args[index + 1]).has_value(); }
};

bool is_help_option(std::string_view arg) { return arg == "-h" || arg == "/?" || arg == "--help"; }

// The options that take no value; true when `arg` was one of them.
bool set_switch(std::string_view arg, LaunchOptions& options) {
  if (arg == "--show") options.show = true;
  else if (arg == "--start") options.start = true;
  else if (arg == "--recovery") options.recovery = true;
  else if (arg == "--self-test") options.self_test = true;
  else return false;
  return true;
}

// "--hold-window" takes a screenshot and four numbers, or one description
// when no number follows it. False when a value is missing.
bool read_hold_window(ArgumentCursor& cursor, LaunchOptions& options) {
  const std::string* shot = cursor.take_value();
  if (shot == nullptr) return false;
  // Looks ahead without consuming, so after a lone description the next argument is still read as
  // an option or link of its own.
  if (!cursor.next_is_number()) {
    options.hold_description = *shot;
    return true;
  }
  std::array<std::int32_t, 4> numbers{};
  // Once a first number is seen all four must be present: "a.png 0 0 800 600" fills the window,
  // while "a.png 0 0" runs out and returns false. Text that doesn't parse as a number counts as 0.
  for (auto& n : numbers) {
    const std::string* v = cursor.take_value();
    if (v == nullptr) return false;
    n = parse_i32(*v).value_or(0);
  }
  options.hold_window = HoldWindow{*shot, numbers[0], numbers[1], numbers[2], numbers[3]};
  return true;
}

// Must stay in step with apply_value: a name listed only here would have its value swallowed
// without effect, and a branch added only there would never be reached.
bool takes_value(std::string_view arg) {
  static constexpr std::array<std::string_view, 11> kValueOptions = {
      "--bun", "--hold", "--after", "--trial", "--source", "--engine", "--backend",
      "--source-ref", "--engine-bin", "--capture-dir", "--recovery-choice"};
  return std::ranges::find(kValueOptions, arg) != kValueOptions.end();
}

// Stores the value of an option that takes one. False when the value ends
// the reading (an unknown recovery choice), with `outcome` saying so.
bool apply_value(std::string_view arg, const std::string& value, LaunchOptions& options,
                 ArgumentOutcome& outcome) {
  if (arg == "--bun") options.bun = value;
  else if (arg == "--source") options.source = value;
  else if (arg == "--engine") options.engine = value;
  else if (arg == "--backend") options.backend = value;
  else if (arg == "--source-ref") options.source_ref = value;
  else if (arg == "--engine-bin") options.engine_bin = value;
  else if (arg == "--capture-dir") options.capture_dir = value;
  else if (arg == "--hold") options.hold_seconds = parse_finite_decimal(value).value_or(0);
  else if (arg == "--after") options.after_pid = parse_u32(value).value_or(0);
  else if (arg == "--trial") {
    // A malformed hand-over is logged and the start goes on without it, unlike an unknown recovery
    // choice, which ends the reading with the usage exit code.
    if (auto trial = parse_trial(value)) {
      options.trial = *trial;
    } else {
      outcome.log_messages.push_back("launcher: ignoring --trial " + value);
    }
  } else if (arg == "--recovery-choice") {
    auto choice = parse_recovery_choice(value);
    if (!choice) {
      outcome.exit_code = kExitUsage;
      outcome.standard_error = "unknown recovery choice\n";
      return false;
    }
    options.recovery_choice = *choice;
  }
  return true;
}

// An argument that is no option: a link is kept, anything else is logged.
void take_plain_argument(const std::string& arg, LaunchOptions& options, ArgumentOutcome& outcome) {
  // The full link test comes first, so the next branch sees only what failed it, such as
  // "pelora:abc". Misspelled options also end up in this function and are logged, not refused.
  if (is_pelora_link(arg)) {
    options.links.push_back(arg);
  } else if (arg.size() > 6 && starts_with_ascii_nocase(arg, "pelora:")) {
    outcome.log_messages.push_back("launcher: ignoring a pelora: argument that isn't a link");
  } else if (arg.starts_with("-psn_")) {
    // A process serial number that some shells add; nothing to do with us.
  } else {
    outcome.log_messages.push_back("launcher: ignoring argument " + arg);
  }
}

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const std::string& name) {
  // A variable with invalid UTF-8 is treated like one that isn't set, so callers need only one
  // test.
  auto value = platform::get_env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

const LauncherConfig& launcher_config() {
  // Initialised once even if several threads ask first together. Members not assigned here keep
  // the defaults from the struct.
  static const LauncherConfig config = [] {
    LauncherConfig c;
    c.default_backend_url = "http://127.0.0.1:1";
    c.release_base_url = "https://releases.orbel.invalid/launcher";
    c.version = 321;
    c.published = 0;
    return c;
  }();
  return config;
}

bool is_pelora_link(std::string_view text) {
  if (text.size() < kMinLinkBytes || text.size() > kMaxLinkBytes) return false;
  if (!starts_with_ascii_nocase(text, kLinkScheme)) return false;
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and fail
  // the control test, refusing links with UTF-8 text.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Shared by --help, which sends it to standard output, and by a missing value, which puts it after
// the error line. The option names are written by hand, so a new option has to be added here as
// well as to the parsing.
const std::string& usage_text() {
  static const std::string text =
      "usage: pelora-launcher [--start [--show]] [--recovery] [--version] [--self-test] "
      "[--source <path|git url>]\n"
      "                       [--source-ref <ref>] [--backend <url>] [--bun <path>] [--hold <seconds>]\n"
      "                       [--recovery-choice return|repair|retry|quit] [--capture-dir <dir>]\n"
      "                       [--engine electron|tesk] [--engine-bin <path>] [--after <pid>] "
      "[--trial <lock>:<pipe>:<pid>[:<links>]]\n"
      "                       [--hold-window <screenshot> <x> <y> <w> <h>] [pelora://<link>]\n"
      "\n"
      "Opening the launcher starts the application. Its window shows only while an install or\n"
      "update step runs or when the application can't start. A pelora:// link goes to the\n"
      "application: it starts with the link, or the one already running comes forward and\n"
      "takes it.\n"
      "\n"
      "Environment: PELORA_LAUNCHER_BACKEND_URL (backend address), PELORA_LAUNCHER_STABLE_SECONDS\n"
      "(or PELORA_LAUNCHER_STABLE_SECS), PELORA_LAUNCHER_READY_TIMEOUT_SECONDS and\n"
      "PELORA_LAUNCHER_ENGINE_BIN (a local engine executable).\n";
  return text;
}

ArgumentOutcome parse_launch_arguments(std::span<const std::string> args, LaunchOptions& options) {
  ArgumentOutcome outcome;
  ArgumentCursor cursor{args};
  for (; cursor.index < args.size(); ++cursor.index) {
    const std::string& arg = args[cursor.index];
    if (arg.empty()) continue;
    // Stops at once with exit code 0, but options read before it have already been stored.
    // --version has no case here: launcher_main answers it when it is the sole argument, and
    // otherwise it is logged as ignored.
    if (is_help_option(arg)) {
      outcome.exit_code = 0;
      outcome.standard_output = usage_text();
      return outcome;
    }
    if (set_switch(arg, options)) continue;
    if (arg == "--hold-window") {
      if (!read_hold_window(cursor, options)) return needs_value(arg, std::move(outcome));
      continue;
    }
    if (takes_value(arg)) {
      const std::string* value = cursor.take_value();
      if (value == nullptr) return needs_value(arg, std::move(outcome));
      if (!apply_value(arg, *value, options, outcome)) return outcome;
      continue;
    }
    take_plain_argument(arg, options, outcome);
  }
  return outcome;
}

void read_launcher_environment(LaunchOptions& options) {
  if (auto quiet = env_text("PELORA_LAUNCHER_QUIET")) {
    // Removed before the word is checked, so an unknown word is taken out of the environment too
    // but sets no mode.
    platform::unset_env("PELORA_LAUNCHER_QUIET");
    std::string_view word = trim_whitespace(*quiet);
    if (word == "minimized" || word == "behind" || word == "hidden") {
      set_quiet_mode(std::string(word));
    }
  }

  // A value of nothing but whitespace counts as unset and leaves the option as it was.
  if (auto backend = env_text("PELORA_LAUNCHER_BACKEND_URL"); backend && !trim_whitespace(*backend).empty()) {
    options.backend = *backend;
  }
  if (auto engine = env_text("PELORA_LAUNCHER_ENGINE"); engine && !engine->empty()) {
    options.engine = *engine;
  }
  if (auto engine_bin = env_text("PELORA_LAUNCHER_ENGINE_BIN"); engine_bin && !engine_bin->empty()) {
    options.engine_bin = *engine_bin;
  }

  // Both durations are assigned on every call, replacing whatever the caller had put in the
  // options.
  options.ready_timeout = env_seconds({"PELORA_LAUNCHER_READY_TIMEOUT_SECONDS"}, kDefaultReadyTimeoutSeconds);
  options.stable_seconds = env_seconds(
      {"PELORA_LAUNCHER_STABLE_SECONDS", "PELORA_LAUNCHER_STABLE_SECS"}, kDefaultStableSeconds);

  for (int k = 0; k < kOpenUrlVariables; ++k) {
    std::string name = "PELORA_LAUNCHER_OPEN_URL_" + std::to_string(k);
    auto link = env_text(name);
    // Gaps are allowed: with only _0 and _2 set, both are read. The names run from _0 to _15.
    if (!link) continue;
    platform::unset_env(name);
    // Checked after the removal, so text that isn't a link leaves the environment as well and is
    // dropped without a log message.
    if (is_pelora_link(*link)) options.links.push_back(*link);
  }
}

ArgumentOutcome read_launch_options(std::span<const std::string> args, LaunchOptions& options) {
  // Has to run before the arguments, so that --backend, --engine and --engine-bin win over their
  // variables.
  read_launcher_environment(options);
  ArgumentOutcome outcome = parse_launch_arguments(args, options);
  // Keeps the first 16. Links from the environment were appended first, so with 10 of those and 8
  // on the command line, the last two arguments are dropped.
  if (options.links.size() > kMaxLaunchLinks) options.links.resize(kMaxLaunchLinks);
  return outcome;
}

// The flag is the platform's stop notice, so a child being waited for ends
// as soon as the stop is asked for, whichever thread the signal reached.
bool request_stop() { return platform::raise_stop_notice(); }

bool stop_requested() { return platform::stop_notice_raised(); }

void clear_stop_request_for_tests() { platform::clear_stop_notice_for_tests(); }

// Does no more than raise the flag; ending the work is left to code that checks stop_requested().
// True reports the event as handled, false leaves it to others. Repeated events change nothing
// further.
bool console_ctrl_handler(std::uint32_t event) noexcept {
  switch (event) {
    case platform::kCtrlCEvent:
    case platform::kCtrlBreakEvent:
    case platform::kCtrlCloseEvent:
    case platform::kCtrlShutdownEvent:
      (void)platform::raise_stop_notice();
      return true;
    default:
      return false;
  }
}

// launcher_main calls this once it holds the launcher lock, so a start that only forwards its
// links exits without this handler.
void install_console_handler() { platform::install_console_handler(&console_ctrl_handler); }

}  // namespace orbel
