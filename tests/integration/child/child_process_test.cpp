#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/exit_status.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"
#include "support/temp_folder.hpp"

namespace orbel::platform {
namespace {

namespace fs = std::filesystem;

ChildSpec shell(std::string script) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", std::move(script)};
  spec.env = {"PATH=/usr/bin:/bin", "ONLY=this"};
  return spec;
}

TEST(RunChild, CapturesBothStreamsAtOnce) {
  // Each stream gets more than a pipe holds; reading one after the other
  // would leave the child blocked on the other.
  auto result = run_child(shell("head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2; "
                                "head -c 300000 /dev/zero | tr '\\0' o; exit 3"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, std::string(600000, 'o'));
  EXPECT_EQ(result->err, std::string(300000, 'e'));
  EXPECT_EQ(exit_description(result->status), "exit 3");
  EXPECT_FALSE(result->timed_out);
}

TEST(RunChild, ExactEnvironmentFolderAndInput) {
  const testing::TempFolder temp("child");
  const fs::path dir = temp.path();
  std::ofstream(dir / "in.txt") << "from a file";
  auto spec = shell("pwd; env | sort; cat");
  spec.cwd = dir;
  spec.stdin_file = dir / "in.txt";
  auto result = run_child(spec);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, dir.string() + "\nONLY=this\nPATH=/usr/bin:/bin\nPWD=" + dir.string() + "\nfrom a file");

  auto no_input = run_child(shell("cat"));
  ASSERT_TRUE(no_input);
  EXPECT_EQ(no_input->out, "") << "standard input is /dev/null by default";
}

TEST(RunChild, OutputToFilesAndMerged) {
  const testing::TempFolder temp("child");
  const fs::path dir = temp.path();
  auto spec = shell("echo out; echo err >&2");
  spec.out = {ChildOutput::kFile, dir / "log"};
  spec.merge_err_into_out = true;
  ASSERT_TRUE(run_child(spec));
  spec.out.kind = ChildOutput::kAppendFile;
  ASSERT_TRUE(run_child(spec));
  std::ifstream in(dir / "log");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "out\nerr\nout\nerr\n");
}

TEST(RunChild, TimeLimitEndsTheWholeGroup) {
  const testing::TempFolder temp("child");
  const fs::path dir = temp.path();
  // A grandchild that would outlive its parent writes its pid, then sleeps.
  auto spec = shell("sleep 30 & echo $! > " + (dir / "grandchild").string() + "; wait");
  spec.time_limit = std::chrono::milliseconds(300);
  auto result = run_child(spec);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->timed_out);
  EXPECT_EQ(exit_description(result->status), "signal 9");
  std::ifstream in(dir / "grandchild");
  std::uint32_t grandchild = 0;
  in >> grandchild;
  ASSERT_NE(grandchild, 0u);
  // The killed grandchild is reaped by init; give it a moment to go.
  for (int i = 0; i < 100 && is_process_alive(grandchild); ++i) ::usleep(20000);
  EXPECT_FALSE(is_process_alive(grandchild));
}

TEST(RunChild, SignalEndAndDefaultDispositions) {
  // The launcher ignores SIGPIPE; its children must not inherit that.
  ::signal(SIGPIPE, SIG_IGN);
  auto result = run_child(shell("kill -PIPE $$"));
  ASSERT_TRUE(result);
  EXPECT_EQ(exit_description(result->status), "signal 13");
}

TEST(RunChild, DaemonHoldingOutputDoesNotHangTheCaller) {
  auto result = run_child(shell("echo started; (sleep 20 &) ; exit 0"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, "started\n");
  EXPECT_EQ(exit_description(result->status), "exit 0");
}

TEST(RunChild, MissingProgramIsAnError) {
  ChildSpec spec;
  spec.argv = {"/nonexistent/program"};
  auto result = run_child(spec);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text.find("/nonexistent/program: "), std::string::npos);
}

}  // namespace
}  // namespace orbel::platform
