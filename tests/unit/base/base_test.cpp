/*
 * These tests check how a system error number becomes an Error with a kind, how a call is repeated
 * while signals interrupt it, and how log lines reach a replaceable sink. The first and third of
 * these work through tables or fixed inputs, with no files or processes involved. The log test
 * shares a static list with its callback, so it has to empty the list first and take its sink out
 * again afterwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <type_traits>
#include <vector>

#include "base/eintr.hpp"
#include "base/error.hpp"
#include "base/log_sink.hpp"

namespace orbel {
namespace {

TEST(ErrorKinds, FollowTheSystemErrorNumber) {
  struct Case {
    int code;
    ErrorKind kind;
  };
  const Case cases[] = {
      {0, ErrorKind::kOther},           {ENOENT, ErrorKind::kNotFound},  {ENOTDIR, ErrorKind::kNotFound},
      {EEXIST, ErrorKind::kExists},     {EBUSY, ErrorKind::kBusy},       {ETXTBSY, ErrorKind::kBusy},
      {EACCES, ErrorKind::kDenied},     {EPERM, ErrorKind::kDenied},     {ENOSPC, ErrorKind::kDiskFull},
      {EDQUOT, ErrorKind::kDiskFull},   {EPIPE, ErrorKind::kBrokenPipe}, {ETIMEDOUT, ErrorKind::kTimedOut},
      {EFBIG, ErrorKind::kTooLarge},    {EINVAL, ErrorKind::kOther},     {EIO, ErrorKind::kOther},
  };
  for (const Case& c : cases) {
    const Error made = system_error("open x", c.code);
    EXPECT_EQ(made.kind, c.kind) << c.code;
    EXPECT_EQ(made.code, c.code);
    // The fail form that takes a text and a code must derive the same kind as system_error does.
    EXPECT_EQ(fail("text", c.code).error().kind, c.kind) << c.code;
  }
  EXPECT_EQ(system_error("open x", ENOENT).text, "open x: No such file or directory");
}

TEST(ErrorKinds, AnExplicitKindNeedsNoSystemError) {
  const Error closed = fail(ErrorKind::kClosed, "channel closed").error();
  EXPECT_TRUE(closed.is(ErrorKind::kClosed));
  EXPECT_EQ(closed.text, "channel closed");
  EXPECT_EQ(closed.code, 0);
}

// A bare text never turns into an error by accident; making one says so.
static_assert(!std::is_convertible_v<std::string, Error>);

TEST(RetryOnEintr, CallsAgainOnlyWhileInterrupted) {
  struct Case {
    std::vector<int> errnos;  // errno of each failing call; the call after them returns 7
    int expected_result;
    int expected_calls;
  };
  const Case cases[] = {
      {{}, 7, 1},
      {{EINTR, EINTR}, 7, 3},
      {{EAGAIN}, -1, 1},
      {{EINTR, EIO}, -1, 2},
  };
  for (const Case& c : cases) {
    int calls = 0;
    const int result = retry_on_eintr([&] {
      // The count before this call is the index of its errno: with {EINTR, EIO}, calls 0 and 1
      // both fail, EIO ends the loop, and calls is 2.
      const std::size_t i = static_cast<std::size_t>(calls++);
      if (i < c.errnos.size()) {
        errno = c.errnos[i];
        return -1;
      }
      return 7;
    });
    EXPECT_EQ(result, c.expected_result);
    EXPECT_EQ(calls, c.expected_calls);
    if (result == -1) {
      // The caller reads errno after a failure, so the retry must leave the last call's value in
      // place.
      EXPECT_EQ(errno, c.errnos.back());
    }
  }
}

// The sink lambda captures nothing, so it reaches its lines through this static list.
std::vector<std::string>& sunk_lines() {
  static std::vector<std::string> lines;
  return lines;
}

TEST(LogSink, ReportedLinesReachTheInstalledSink) {
  sunk_lines().clear();
  set_log_sink([](std::string_view line) { sunk_lines().emplace_back(line); });
  report_log_line("ui: one");
  report_log_line("ui: two");
  set_log_sink(nullptr);
  report_log_line("to standard error, not the sink");
  EXPECT_EQ(sunk_lines(), (std::vector<std::string>{"ui: one", "ui: two"}));
}

}  // namespace
}  // namespace orbel
