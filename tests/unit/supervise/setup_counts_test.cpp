/*
 * Checks the names given to exit codes, phases and starts, the files kept for setup counts, and
 * the record of one launch. The naming and launch record tests are pure tables of input and
 * expected text. The file tests share a fixture that points the counts code and the log at a fresh
 * temporary folder; they write files there by hand, call one function, then look at what is left
 * on disk and in the log. The fixture stops the flusher before its folder is deleted, so a new
 * file test belongs on that fixture.
 */
#include "supervise/setup_counts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/files.hpp"
#include "core/log.hpp"
#include "platform/process.hpp"
#include "supervise/run_names.hpp"
#include "support/temp_folder.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;

TEST(RunNames, ExitKinds) {
  struct Case {
    std::int64_t code;
    const char* name;
  };
  // The rows sit on both sides of the range for Windows exceptions: 0xBFFFFFFF is still
  // "exit-other", while 0xC0000001 is already "windows-other-exception". The code -1 has the bits
  // 0xFFFFFFFF, so it lands in the Windows range too.
  const Case cases[] = {
      {0, "exit-0"},
      {1, "exit-1"},
      {2, "exit-other"},
      {75, "exit-other"},
      {126, "exit-126"},
      {127, "exit-127"},
      {-1, "windows-other-exception"},
      {0xC0000005, "windows-access-violation"},
      {0xC000001D, "windows-illegal-instruction"},
      {0xC00000FD, "windows-stack-overflow"},
      {0xC0000135, "windows-dll-not-found"},
      {0xC000013A, "windows-control-c"},
      {0xC0000142, "windows-dll-init"},
      {0xC0000409, "windows-fast-fail"},
      {0xC0000001, "windows-other-exception"},
      {0x80000000, "exit-other"},
      {0xBFFFFFFF, "exit-other"},
  };
  for (const auto& c : cases) {
    // The table holds 64-bit values so that 0xC0000005 can be written as it is. Going through
    // uint32 keeps the low 32 bits, which as an int32 read -1073741819; -1 comes out as -1 again.
    const auto code = static_cast<std::int32_t>(static_cast<std::uint32_t>(c.code));
    EXPECT_STREQ(exit_kind_name(code), c.name) << c.code;
    EXPECT_EQ(exit_kind_text(code), c.name) << c.code;
  }
}

TEST(RunNames, CanonicalPhases) {
  for (const char* known : {"bootstrap", "bundle", "bun", "engine", "git", "source", "sign",
                            "packages", "start", "after_update", "ordinary"}) {
    EXPECT_STREQ(canonical_phase_name(known), known);
  }
  // Names match exactly: a capital letter or a trailing space is enough to make a phase "other",
  // and so is a null pointer below.
  for (const char* unknown : {"Git", "git ", "", "other-thing"}) {
    EXPECT_STREQ(canonical_phase_name(unknown), "other") << unknown;
  }
  EXPECT_STREQ(canonical_phase_name(nullptr), "other");
}

TEST(RunNames, StartKinds) {
  struct Case {
    const char* recorded;
    const char* current;
    const char* kind;  // null: none
  };
  // Line ends after the recorded text are ignored, so "a 1\r\n" equals "a 1", but a space is not:
  // "a 1 \n" counts as another version. A record that is null, empty or nothing but line ends
  // gives no kind at all.
  const Case cases[] = {
      {nullptr, "a 1", nullptr},  {"", "a 1", nullptr},          {"\r\n\n", "a 1", nullptr},
      {"a 1", "a 1", "ordinary"}, {"a 1\r\n", "a 1", "ordinary"}, {"a 1\n\n", "a 1", "ordinary"},
      {"a 2\n", "a 1", "after_update"}, {"a 1 \n", "a 1", "after_update"},
  };
  for (const auto& c : cases) {
    const char* got = start_kind_name(c.recorded, c.current);
    if (c.kind == nullptr) {
      EXPECT_EQ(got, nullptr) << (c.recorded ? c.recorded : "(null)");
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.kind) << c.recorded;
    }
  }
  // A recorded text holding a NUL byte never counts as the same version.
  EXPECT_STREQ(start_kind_of_bytes(std::string("a\0 1\n", 5), "a"), "after_update");
}

