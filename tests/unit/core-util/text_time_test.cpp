/*
 * Pins down the small text, number and time helpers by calling each with literal inputs and
 * comparing exact results. Most inputs sit on a boundary: one character too many, one past an
 * integer limit, a multi-byte sequence cut in the middle. The number parsers answer std::nullopt
 * for input they refuse, while the time conversions clamp. The tests share no state, but the
 * environment test changes process-wide variables and removes them before its last check.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "base/exit_status.hpp"
#include "base/utf8.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace orbel {
namespace {

TEST(CommitId, FortyOrSixtyFourLowerHexOnly) {
  const std::string forty(40, 'a'), sixty_four(64, '0');
  EXPECT_TRUE(is_commit_id(forty));
  EXPECT_TRUE(is_commit_id(sixty_four));
  EXPECT_TRUE(is_commit_id("0123456789abcdef0123456789abcdef01234567"));
  EXPECT_FALSE(is_commit_id("0123456789abcdef0123456789abcdef0123456A")) << "upper case is refused";
  EXPECT_FALSE(is_commit_id(std::string(41, 'a')));
  EXPECT_FALSE(is_commit_id(std::string(39, 'a')));
  EXPECT_FALSE(is_commit_id(std::string(40, 'g')));
  EXPECT_FALSE(is_commit_id(""));
}

TEST(ShortCommit, TwelveCharactersNeverSplittingOne) {
  EXPECT_EQ(short_commit("0123456789abcdef"), "0123456789ab");
  EXPECT_EQ(short_commit("abc"), "abc");
  // Twelve characters of two bytes each: the cut is by character.
  std::string wide;
  for (int i = 0; i < 14; ++i) wide += "\xC3\xA9";
  // Fourteen characters go in and twelve come out, which is 24 bytes. A cut at twelve bytes would
  // keep only six of them.
  EXPECT_EQ(short_commit(wide), wide.substr(0, 24));
}

TEST(CutAtCharBoundary, StepsBackOverAPartialSequence) {
  EXPECT_EQ(cut_at_char_boundary("abc", 5), "abc");
  EXPECT_EQ(cut_at_char_boundary("abcdef", 3), "abc");
  // The euro sign fills bytes 2 to 4, so a limit of 4 would keep two of its three bytes and the
  // cut moves back to 2. A limit of 5 takes it whole.
  EXPECT_EQ(cut_at_char_boundary("ab\xE2\x82\xAC", 4), "ab") << "a three-byte euro sign cut after its second byte";
  EXPECT_EQ(cut_at_char_boundary("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
}

TEST(Utf8, ValidationAndLossyReplacement) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF")) << "overlong";
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80")) << "surrogate";
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80")) << "beyond U+10FFFF";
  EXPECT_FALSE(is_valid_utf8("\xE2\x82")) << "truncated";
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b") << "one replacement for a cut sequence";
}

TEST(TrimWhitespace, AsciiAndUnicodeSpaces) {
  EXPECT_EQ(trim_whitespace("  2.5\t\n"), "2.5");
  EXPECT_EQ(trim_whitespace("\xC2\xA0x\xE3\x80\x80"), "x") << "no-break space and ideographic space";
  EXPECT_EQ(trim_whitespace("   "), "");
}

TEST(NormalizeLexically, DotsResolvedWithoutTouchingDisk) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/./b/../c", "/a/c"}, {"a/b/../../..", ""}, {"/../x", "/x"}, {"/a/b/", "/a/b"}, {"./a", "a"},
  };
  // Path comparison goes element by element, and a trailing slash adds an empty last element, so
  // "/a/b/" passes only if that slash is really removed.
  for (const auto& c : cases) EXPECT_EQ(normalize_lexically(c.in), std::filesystem::path(c.out)) << c.in;
}

TEST(AppendQuotedArg, MicrosoftRunTimeRules) {
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"trail\\", "trail\\"},
      {"a b\\", "\"a b\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) {
    std::string line;
    append_quoted_arg(line, c.arg);
    EXPECT_EQ(line, c.quoted) << c.arg;
  }
}

TEST(ExitDescription, ExitAndSignal) {
  EXPECT_EQ(exit_description({ExitStatus::kExited, 75}), "exit 75");
  EXPECT_EQ(exit_description({ExitStatus::kSignaled, 9}), "signal 9");
  // A signal becomes 128 plus its number, as shells report it: 128 + 9 = 137.
  EXPECT_EQ((ExitStatus{ExitStatus::kSignaled, 9}.as_code()), 137);
}

TEST(ParseNumbers, FiniteDecimalsAndIntegers) {
  EXPECT_EQ(parse_finite_decimal(" 2.5 "), 2.5);
  EXPECT_EQ(parse_finite_decimal("+3"), 3.0);
  EXPECT_EQ(parse_finite_decimal("1e2"), 100.0);
  // strtod would take several of these, such as "inf", "nan" and the hexadecimal "0x10", so the
  // parser has to be stricter than that.
  for (const char* bad : {"inf", "nan", "-inf", "1e999", "abc", "", "2.5x", "++1", "0x10"}) {
    EXPECT_EQ(parse_finite_decimal(bad), std::nullopt) << bad;
  }
  // This is 2^64 - 1, the largest value that fits. The next one must be refused, not wrapped to 0.
  EXPECT_EQ(parse_u64("+18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_u64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_u64("-1"), std::nullopt);
  EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
  EXPECT_EQ(parse_i32("-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(parse_i32("2147483648"), std::nullopt);
  EXPECT_EQ(parse_i32("x"), std::nullopt);
}

TEST(UtcTimeText, EpochLeapDaysAndMilliseconds) {
  EXPECT_EQ(utc_time_text(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(utc_time_text(1), "1970-01-01T00:00:00.001Z");
  // 2000 is divisible by 400 and so is a leap year, although most century years are not.
  EXPECT_EQ(utc_time_text(951782400000), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(utc_time_text(1798761599999), "2026-12-31T23:59:59.999Z");
  // The current time can't be compared exactly, so only the length of the fixed layout is checked.
  EXPECT_EQ(utc_timestamp_text().size(), 24u);
}

TEST(EnvSeconds, FirstPositiveNumberWins) {
  ::setenv("ORBEL_TEST_A", "0", 1);
  ::setenv("ORBEL_TEST_B", "  2.5 ", 1);
  // "0" is not positive, so the search moves on to the second name, whose surrounding spaces are
  // ignored.
  EXPECT_EQ(env_seconds({"ORBEL_TEST_A", "ORBEL_TEST_B"}, 60), 2.5);
  ::setenv("ORBEL_TEST_A", "inf", 1);
  ::setenv("ORBEL_TEST_B", "-4", 1);
  EXPECT_EQ(env_seconds({"ORBEL_TEST_A", "ORBEL_TEST_B"}, 60), 60) << "infinite and negative values pass on";
  ::unsetenv("ORBEL_TEST_A");
  ::unsetenv("ORBEL_TEST_B");
  EXPECT_EQ(env_seconds({"ORBEL_TEST_A", "ORBEL_TEST_B"}, 90), 90);
}

TEST(Deadlines, SaturateInsteadOfOverflowing) {
  using std::chrono::steady_clock;
  // Casting a double this large to the clock's integer count would be undefined, so the limit has
  // to apply before the conversion.
  EXPECT_EQ(deadline_after(1e300), steady_clock::time_point::max());
  EXPECT_EQ(seconds_to_duration(std::numeric_limits<double>::quiet_NaN()), steady_clock::duration::zero());
  EXPECT_EQ(seconds_to_duration(-5), steady_clock::duration::zero());
  // 1.0005 s is 1000.5 ms, and the half millisecond is not cut off.
  EXPECT_EQ(seconds_to_ms_saturating(1.0005), 1001);
  EXPECT_GT(seconds_to_ms_saturating(1e300), 0);
}

}  // namespace
}  // namespace orbel
