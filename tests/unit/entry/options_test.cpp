/*
 * Checks how the launcher turns its arguments, its environment and stop requests into state. The
 * argument tests pass a list of strings through parse and look at both results: the options that
 * were filled in and the outcome, whose exit code is empty when the launch may go on.
 * read_launch_options joins the environment's links with those from the arguments. Quiet mode, the
 * stop flag and the variables belong to the whole process, so the tests that change them run in a
 * child, whose lambda returns 0 on success and a different number for each failed check.
 */
#include "core/options.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <string>
#include <vector>

#include "core/quiet_mode.hpp"
#include "platform/process.hpp"
#include "unit/entry/child.hpp"

namespace orbel {
namespace {

// Keeps the two results of one parse together, since the parser fills the options by reference and
// returns the outcome.
struct Parsed {
  LaunchOptions options;
  ArgumentOutcome outcome;
};

// Starts from fresh options on each call, so a field that no argument touched shows its default
// and nothing carries over between rows.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  p.outcome = parse_launch_arguments(args, p.options);
  return p;
}

TEST(PeloraLink, AcceptsOnlyWellFormedLinksOfBoundedLength) {
  struct Case {
    std::string text;
    bool link;
  };
  const Case cases[] = {
      {"pelora://x", true},
      {"PELORA://x/y", true},
      {"Pelora://open thing", true},  // spaces are allowed
      {"pelora://", false},           // 9 bytes
      {"pelora:x", false},
      {"pelorax://abc", false},
      {"pelora://a\tb", false},
      {"pelora://a\nb", false},
      {std::string("pelora://ab\x7f"), false},
      {"pelora://" + std::string(8192 - 9, 'a'), true},
      {"pelora://" + std::string(8193 - 9, 'a'), false},
      {"", false},
  };
  // Cutting the text to 40 bytes keeps a failure on the 8 KB rows readable.
  for (const auto& c : cases) EXPECT_EQ(is_pelora_link(c.text), c.link) << c.text.substr(0, 40);
}

TEST(LauncherConfig, CarriesThisReleaseAndNoPublishingKeys) {
  const LauncherConfig& config = launcher_config();
  EXPECT_EQ(config.version, 321u);
  EXPECT_EQ(config.published, 0);
  EXPECT_TRUE(config.pinned_release_key.empty());
  EXPECT_TRUE(config.expected_publisher.empty());
  EXPECT_TRUE(config.default_backend_url.starts_with("http://127.0.0.1:1"));
  // The first and last ":1" being the same one means the port's is the only one in the URL.
  EXPECT_EQ(config.default_backend_url.find(":1"), config.default_backend_url.rfind(":1"));
  EXPECT_TRUE(config.release_base_url.starts_with("https://"));
  // Equal addresses show that each call hands out the same object, not a new copy.
  EXPECT_EQ(&config, &launcher_config());
}

TEST(ParseArguments, FlagsAndValuesWithLaterValuesWinning) {
  // The empty argument after --start is skipped without a log message. The second --bun replaces
  // the first, so b2 is what remains.
  Parsed p = parse({"--start", "", "--show", "--recovery", "--self-test", "--bun", "b1", "--bun", "b2",
                    "--source", "src", "--source-ref", "main", "--backend", "", "--engine", "tesk",
                    "--engine-bin", "/e", "--capture-dir", "/c"});
  EXPECT_FALSE(p.outcome.exit_code);
  EXPECT_TRUE(p.outcome.log_messages.empty());
  const LaunchOptions& o = p.options;
  EXPECT_TRUE(o.start && o.show && o.recovery && o.self_test);
  EXPECT_EQ(o.bun, "b2");
  EXPECT_EQ(o.source, "src");
  EXPECT_EQ(o.source_ref, "main");
  EXPECT_EQ(o.backend, "");  // an empty value is a value
  EXPECT_EQ(o.engine, "tesk");
  EXPECT_EQ(o.engine_bin, "/e");
  EXPECT_EQ(o.capture_dir, "/c");
  EXPECT_TRUE(o.links.empty());
  // No argument here sets the two times, so these are the defaults.
  EXPECT_EQ(o.ready_timeout, 90);
  EXPECT_EQ(o.stable_seconds, 60);
}

TEST(ParseArguments, NumericValues) {
  struct Case {
    std::vector<std::string> args;
    double hold;
    std::uint32_t after;
  };
  // A number that can't be used doesn't end the launch: the field is 0, the same as when the
  // option was never given. 1e999 is too large for a double and is treated like inf, and -7
  // doesn't wrap round to a large process id.
  const Case cases[] = {
      {{"--hold", "2.5"}, 2.5, 0},
      {{"--hold", "abc"}, 0, 0},
      {{"--hold", "inf"}, 0, 0},
      {{"--hold", "nan"}, 0, 0},
      {{"--hold", "1e999"}, 0, 0},
      {{"--after", "1234"}, 0, 1234},
      {{"--after", "+7"}, 0, 7},
      {{"--after", "abc"}, 0, 0},
      {{"--after", "-7"}, 0, 0},
      {{"--after", "4294967296"}, 0, 0},
      {{"--after", "4294967295"}, 0, 4294967295u},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_FALSE(p.outcome.exit_code) << c.args[1];
    EXPECT_EQ(p.options.hold_seconds, c.hold) << c.args[1];
    EXPECT_EQ(p.options.after_pid, c.after) << c.args[1];
  }
}

TEST(ParseArguments, TrialHandOver) {
  struct Case {
    std::string value;
    std::optional<TrialHandOver> trial;
  };
  // The first field uses all 64 bits: 18446744073709551615 is the largest value and one more is
  // refused. The third is cut to 32 bits instead, so 4294967303, which is 4294967296 + 7, gives 7.
  // A zero in the first or third field refuses the whole value, while a fourth field leaves the
  // three numbers as they are.
  const Case cases[] = {
      {"5:6:7", TrialHandOver{5, 6, 7}},
      {"5:6:7:1", TrialHandOver{5, 6, 7}},
      {"+5:6:7:pelora://x", TrialHandOver{5, 6, 7}},
      {"5:6:4294967303", TrialHandOver{5, 6, 7}},  // low 32 bits of the third
      {"18446744073709551615:1:1", TrialHandOver{18446744073709551615ull, 1, 1}},
      {"0:6:7", std::nullopt},
      {"5:6", std::nullopt},
      {"5:6:0", std::nullopt},
      {"5::7", std::nullopt},
      {"5:x:7", std::nullopt},
      {"18446744073709551616:1:1", std::nullopt},
  };
  for (const auto& c : cases) {
    Parsed p = parse({"--trial", c.value});
    EXPECT_FALSE(p.outcome.exit_code);
    // This has to be an ASSERT, because the lines below dereference the parsed trial whenever the
    // row expects one.
    ASSERT_EQ(p.options.trial.has_value(), c.trial.has_value()) << c.value;
    if (c.trial) {
      EXPECT_EQ(p.options.trial->lock_handle, c.trial->lock_handle) << c.value;
      EXPECT_EQ(p.options.trial->pipe_handle, c.trial->pipe_handle) << c.value;
      EXPECT_EQ(p.options.trial->previous_pid, c.trial->previous_pid) << c.value;
      EXPECT_TRUE(p.outcome.log_messages.empty());
    } else {
      // A malformed hand-over isn't fatal: the launch goes on without a trial, and one message
      // quotes the value.
      EXPECT_EQ(p.outcome.log_messages, std::vector<std::string>{"launcher: ignoring --trial " + c.value});
    }
  }
}

TEST(ParseArguments, HoldWindowTakesFourNumbersOrADescription) {
  // The "x" in a number's place counts as 0 and still uses up its position. That --show is seen
  // afterwards proves that exactly five values were taken.
  Parsed shot = parse({"--hold-window", "shot.png", "10", "20", "x", "40", "--show"});
  ASSERT_TRUE(shot.options.hold_window);
  EXPECT_EQ(*shot.options.hold_window, (HoldWindow{"shot.png", 10, 20, 0, 40}));
  EXPECT_TRUE(shot.options.show);
  EXPECT_FALSE(shot.options.hold_description);

  // A leading minus is read as part of a number, not as the start of an option. 2147483648 is one
  // past the largest 32-bit signed value and becomes 0, while -2147483648 still fits.
  Parsed signs = parse({"--hold-window", "s", "+1", "-2", "2147483648", "-2147483648"});
  ASSERT_TRUE(signs.options.hold_window);
  // The lowest value is written as a subtraction because 2147483648 doesn't fit an int, so
  // negating that literal would not give an int.
  EXPECT_EQ(*signs.options.hold_window, (HoldWindow{"s", 1, -2, 0, -2147483647 - 1}));

  // With a single value before the next option, or before the end of the list, the value is a
  // description and hold_window stays empty.
  Parsed desc = parse({"--hold-window", "desc.json", "--show"});
  EXPECT_EQ(desc.options.hold_description, "desc.json");
  EXPECT_FALSE(desc.options.hold_window);
  EXPECT_TRUE(desc.options.show);

  Parsed last = parse({"--hold-window", "desc.json"});
  EXPECT_FALSE(last.outcome.exit_code);
  EXPECT_EQ(last.options.hold_description, "desc.json");
}

TEST(ParseArguments, MissingValuesEndWithUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bun"}, {"--hold"}, {"--after"}, {"--trial"}, {"--source"}, {"--engine"},
      {"--backend"}, {"--source-ref"}, {"--engine-bin"}, {"--capture-dir"},
      {"--recovery-choice"}, {"--hold-window"}, {"--hold-window", "s", "1", "2", "3"},
      {"--show", "--bun"},
  };
  for (const auto& args : cases) {
    Parsed p = parse(args);
    // The message names the option that lacks its value. That is the last argument in all rows but
    // the one with five, where --hold-window comes first and its fourth number is missing. A new
    // row of five arguments would have to follow the same pattern.
    const std::string& option = args.size() == 5 ? args[0] : args.back();
    ASSERT_EQ(p.outcome.exit_code, 64) << option;
    EXPECT_EQ(p.outcome.standard_error, option + " needs a value\n" + usage_text());
    EXPECT_TRUE(p.outcome.standard_output.empty());
  }
}