class SetupCountsFiles : public ::testing::Test {
 protected:
  // The folder is set before the log opens, because log_text() reads launcher.log from that same
  // folder.
  void SetUp() override {
    folder = temp.path();
    use_setup_counts_folder(folder);
    init_log(folder / "launcher.log", false);
  }
  // The flusher works in this folder; it ends before the folder goes.
  void TearDown() override { stop_counts_flusher(); }
  std::string log_text() { return read_file_bytes(folder / "launcher.log").value_or(""); }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search resumes one byte after each hit, so overlapping matches count as well: "aa" is
    // found twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  testing::TempFolder temp{"counts"};
  fs::path folder;
};

TEST_F(SetupCountsFiles, SweepRemovesLeftoverStepFilesThatReadAsText) {
  // The stream is a temporary, closed at the end of the statement, so the bytes are on disk before
  // the sweep runs. The sweep does not need valid JSON: this broken text is removed like the
  // well-formed one below.
  std::ofstream(folder / "setup-hydrate.json") << "not json {";
  std::ofstream(folder / "setup-install.json") << R"({"step":"git"})";
  std::ofstream(folder / "setup-other.json") << "{}";
  // The byte 0xFF never occurs in UTF-8, so this one does not read as text and must survive the
  // sweep, although its name belongs to a step.
  std::ofstream(folder / "setup-start.json") << "{\"step\":\"\xff\"}";
  sweep_setup_events();
  EXPECT_FALSE(fs::exists(folder / "setup-hydrate.json"));
  EXPECT_FALSE(fs::exists(folder / "setup-install.json"));
  EXPECT_TRUE(fs::exists(folder / "setup-other.json"));
  EXPECT_TRUE(fs::exists(folder / "setup-start.json")) << "not text: it stays";
}

TEST_F(SetupCountsFiles, FlushDeletesWaitingEventsAndLogsEachRemoval) {
  // With nothing waiting, a flush must stay silent. The log line belongs to a removal, which is
  // why the third flush below still leaves the count at 1.
  flush_setup_counts_once();
  EXPECT_EQ(count(log_text(), "counts: anonymous counts are off"), 0u);
  std::ofstream(folder / "setup-counts.jsonl") << "{\"step\":\"bun\"}\n";
  flush_setup_counts_once();
  EXPECT_FALSE(fs::exists(folder / "setup-counts.jsonl"));
  flush_setup_counts_once();
  EXPECT_EQ(count(log_text(), "counts: anonymous counts are off; removed the waiting setup events"), 1u);
  EXPECT_NE(stored_run_id_for_tests(), 0u);
  // 0xC3 opens a two-byte UTF-8 character, but a quote follows it, so the content is not text. The
  // flush then neither deletes it nor logs a second removal.
  std::ofstream(folder / "setup-counts.jsonl") << "{\"step\":\"\xc3\"}\n";
  flush_setup_counts_once();
  EXPECT_TRUE(fs::exists(folder / "setup-counts.jsonl")) << "not text: it stays";
  EXPECT_EQ(count(log_text(), "removed the waiting setup events"), 1u);
}

TEST_F(SetupCountsFiles, StartReadyIsRewrittenOnlyForANewLabel) {
  const auto path = folder / "start-ready";
  struct Case {
    std::optional<std::string> before;
    std::string after;
  };
  // A record without a label, or with another one, is replaced by the label and a plain "\n". In
  // the last row the explicit length 9 keeps the NUL byte: 7 bytes of label, the NUL and the line
  // end. That NUL makes it a different label, so it is rewritten.
  const Case cases[] = {
      {std::nullopt, "abc 1.2\n"},
      {"", "abc 1.2\n"},
      {"\n", "abc 1.2\n"},
      {"abc 1.2\r\n", "abc 1.2\r\n"},  // the same version: left as it is
      {"abc 1.1\n", "abc 1.2\n"},
      {std::string("abc 1.2\0\n", 9), "abc 1.2\n"},
  };
  for (const auto& c : cases) {
    // Each row starts without the file, so the row with no earlier content really tests a missing
    // one.
    fs::remove(path);
    if (c.before) std::ofstream(path, std::ios::binary) << *c.before;
    record_start_ready("abc 1.2");
    EXPECT_EQ(read_file_bytes(path).value_or("<none>"), c.after) << c.before.value_or("<none>");
  }
}

