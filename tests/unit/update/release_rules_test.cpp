/*
 * Checks the rules an update check follows, from the text it receives to the thread that repeats
 * it. The first tests are tables for checksum lines, published versions, publisher names and curl
 * errors. Timing and address are read through a lookup function in the settings, so the tests hand
 * in a map and leave the process environment alone. The version probe runs real shell scripts from
 * a temporary folder. The last test uses the process-wide update status and must stop the thread
 * it starts before the next row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "update/release_check.hpp"
#include "update/release_verify.hpp"
#include "update/update_thread.hpp"

namespace orbel {
namespace {

// The same digest in capitals and in small letters: the sums may hold either, and the entry found
// is returned in small letters.
const std::string kDigest = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
const std::string kDigestLower = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(Sha256SumsEntry, Lines) {
  struct Case {
    std::string sums;
    std::optional<std::string> found;
  };
  // The gap before the name may mix spaces and asterisks, as in " * *Pelora", but a tab does not
  // count. The digest needs 64 hex digits and the name must match to the last byte, so
  // "Pelora-setup" is passed over. The second line of that row ends its digest in 0 instead of 8,
  // which proves which line was taken.
  const Case cases[] = {
      {kDigest + "  Pelora\n", kDigestLower},
      {kDigest + " *Pelora", kDigestLower},
      {kDigest + " * *Pelora\r\n", kDigestLower},
      {"junk\n" + kDigest + "  Pelora\n", kDigestLower},
      {kDigest + "\tPelora\n", std::nullopt},
      {kDigest + "  pelora\n", std::nullopt},
      {kDigest + "  Pelora \n", std::nullopt},
      {kDigest + "  Pelora\r", std::nullopt},  // a CR goes only with its LF
      {kDigest.substr(1) + "   Pelora\n", std::nullopt},
      {"g" + kDigest.substr(1) + "  Pelora\n", std::nullopt},
      {kDigest + "  Pelora-setup\n" + kDigestLower.substr(0, 63) + "0  Pelora\n", kDigestLower.substr(0, 63) + "0"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_sha256sums_entry(c.sums, "Pelora"), c.found) << c.sums;
}

TEST(PublishedVersion, OnlyPlainPositiveDecimals) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> version;
  };
  // The range is 1 to 2147483647, the largest signed 32-bit value. White space around the number
  // is dropped, but a sign or a leading zero makes it invalid.
  const Case cases[] = {
      {"8", 8},          {"  322 \r\n", 322}, {"2147483647", 2147483647u}, {"2147483648", std::nullopt},
      {"0", std::nullopt}, {"08", std::nullopt}, {"+8", std::nullopt},      {"-8", std::nullopt},
      {"3 22", std::nullopt}, {"", std::nullopt}, {"99999999999999999999999", std::nullopt}, {"8a", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_published_version(c.text), c.version) << c.text;
}

TEST(Publisher, ComparisonForm) {
  struct Case {
    const char* name;
    const char* form;
  };
  const Case cases[] = {
      {"Pelora Labs, Inc.", "pelora labs inc"},
      {"  PELORA\t\tLABS  INC ", "pelora labs inc"},
      {"Pelora\u00a0Labs\u2003Inc", "pelora labs inc"},  // no-break and em spaces are white space
      {"\u0130stanbul \u00c9DITIONS", "i\u0307stanbul \u00e9ditions"},  // full lower-casing, per character
      {"A.B,C", "abc"},
      {"", ""},
      {" . ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_publisher(c.name), c.form) << c.name;
  EXPECT_EQ(normalize_publisher("pelora labs, INC"), normalize_publisher("Pelora Labs Inc."));
}

TEST(CurlReport, OnlyAnHttp404IsNotFound) {
  // Both the exit code 22 and the 404 in curl's message are needed. The other rows have a 404 in a
  // host name or a duration, or the right text with the wrong exit code.
  EXPECT_TRUE(is_http_not_found({"curl: (22) The requested URL returned error: 404", 22}));
  EXPECT_FALSE(is_http_not_found({"curl: (22) The requested URL returned error: 500", 22}));
  EXPECT_FALSE(is_http_not_found({"curl: (6) Could not resolve host: 404.example", 6}));
  EXPECT_FALSE(is_http_not_found({"curl: (28) Operation timed out after 404 milliseconds", 28}));
  EXPECT_FALSE(is_http_not_found({"returned error: 404", -1}));
}

struct Variables {
  std::map<std::string, std::string> values;
  UpdateSettings settings() const {
    UpdateSettings s;
    s.running_version = 7;
    s.release_base_url = "https://releases.example";
    // The lambda holds its own copy of the map, so the settings stay valid after this object is
    // gone.
    s.variable = [v = values](const std::string& name) -> std::optional<std::string> {
      auto it = v.find(name);
      if (it == v.end()) return std::nullopt;
      return it->second;
    };
    return s;
  }
};

TEST(UpdateTiming, IntervalDelayAndRetry) {
  struct Case {
    const char* text;
    double interval;
    double delay;
  };
  // The same text is given for both variables. "2" is raised to 5 for the interval but stays 2 for
  // the delay. Text that is no number, a negative, a non-finite or a huge value gives the
  // defaults, 21600 and 0, and is not clamped.
  const Case cases[] = {
      {nullptr, 21600, 0}, {"2", 5, 2},       {"60", 60, 60},        {"nan", 21600, 0}, {"inf", 21600, 0},
      {"1e300", 21600, 0}, {"-3", 21600, 0},  {"junk", 21600, 0},    {"7200.5", 7200.5, 7200.5},
  };
  for (const Case& c : cases) {
    Variables v;
    if (c.text) {
      v.values["PELORA_LAUNCHER_UPDATE_INTERVAL_SECONDS"] = c.text;
      v.values["PELORA_LAUNCHER_UPDATE_DELAY_SECONDS"] = c.text;
    }
    EXPECT_EQ(update_interval_seconds(v.settings()), c.interval) << (c.text ? c.text : "unset");
    EXPECT_EQ(update_delay_seconds(v.settings()), c.delay) << (c.text ? c.text : "unset");
  }
  // After a failure the wait is the shorter of the interval and 3600 seconds, so 21600 becomes
  // 3600 but 600 stays 600. Other results wait the full interval.
  EXPECT_EQ(next_check_after(21600, UpdateCheckResult::kFailed), 3600);
  EXPECT_EQ(next_check_after(21600, UpdateCheckResult::kStaged), 21600);
  EXPECT_EQ(next_check_after(600, UpdateCheckResult::kFailed), 600);
  EXPECT_EQ(next_check_after(5, UpdateCheckResult::kNothingNew), 5);
}

TEST(UpdateBaseAddress, GivenOrBuiltIn) {
  struct Case {
    std::optional<std::string> value;
    std::string url;
    bool given;
  };
  // Trailing slashes are removed. "///" leaves an empty address that still counts as given, while
  // an empty value or one that is not UTF-8 falls back to the built-in address.
  const Case cases[] = {
      {std::nullopt, "https://releases.example/launcher/stable", false},
      {"", "https://releases.example/launcher/stable", false},
      {"https://host/x///", "https://host/x", true},
      {"///", "", true},
      {"\xff", "https://releases.example/launcher/stable", false},
  };
  for (const Case& c : cases) {
    Variables v;
    if (c.value) v.values["PELORA_LAUNCHER_UPDATE_URL"] = *c.value;
    const UpdateBase base = update_base_address(v.settings());
    EXPECT_EQ(base.url, c.url);
    EXPECT_EQ(base.given, c.given);
  }
}

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the final name into its argument, so the pattern must be a string that can be
    // changed.
    std::string pattern = (std::filesystem::temp_directory_path() / "orbel-update-unit-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // The overload with an error code does not throw when removal fails, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path script(const std::string& name, const std::string& body) const {
    const auto path = path_ / name;
    // The stream is closed at the end of this statement, so the script is complete before it is
    // run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(VersionProbe, WhatCountsAsAVersion) {
  TempFolder temp;
  UpdateSettings settings;
  // The scripts find sleep and yes through this path.
  settings.child_env = {"PATH=/usr/bin:/bin"};
  settings.probe_limit = std::chrono::milliseconds(500);
  struct Case {
    const char* body;
    std::int64_t version;
  };
  // A version is one integer on standard output with exit status 0; anything else gives -1. "echo
  // -4" shows that negative numbers are passed on, so -1 alone is no proof of failure. The last
  // two exec rows replace the shell with a program that hangs or prints without end, so the probe
  // has to stop it by itself.
  const Case cases[] = {
      {"echo 12", 12},
      {"printf '  +12 \\r\\n'", 12},
      {"echo -4", -4},
      {"echo 12; echo 13", -1},
      {"echo twelve", -1},
      {"echo 12; exit 3", -1},
      {"echo 12 >&2", -1},
      {"[ \"$1\" = --version ] && [ $# -eq 1 ] && echo 5", 5},
      {"exec sleep 30", -1},
      {"exec yes 1", -1},
      {"echo 99999999999999999999", -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(probe_launcher_version(temp.script("probe" + std::to_string(n++), c.body), settings), c.version)
        << c.body;
  }
  EXPECT_EQ(probe_launcher_version(temp.path() / "missing", settings), -1);
}

TEST(StartUpdateThread, ConditionsThatStartNoThread) {
  InstallLayout layout;
  layout.root = "/nonexistent-orbel-root";
  struct Case {
    const char* name;
    bool self_test;
    std::uint32_t version;
    std::uint8_t private_data;
    bool url_given;
  };
  const Case cases[] = {
      {"self-test", true, 7, 0, true},
      {"version 0", false, 0, 0, true},
      {"built-in address for a private install", false, 7, 1, false},
  };
  for (const Case& c : cases) {
    Variables v;
    if (c.url_given) v.values["PELORA_LAUNCHER_UPDATE_URL"] = "https://127.0.0.1:1";
    // The delay of 100000 seconds keeps the thread waiting, so no check runs during the test.
    v.values["PELORA_LAUNCHER_UPDATE_DELAY_SECONDS"] = "100000";
    UpdateSettings settings = v.settings();
    settings.running_version = c.version;
    layout.private_data = c.private_data;
    start_update_thread(layout, c.self_test, settings);
    // Nothing started, so a start that may start one still does.
    UpdateStatus& status = update_status();
    {
      std::lock_guard guard(status.lock);
      // A marker: a start that takes effect sets the first result back to kNone. Finding kNone
      // after the next start proves that the refused one had not used up the single start.
      status.first = UpdateCheckResult::kStaged;
    }
    settings.running_version = 7;
    layout.private_data = 0;
    start_update_thread(layout, false, settings);
    {
      std::lock_guard guard(status.lock);
      EXPECT_EQ(status.first, UpdateCheckResult::kNone) << c.name;
      status.first = UpdateCheckResult::kStaged;
    }
    // A second start does nothing.
    start_update_thread(layout, false, settings);
    {
      std::lock_guard guard(status.lock);
      // The marker is still there, so the second start returned without resetting the status.
      EXPECT_EQ(status.first, UpdateCheckResult::kStaged) << c.name;
      status.first = UpdateCheckResult::kNone;
    }
    // Ends the thread so that the next row can start one again.
    stop_update_thread();
  }
}

}  // namespace
}  // namespace orbel