TEST(ParseArguments, RecoveryChoices) {
  struct Case {
    std::string value;
    std::optional<RecoveryChoice> choice;  // none: refused
  };
  // The words must match exactly, so "Quit" is refused. An empty value is refused as well, unlike
  // the empty --backend above.
  const Case cases[] = {
      {"return", RecoveryChoice::kReturn}, {"retry", RecoveryChoice::kRetry},
      {"repair", RecoveryChoice::kRepair}, {"quit", RecoveryChoice::kQuit},
      {"", std::nullopt},                  {"Quit", std::nullopt},
      {"none", std::nullopt},
  };
  for (const auto& c : cases) {
    // The trailing --show reveals whether the parser went on after the choice.
    Parsed p = parse({"--recovery-choice", c.value, "--show"});
    if (c.choice) {
      EXPECT_FALSE(p.outcome.exit_code) << c.value;
      EXPECT_EQ(p.options.recovery_choice, *c.choice) << c.value;
      EXPECT_TRUE(p.options.show);
    } else {
      EXPECT_EQ(p.outcome.exit_code, 64) << c.value;
      // A refused choice shares exit code 64 with a missing value, but its message comes without
      // the usage text.
      EXPECT_EQ(p.outcome.standard_error, "unknown recovery choice\n");
      EXPECT_FALSE(p.options.show) << "parsing stops at the refused choice";
    }
  }
}