TEST_F(SetupCountsFiles, AStartReadyThatCannotBeWrittenIsLogged) {
  // A folder that is not empty stands where the file should go, so it cannot be replaced by a file
  // and the write has to fail.
  fs::create_directories(folder / "start-ready" / "in-the-way");
  record_start_ready("abc 1.2");
  EXPECT_EQ(count(log_text(), "counts: could not save which version reached ready"), 1u);
}

TEST_F(SetupCountsFiles, StepsStayClosedSoStepCallsWriteNothing) {
  // No step was opened before these calls, so neither the phase nor the end of a step may create a
  // step file.
  record_step_phase("bun");
  end_setup_step(kStartStep, "done");
  for (int step : {kInstallStep, kHydrateStep, kStartStep}) EXPECT_FALSE(is_setup_step_open(step));
  EXPECT_FALSE(is_setup_step_open(7));
  for (const char* name : {"setup-install.json", "setup-hydrate.json", "setup-start.json"}) {
    EXPECT_FALSE(fs::exists(folder / name)) << name;
  }
}

TEST_F(SetupCountsFiles, CountsLockIsExclusiveWhileHeld) {
  // The guard must stay in scope to the end of the test, since the lock is held as long as it
  // lives. The second attempt comes from the same process, so the lock has to exclude that too.
  auto guard = lock_setup_counts();
  EXPECT_TRUE(guard.holds_file_lock());
  auto other = platform::try_lock_file(folder / "setup-counts.lock");
  EXPECT_FALSE(other.has_value());
}

TEST(LaunchRecord, IdsAndStages) {
  const std::string commit(40, 'a');
  EXPECT_EQ(begin_launch_record(commit, "0123456789ab"),
            (LaunchMilestones{"aaaaaaaaaaaa", "0123456789ab", "other", "launching"}));

  struct Case {
    std::optional<std::string> commit;
    std::string second;
    std::string short_id;
    std::string second_id;
  };
  // A commit of 40 or 64 lower-case hex digits is shortened to its first 12; 39 digits or capitals
  // give "other". The second id must be exactly 12 lower-case hex digits: the rows with 11, with
  // 13 and with capitals are refused.
  const Case cases[] = {
      {std::nullopt, "0123456789AB", "other", "other"},
      {std::string(64, 'f'), "0123456789a", "ffffffffffff", "other"},
      {std::string(39, 'a'), "0123456789abc", "other", "other"},
      {std::string(40, 'A'), "abcdefabcdef", "other", "abcdefabcdef"},
  };
  for (const auto& c : cases) {
    const LaunchMilestones got = begin_launch_record(c.commit, c.second);
    EXPECT_EQ(got.short_id, c.short_id);
    EXPECT_EQ(got.second_id, c.second_id);
  }

  LaunchMilestones record = begin_launch_record(commit, "x");
  set_launch_stage(record, "host-connected");
  EXPECT_EQ(record.stage, "host-connected");
  // Once the stage is "window-painted", a late "host-connected" does not take it back and "ready"
  // does not change it either, while "spawned" does replace it. The outcome comes last and is set
  // apart from the stage.
  set_launch_stage(record, "window-painted");
  set_launch_stage(record, "host-connected");
  EXPECT_EQ(record.stage, "window-painted");
  set_launch_stage(record, "ready");
  EXPECT_EQ(record.stage, "window-painted");
  set_launch_stage(record, "spawned");
  EXPECT_EQ(record.stage, "spawned");
  set_launch_outcome(record, "timeout");
  EXPECT_EQ(record.outcome, "timeout");
}

}  // namespace
}  // namespace orbel
