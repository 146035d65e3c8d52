/*
 * Checks how the engine's output ends up in two places: a log file that keeps the raw bytes and a
 * short in-memory tail of cleaned lines. Two tests call the tail functions directly; the others
 * push bytes through a real pipe that capture_engine_output reads until its write end is closed.
 * Writer and reader therefore run on separate threads, and the write end must be closed before the
 * copying can finish.
 */
#include "supervise/engine_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "support/temp_folder.hpp"

namespace orbel {
namespace {

// Only white space at the end goes: in the en quad row the inner U+2000 stays and the final U+2009
// is cut. The stray byte 0xff is no valid UTF-8 and turns into U+FFFD, written ef bf bd.
TEST(OutputTailText, DecodesAndDropsTrailingUnicodeWhiteSpace) {
  struct Case {
    std::string line;
    std::string text;
  };
  const Case cases[] = {
      {"plain\r\n", "plain"},
      {"  lead stays \t\n", "  lead stays"},
      {"nbsp\xc2\xa0", "nbsp"},
      {"ideographic\xe3\x80\x80\n", "ideographic"},
      {"en quad\xe2\x80\x80 thin\xe2\x80\x89", "en quad\xe2\x80\x80 thin"},
      {"zero width joiner\xe2\x80\x8d", "zero width joiner\xe2\x80\x8d"},  // not white space
      {"bad \xff\n", "bad \xef\xbf\xbd"},
      {"\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(output_tail_text(c.line), c.text) << c.line;
}

// Of the 45 lines pushed, l0 to l4 fall out, which leaves 40 with l5 in front.
TEST(OutputTail, KeepsTheLastFortyOldestFirst) {
  OutputTail tail;
  for (int i = 0; i < 45; ++i) tail.push("l" + std::to_string(i));
  const auto lines = tail.copy();
  ASSERT_EQ(lines.size(), kOutputTailLines);
  EXPECT_EQ(lines.front(), "l5");
  EXPECT_EQ(lines.back(), "l44");
}

TEST(CaptureEngineOutput, AnEndlessLineIsCopiedWholeInBoundedPieces) {
  const testing::TempFolder temp("output");
  const std::filesystem::path dir = temp.path();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More than three times the pending limit without a line break, so the tail can't hold the line
  // back until its end and must take it in pieces.
  const std::string endless(3 * kOutputMaxPendingBytes + 100, 'x');
  // A pipe holds a limited number of bytes, so writing all of this on the reading thread would
  // block for good.
  std::thread writer([&] {
    std::string all = "first\n" + endless + "\nlast\n";
    for (std::size_t off = 0; off < all.size();) {
      // One write may accept fewer bytes than offered, so the offset moves on by the count
      // returned.
      ssize_t n = ::write(fds[1], all.data() + off, all.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  auto tail = std::make_shared<OutputTail>();
  capture_engine_output(dir / "electron.log", platform::OutputPipe(platform::OwnedHandle(fds[0])), tail);
  writer.join();

  auto text = read_file_bytes(dir / "electron.log");
  ASSERT_TRUE(text);
  // Only the end is compared because a header, whose last line ends in =====, comes before the
  // copied bytes.
  EXPECT_TRUE(text->ends_with("=====\nfirst\n" + endless + "\nlast\n")) << "the file gets every byte unchanged";
  const auto lines = tail->copy();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "first");
  EXPECT_EQ(lines.back(), "last");
  std::string joined;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    // A piece may pass the pending limit by up to one read buffer, since bytes arrive a buffer at
    // a time.
    EXPECT_LE(lines[i].size(), kOutputMaxPendingBytes + kOutputReadBufferBytes);
    joined += lines[i];
  }
  EXPECT_EQ(joined, endless);
}

TEST(CaptureEngineOutput, TheLogIsNotInheritedByProgramsStartedMeanwhile) {
  const testing::TempFolder temp("output");
  const std::filesystem::path dir = temp.path();
  const auto log_path = dir / "electron.log";
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto tail = std::make_shared<OutputTail>();
  std::thread copy([&, pipe = platform::OutputPipe(platform::OwnedHandle(fds[0]))]() mutable {
    capture_engine_output(log_path, std::move(pipe), tail);
  });
  // The write end stays open until the descriptors have been checked; closing it sooner would let
  // the copy end and close the log.
  ASSERT_EQ(::write(fds[1], "up\n", 3), 3);
  // Once the line is in the file, the copy holds the log open.
  for (int waited = 0; waited < 20'000; waited += 10) {
    auto text = read_file_bytes(log_path);
    if (text && text->ends_with("=====\nup\n")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int log_fds = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) != log_path) continue;
    ++log_fds;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    std::string flags;
    // The info file is read as pairs of key and value; the loop stops with the value of "flags:"
    // still in flags, an octal number.
    while (info >> key >> flags && key != "flags:") {
    }
    ASSERT_EQ(key, "flags:");
    EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << "the log is inherited across exec";
  }
  // Without this count the test would pass even if the loop had never found the log.
  EXPECT_EQ(log_fds, 1);
  ::close(fds[1]);
  copy.join();
  EXPECT_EQ(tail->copy(), std::vector<std::string>{"up"});
}

}  // namespace
}  // namespace orbel
