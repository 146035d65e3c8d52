/*
 * Starts the launcher with and without --recovery over a prepared trial record and checks what
 * becomes of that file. A refused launcher number must be cleared and logged, while a record with
 * nothing to clear must stay as it was. Each start is stopped once its banner is logged, and the
 * files are read only after it has ended.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "e2e/entry/orbel_run.hpp"

namespace orbel::testing {
namespace {

fs::path trial_file(const OrbelHome& home) { return home.root() / "launcher-trial.json"; }

void put_trial(const OrbelHome& home, const std::string& bytes) {
  // The stream is a temporary, so the bytes are flushed and the file closed before the launcher
  // starts.
  std::ofstream(trial_file(home), std::ios::binary) << bytes;
}

const std::string kMayBeTriedAgain = "update: --recovery: launcher 322 may be tried again";

TEST(OrbelRecoveryStart, ClearsARefusedLauncherAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // The record is written anew with three keys in a fixed order: missing ones become 0, the
  // unknown "x" is dropped, and a refused 322.9 counts as 322.
  const Case cases[] = {
      {"only refused", R"({"refused":322})", "{\"attempts\":0,\"candidate\":0,\"refused\":0}\n"},
      {"fraction, others kept", R"({"attempts":2,"candidate":330,"refused":322.9,"x":1})",
       "{\"attempts\":2,\"candidate\":330,\"refused\":0}\n"},
  };
  for (const Case& c : cases) {
    OrbelHome home;
    home.make_root();
    put_trial(home, c.before);
    // This part of the banner holds neither the version nor the path.
    OrbelResult r = run_orbel_stopped(home, {"--recovery"}, "supervisor) at ");
    ASSERT_EQ(r.code, logged_exit_code(read_text(home.log()))) << c.name << ": " << r.err;
    EXPECT_EQ(read_text(trial_file(home)), c.after) << c.name;
    // The newline makes the number and the wording end the line, so nothing may follow them.
    EXPECT_NE(read_text(home.log()).find(kMayBeTriedAgain + "\n"), std::string::npos) << c.name << ": " << r.err;
  }
}

TEST(OrbelRecoveryStart, LeavesTheRecordAloneWhenNothingIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string before;
  };
  // The first three give --recovery no usable number: zero, one too large, and JSON without its
  // closing brace. The last has a valid refusal but no flag asking to clear it.
  const Case cases[] = {
      {"refused 0", {"--recovery"}, R"({"refused":0,"candidate":330})"},
      {"refused out of range", {"--recovery"}, R"({"refused":1e9})"},
      {"malformed", {"--recovery"}, R"({"refused":322)"},
      {"no --recovery", {"--start"}, R"({"refused":322})"},
  };
  for (const Case& c : cases) {
    OrbelHome home;
    home.make_root();
    put_trial(home, c.before);
    struct stat before {};
    ASSERT_EQ(::stat(trial_file(home).c_str(), &before), 0);
    OrbelResult r = run_orbel_stopped(home, c.args, "supervisor) at ");
    ASSERT_EQ(r.code, logged_exit_code(read_text(home.log()))) << c.name << ": " << r.err;
    EXPECT_EQ(read_text(trial_file(home)), c.before) << c.name;
    struct stat after {};
    ASSERT_EQ(::stat(trial_file(home).c_str(), &after), 0);
    // Equal bytes alone could hide a rewrite; a new file renamed over the old one would have
    // another inode.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": the file was replaced";
    EXPECT_EQ(read_text(home.log()).find("--recovery"), std::string::npos) << c.name;
  }
}

// Clearing must not create a record of zeros where there was none.
TEST(OrbelRecoveryStart, WithoutARecordWritesNone) {
  OrbelHome home;
  home.make_root();
  OrbelResult r = run_orbel_stopped(home, {"--recovery"}, "supervisor) at ");
  ASSERT_EQ(r.code, logged_exit_code(read_text(home.log()))) << r.err;
  EXPECT_FALSE(fs::exists(trial_file(home)));
}

}  // namespace
}  // namespace orbel::testing
