/*
 * Checks the launcher's log: trimming a file that has grown too large, opening it, and writing
 * each line to both the file and standard error. The log belongs to the whole process, so a test
 * first calls init_log with a path in its own temporary folder and only then log_line. Standard
 * error is captured around those calls, which keeps the test output readable and lets the two
 * copies be compared. The trimming tests work on files with known contents, where each line names
 * its own offset and a wrong cut is visible.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "unit/entry/child.hpp"

namespace orbel {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

constexpr std::size_t kMiB = 1024 * 1024;

std::string read_text(const fs::path& path) { return read_file_bytes(path).value_or("<unreadable>"); }

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Lines of `width` bytes (newline included) whose text says where they start.
std::string numbered_lines(std::size_t total, std::size_t width) {
  std::string out;
  out.reserve(total);
  while (out.size() < total) {
    std::string line = std::to_string(out.size());
    // The last line is shortened so that the total comes out exactly. For 5 MiB and one byte at a
    // width of 100, 52428 full lines leave 81 bytes, so the last line has 80 characters and its
    // newline. The width must leave room for the digits of the offset, or resize would cut them
    // off.
    line.resize(std::min(width, total - out.size()) - 1, '.');
    out += line;
    out += '\n';
  }
  return out;
}

TEST(TrimLog, CutsOnlyAboveFiveMebibytesToWholeLines) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  const std::string exact = numbered_lines(5 * kMiB, 100);
  const std::string one_more = numbered_lines(5 * kMiB + 1, 100);
  std::string no_newline(6 * kMiB, 'x');
  // Marks each block of 4096 bytes with a changing letter, so that a tail taken from the wrong
  // place doesn't look the same as the right one.
  for (std::size_t i = 0; i < no_newline.size(); i += 4096) no_newline[i] = static_cast<char>('a' + i / 4096 % 26);
  no_newline[100] = '\n';  // only far before the last mebibyte
  // The newline is the very first byte of the last mebibyte. The cut falls right after it, so one
  // byte less than a mebibyte remains.
  std::string tail_newline_first = std::string(5 * kMiB, 'y') + "\n" + std::string(kMiB - 1, 'z');

  // Works out the expected tail by hand. The last mebibyte of these 5242881 bytes starts at
  // 4194305, five bytes into the line that began at 4194300. That broken line is dropped, so the
  // kept text starts at 4194400.
  std::string one_more_tail = one_more.substr(one_more.size() - kMiB);
  one_more_tail = one_more_tail.substr(one_more_tail.find('\n') + 1);

  const Case cases[] = {
      {"exactly 5 MiB", exact, exact},
      {"5 MiB and one byte", one_more, one_more_tail},
      {"no newline in the last MiB", no_newline, no_newline.substr(no_newline.size() - kMiB)},
      {"newline opens the last MiB", tail_newline_first, std::string(kMiB - 1, 'z')},
      {"small", "a\nb\n", "a\nb\n"},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    fs::path log = dir.path() / "launcher.log";
    write_text(log, c.content);
    trim_log(log);
    std::string after = read_text(log);
    EXPECT_EQ(after.size(), c.expected.size()) << c.name;
    // Compared as a plain condition because EXPECT_EQ would print both texts, megabytes of them,
    // on a failure. The size check above gives the useful hint instead.
    EXPECT_TRUE(after == c.expected) << c.name;
    // Nothing but the log itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << c.name;
  }

  TempFolder dir;
  // Trimming a log that doesn't exist yet must do nothing, and above all not create an empty one.
  trim_log(dir.path() / "missing.log");
  EXPECT_FALSE(fs::exists(dir.path() / "missing.log"));
}

TEST(Log, LinesCarryTheUtcTimeAndGoToFileAndStandardError) {
  TempFolder dir;
  // Neither parent folder exists, so init_log has to create both before it can open the file.
  fs::path log = dir.path() / "nested" / "logs" / "launcher.log";
  ::testing::internal::CaptureStderr();
  init_log(log);
  log_line("launcher: first");
  log_line("ui: second line");
  std::string err = ::testing::internal::GetCapturedStderr();

  std::string file = read_text(log);
  // Captures the message after the time stamp. Taking every match out of the file below must leave
  // nothing, which catches stray bytes that a search alone would pass over.
  const std::regex line_re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*)\n)");
  std::vector<std::string> messages;
  for (std::sregex_iterator it(file.begin(), file.end(), line_re), end; it != end; ++it) {
    messages.push_back((*it)[1]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"launcher: first", "ui: second line"}));
  EXPECT_EQ(std::regex_replace(file, line_re, ""), "") << "nothing between or around the lines";
  EXPECT_EQ(err, file);
}

TEST(Log, OpensWithoutTrimmingWhenAsked) {
  TempFolder dir;
  fs::path log = dir.path() / "launcher.log";
  // One byte above the limit, so the file would be cut if init_log trimmed it in spite of the
  // argument.
  const std::string big = numbered_lines(5 * kMiB + 1, 80);
  write_text(log, big);
  ::testing::internal::CaptureStderr();
  init_log(log, /*trim=*/false);
  log_line("launcher: kept");
  ::testing::internal::GetCapturedStderr();
  std::string after = read_text(log);
  EXPECT_TRUE(after.starts_with(big));
  EXPECT_TRUE(after.ends_with(" launcher: kept\n"));

  // Trimming later replaces the file, and the log follows the new one.
  ::testing::internal::CaptureStderr();
  init_log(log, /*trim=*/true);
  log_line("launcher: after trim");
  ::testing::internal::GetCapturedStderr();
  after = read_text(log);
  // At most a mebibyte of old text plus the new line, which is 46 bytes long: 24 for the time, a
  // space, and 21 for the message and its newline.
  EXPECT_LE(after.size(), kMiB + 100);
  EXPECT_NE(after.find(" launcher: kept\n"), std::string::npos);
  EXPECT_TRUE(after.ends_with(" launcher: after trim\n"));
}

TEST(Log, AnUnopenableFileStillLeavesStandardError) {
  TempFolder dir;
  fs::path log = dir.path() / "launcher.log";
  fs::create_directories(log);  // a folder where the file should be
  ::testing::internal::CaptureStderr();
  // The log can't be opened here, yet init_log must return normally and the next line must still
  // reach standard error.
  init_log(log);
  log_line("launcher: only here");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.ends_with(" launcher: only here\n"));
  EXPECT_TRUE(fs::is_directory(log));
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  TempFolder dir;
  fs::path log = dir.path() / "launcher.log";
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  ::testing::internal::CaptureStderr();
  init_log(log);
  {
    // The threads join when this vector goes out of scope at the end of the block, so every line
    // is written before the captured output is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          log_line("test: thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                   std::string(300, static_cast<char>('a' + t)));
        }
      });
    }
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string file = read_text(log);
  EXPECT_EQ(err, file) << "both copies in the same order";
  // The letter is captured once and must repeat 299 times, which makes the 300 written. A piece of
  // another thread's line inside it would break the match.
  const std::regex line_re(R"(\S+ test: thread (\d) line \d+ ([a-h])\2{299})");
  std::istringstream lines(file);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line.substr(0, 80);
    // Ties the letter to the thread number, so thread 3 must have written "d". A line put together
    // from two threads would fail here.
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1]));
  }
  // Lines that are whole could still be missing, so the count must come to 8 * 200 = 1600.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace orbel