TEST(ParseArguments, HelpPrintsUsageAndStops) {
  for (std::string arg : {"-h", "/?", "--help"}) {
    // The final --bun has no value and would give exit code 64 if it were reached, so a code of 0
    // shows that parsing ended at the help option.
    Parsed p = parse({"--show", arg, "--bun"});
    EXPECT_EQ(p.outcome.exit_code, 0) << arg;
    EXPECT_EQ(p.outcome.standard_output, usage_text());
    EXPECT_TRUE(p.outcome.standard_error.empty());
  }
}

TEST(ParseArguments, LinksAndOtherArguments) {
  // Three arguments start with pelora: in some case but fail the link check, and their message
  // leaves the text out. Options are matched by exact case, so --Show is unknown and is logged by
  // name, as is the bare word pelora. The -psn_ argument is dropped without a message, which is
  // why five messages are expected.
  Parsed p = parse({"PELORA://x/y", "pelora:x", "pelora://", "-psn_0_1234", "--Show", "Pelora:ab",
                    "pelora", "pelora://a/b"});
  EXPECT_EQ(p.options.links, (std::vector<std::string>{"PELORA://x/y", "pelora://a/b"}));
  EXPECT_FALSE(p.options.show);
  EXPECT_EQ(p.outcome.log_messages, (std::vector<std::string>{
                                        "launcher: ignoring a pelora: argument that isn't a link",
                                        "launcher: ignoring a pelora: argument that isn't a link",
                                        "launcher: ignoring argument --Show",
                                        "launcher: ignoring a pelora: argument that isn't a link",
                                        "launcher: ignoring argument pelora",
                                    }));
}

TEST(ReadLaunchOptions, KeepsTheFirstSixteenLinks) {
  std::vector<std::string> args;
  // Links from the environment would come before these and take up places, so the test relies on
  // no PELORA_LAUNCHER_OPEN_URL variable being set in its own process.
  for (int i = 0; i < 17; ++i) args.push_back("pelora://link/" + std::to_string(i));
  LaunchOptions options;
  ArgumentOutcome outcome = read_launch_options(args, options);
  EXPECT_FALSE(outcome.exit_code);
  ASSERT_EQ(options.links.size(), 16u);
  EXPECT_EQ(options.links.front(), "pelora://link/0");
  EXPECT_EQ(options.links.back(), "pelora://link/15");
}

TEST(UsageText, SynopsisLinesAlignUnderTheFirstBracket) {
  const std::string& text = usage_text();
  ASSERT_TRUE(text.starts_with("usage: pelora-launcher [--start [--show]] [--recovery] [--version] "
                               "[--self-test] [--source <path|git url>]\n"));
  // "usage: " is 7 characters, "pelora-launcher" 15 and the space after it 1, which puts the first
  // bracket at column 23. Renaming the program means changing the indent too.
  const std::string indent(23, ' ');
  const std::string expected_lines[] = {
      indent + "[--source-ref <ref>] [--backend <url>] [--bun <path>] [--hold <seconds>]",
      indent + "[--recovery-choice return|repair|retry|quit] [--capture-dir <dir>]",
      indent + "[--engine electron|tesk] [--engine-bin <path>] [--after <pid>] "
               "[--trial <lock>:<pipe>:<pid>[:<links>]]",
      indent + "[--hold-window <screenshot> <x> <y> <w> <h>] [pelora://<link>]",
  };
  // Walks the text one line at a time. After the loop pos is just past the last synopsis line,
  // where the blank line has to begin.
  std::size_t pos = text.find('\n') + 1;
  for (const auto& line : expected_lines) {
    std::size_t end = text.find('\n', pos);
    EXPECT_EQ(text.substr(pos, end - pos), line);
    pos = end + 1;
  }
  EXPECT_EQ(text.find('['), 23u);
  EXPECT_EQ(text.substr(pos, 1), "\n") << "a blank line follows the synopsis";
  for (const char* name : {"PELORA_LAUNCHER_BACKEND_URL", "PELORA_LAUNCHER_STABLE_SECONDS",
                           "PELORA_LAUNCHER_STABLE_SECS", "PELORA_LAUNCHER_READY_TIMEOUT_SECONDS",
                           "PELORA_LAUNCHER_ENGINE_BIN", "Environment: "}) {
    EXPECT_NE(text.find(name), std::string::npos) << name;
  }
  EXPECT_TRUE(text.ends_with("\n"));
}

// The launcher's own variables, read in a child so the test process keeps its
// environment. Each check failing gives its own exit code.
TEST(LauncherEnvironment, ReadsAndTakesOutTheLauncherVariables) {
  int code = testing::run_in_child([] {
    platform::set_env("PELORA_LAUNCHER_QUIET", " behind ");
    platform::set_env("PELORA_LAUNCHER_BACKEND_URL", " http://b ");
    platform::set_env("PELORA_LAUNCHER_ENGINE", "tesk");
    // An empty variable counts as not set, whereas an empty value on the command line is kept.
    platform::set_env("PELORA_LAUNCHER_ENGINE_BIN", "");
    platform::set_env("PELORA_LAUNCHER_READY_TIMEOUT_SECONDS", "inf");
    // Zero isn't accepted here, so the value comes from STABLE_SECS, with its blanks trimmed: "
    // 2.5 " gives 2.5. The "inf" above is passed over too, and the ready timeout stays at 90.
    platform::set_env("PELORA_LAUNCHER_STABLE_SECONDS", "0");
    platform::set_env("PELORA_LAUNCHER_STABLE_SECS", " 2.5 ");
    platform::set_env("PELORA_LAUNCHER_OPEN_URL_0", "pelora://env/0");
    // Dropped as a link, yet still removed from the environment, as check 9 shows.
    platform::set_env("PELORA_LAUNCHER_OPEN_URL_3", "not a link");
    platform::set_env("PELORA_LAUNCHER_OPEN_URL_15", "pelora://env/15");
    platform::set_env("PELORA_LAUNCHER_OPEN_URL_16", "pelora://env/16");
    // The byte 0xff can't occur in UTF-8.
    platform::set_env("PELORA_LAUNCHER_OPEN_URL_1", "pelora://bad\xff");
    LaunchOptions o;
    ArgumentOutcome outcome = read_launch_options(std::vector<std::string>{"pelora://arg/1"}, o);
    if (outcome.exit_code) return 1;
    if (quiet_mode() != std::optional<std::string>("behind")) return 2;
    if (platform::get_env("PELORA_LAUNCHER_QUIET")) return 3;
    if (o.backend != " http://b ") return 4;  // taken as read
    if (o.engine != "tesk" || o.engine_bin) return 5;
    // Unlike the quiet and link variables, these two stay in the environment after they are read.
    if (!platform::get_env("PELORA_LAUNCHER_BACKEND_URL") || !platform::get_env("PELORA_LAUNCHER_ENGINE")) return 6;
    if (o.ready_timeout != 90 || o.stable_seconds != 2.5) return 7;
    // Links from the environment come first, in the order of their numbers, then those from the
    // arguments.
    if (o.links != std::vector<std::string>{"pelora://env/0", "pelora://env/15", "pelora://arg/1"}) return 8;
    if (platform::get_env("PELORA_LAUNCHER_OPEN_URL_0") || platform::get_env("PELORA_LAUNCHER_OPEN_URL_3") ||
        platform::get_env("PELORA_LAUNCHER_OPEN_URL_15")) {
      return 9;
    }
    // Not valid text: left in place; past the sixteen names: never read.
    if (!platform::get_env("PELORA_LAUNCHER_OPEN_URL_1") || !platform::get_env("PELORA_LAUNCHER_OPEN_URL_16")) {
      return 10;
    }
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(LauncherEnvironment, QuietModeTakesOnlyTheThreeWords) {
  // Blanks around the word are trimmed, but its case must match.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"hidden", "hidden"}, {" minimized\t", "minimized"}, {"Hidden", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [value, mode] : cases) {
    int code = testing::run_in_child([&] {
      platform::set_env("PELORA_LAUNCHER_QUIET", value);
      LaunchOptions o;
      read_launcher_environment(o);
      // The variable is removed even when its value names no mode.
      if (platform::get_env("PELORA_LAUNCHER_QUIET")) return 1;
      return quiet_mode() == mode ? 0 : 2;
    });
    EXPECT_EQ(code, 0) << value;
  }
}

TEST(StopFlag, ConsoleEventsThatAskToStop) {
  struct Case {
    std::uint32_t event;
    bool handled;
  };
  const Case cases[] = {{0, true}, {1, true}, {2, true}, {6, true}, {5, false}, {3, false}, {4, false}};
  for (const auto& c : cases) {
    int code = testing::run_in_child([&] {
      bool handled = console_ctrl_handler(c.event);
      // One expected value serves both checks: a handled event returns true and sets the stop
      // flag, any other row returns false and leaves it clear.
      if (handled != c.handled) return 1;
      return stop_requested() == c.handled ? 0 : 2;
    });
    EXPECT_EQ(code, 0) << c.event;
  }
}

TEST(StopFlag, RequestStopReportsThePreviousValue) {
  int code = testing::run_in_child([] {
    if (stop_requested()) return 1;
    // request_stop returns the flag's earlier value, so the first call gives false and a repeat
    // gives true.
    if (request_stop()) return 2;
    if (!request_stop()) return 3;
    return stop_requested() ? 0 : 4;
  });
  EXPECT_EQ(code, 0);
}

TEST(StopFlag, TerminalSignalsSetTheFlagAndKeepTheProcess) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    int code = testing::run_in_child([sig] {
      install_console_handler();
      // Without a handler, each of these signals would end the process by default. raise returns
      // only after the handler has run, so the flag can be read at once.
      raise(sig);
      return stop_requested() ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << sig;
  }
}

}  // namespace
}  // namespace orbel
