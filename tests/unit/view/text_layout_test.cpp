#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "recording_ops.h"
#include "view/text_layout.h"
#include "view/view.h"

namespace orbel::view_test {
namespace {

constexpr char kE[] = "\xC3\xA9";      // é, two bytes
constexpr char kZw[] = "\xE2\x80\x8B";  // zero-width space, three bytes
constexpr char kEllipsis[] = "\xE2\x80\xA6";

std::string repeat(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// A heap copy of exactly the text's bytes, with no terminator after them, so
// the address sanitizer reports any read past the length.
std::unique_ptr<char[]> exact_copy(const std::string& text) {
    std::unique_ptr<char[]> copy(new char[text.size()]);
    std::memcpy(copy.get(), text.data(), text.size());
    return copy;
}

struct Broken {
    std::vector<std::string> lines;
    int32_t stop = 0;
};

Broken run_break(const std::string& text, float width, bool break_words, int32_t max_lines, float tracking) {
    RecordingOps rec;
    const TextStyle style{1, 20.0f, tracking};  // characters are 10 wide
    std::vector<UiLine> lines(static_cast<size_t>(max_lines) + 1);
    Broken out;
    const auto bytes = exact_copy(text);
    const auto length = static_cast<int32_t>(text.size());
    const int32_t n = break_lines(rec.ops(), style, bytes.get(), length, width, break_words ? 1 : 0, lines.data(),
                                  max_lines, &out.stop);
    for (int32_t i = 0; i < n; ++i) {
        EXPECT_TRUE(lines[i].start >= 0 && lines[i].length >= 0 && lines[i].start + lines[i].length <= length)
            << "line " << i << " at " << lines[i].start << " of " << lines[i].length << " bytes";
        out.lines.push_back(text.substr(static_cast<size_t>(lines[i].start), static_cast<size_t>(lines[i].length)));
    }
    return out;
}

struct BreakCase {
    const char* name;
    std::string text;
    float width;
    bool break_words;
    int32_t max_lines;
    std::vector<std::string> lines;
    int32_t stop;
};

// Widths are chosen with room to spare so that the cases hold both when
// pieces are measured whole (no tracking) and when each character adds a
// tracking of 0.5 (measured one character at a time).
TEST(BreakLines, TableOfCases) {
    const std::vector<BreakCase> cases = {
        {"two words wrap", "hello world", 60, false, 8, {"hello", "world"}, 11},
        {"fits on one line", "hello world", 200, false, 8, {"hello world"}, 11},
        {"grows to the last word that fits", "aa bb cc dd", 85, false, 8, {"aa bb cc", "dd"}, 11},
        {"blank line from two feeds", "a\n\nb", 100, false, 8, {"a", "", "b"}, 4},
        {"final feed gives an empty last line", "a\n", 100, false, 8, {"a", ""}, 2},
        {"feed ends a line that fits", "ab cd\nef", 200, false, 8, {"ab cd", "ef"}, 8},
        {"long word kept whole", "abcdefghij", 35, false, 8, {"abcdefghij"}, 10},
        {"long word broken", "abcdefghij", 35, true, 8, {"abc", "def", "ghi", "j"}, 10},
        {"long word after a short one", "ab cdefghij", 35, false, 8, {"ab", "cdefghij"}, 11},
        {"spaces after a break are skipped", "ab   cd", 30, false, 8, {"ab", "cd"}, 7},
        {"only spaces left ends layout", "ab   ", 30, false, 8, {"ab"}, 5},
        {"trailing spaces before a feed dropped", "ab  \ncd", 100, false, 8, {"ab", "cd"}, 7},
        {"leading spaces kept", "  ab", 100, false, 8, {"  ab"}, 4},
        {"stops at the line limit", "one two three four", 40, false, 2, {"one", "two"}, 8},
        {"feed at the end with no line left", "ab\n", 100, false, 1, {"ab"}, 3},
        {"multi-byte word broken at characters", repeat(kE, 5), 25, true, 8,
         {repeat(kE, 2), repeat(kE, 2), kE}, 10},
        {"multi-byte words wrap", std::string(kE) + kE + " " + kE, 25, false, 8,
         {std::string(kE) + kE, kE}, 7},
        {"tiny width breaks every character", "ab" + std::string(kE), 1, true, 8, {"a", "b", kE}, 4},
        {"tiny width keeps words without breaking", "ab cd", 1, false, 8, {"ab", "cd"}, 5},
        {"zero width still advances", std::string(kE) + "x", 0, true, 8, {kE, "x"}, 3},
        {"empty text", "", 100, true, 8, {}, 0},
    };
    for (const BreakCase& c : cases) {
        for (const float tracking : {0.0f, 0.5f}) {
            const Broken got = run_break(c.text, c.width, c.break_words, c.max_lines, tracking);
            EXPECT_EQ(got.lines, c.lines) << c.name << " (tracking " << tracking << ")";
            EXPECT_EQ(got.stop, c.stop) << c.name << " (tracking " << tracking << ")";
        }
    }
}

// With a negative tracking a character narrower than the tracking takes
// width away, so a word that overflows part-way can fit again by its end.
// The word must then be kept on the line, exactly as measuring it whole does.
TEST(BreakLines, WordThatShrinksBackStillFits) {
    const std::string word = "abc" + repeat(kZw, 10);
    const std::string text = word + " d";
    // a, b and c add 9 each (27), every zero-width space takes 1 away.
    const Broken got = run_break(text, 25, true, 8, -1.0f);
    EXPECT_EQ(got.lines, (std::vector<std::string>{word, "d"}));

    // One shrinking character is not enough to bring "abc" back: the word is
    // cut as usual, and the cut lines around the mark keep it.
    const Broken cut = run_break("abc" + std::string(kZw) + "defgh i", 25, true, 8, -1.0f);
    EXPECT_EQ(cut.lines, (std::vector<std::string>{"ab", "c" + std::string(kZw) + "d", "ef", "gh", "i"}));
}

// A width where not even an empty line fits (negative, or not a number)
// lays the text out as the tiniest positive width does: one character per
// line, and a feed or the end of the text still ends a line of its own.
TEST(BreakLines, NothingFitsStillEndsLinesAtFeedsAndTheEnd) {
    struct Case {
        std::string text;
        float width;
        float tracking;
        bool break_words;
        std::vector<std::string> lines;
        int32_t stop;
    };
    const float nan = std::nanf("");
    const std::vector<Case> cases = {
        {"a\n", 1, 0.0f, true, {"a", "", ""}, 2},
        {"a\n", -1, 0.0f, true, {"a", "", ""}, 2},
        {"a\n", -1, 0.5f, true, {"a", "", ""}, 2},
        {"a\n", nan, 0.0f, true, {"a", "", ""}, 2},
        {"a\n", nan, 0.5f, true, {"a", "", ""}, 2},
        {"a\n", -1, 0.0f, false, {"a", ""}, 2},
        {"a\n", -1, 0.5f, false, {"a", ""}, 2},
        {"\n", -1, 0.0f, true, {"", ""}, 1},
        {"\n", nan, 0.5f, true, {"", ""}, 1},
        {"a\nb", -1, 0.5f, true, {"a", "", "b"}, 3},
        {"ab", -1, 0.0f, true, {"a", "b"}, 2},
        {std::string(kE) + "\n", -1, 0.5f, true, {kE, "", ""}, 3},
        // The zero-width space fits where an empty line does not; after it
        // the feed ends its line as usual.
        {std::string(kZw) + "\n", -0.05f, -0.065f, true, {kZw, ""}, 4},
        {std::string(kZw) + "\n", -0.05f, 0.0f, true, {kZw, "", ""}, 4},
    };
    for (const Case& c : cases) {
        const Broken got = run_break(c.text, c.width, c.break_words, 8, c.tracking);
        EXPECT_EQ(got.lines, c.lines) << c.text << " width " << c.width << " tracking " << c.tracking;
        EXPECT_EQ(got.stop, c.stop) << c.text << " width " << c.width << " tracking " << c.tracking;
    }
}

TEST(BreakLines, HugeLineIsMeasuredOncePerDistinctCharacter) {
    const std::string text(200000, 'x');
    RecordingOps rec;
    const TextStyle style{5, 11.0f, -0.065f};
    std::vector<UiLine> lines(text.size() + 2);
    int32_t stop = 0;
    const int32_t n = break_lines(rec.ops(), style, text.data(), static_cast<int32_t>(text.size()), 316.0f, 1,
                                  lines.data(), static_cast<int32_t>(lines.size()), &stop);
    // 'x' advances 5.435: 58 fit in 316.
    ASSERT_EQ(lines[0].length, 58);
    EXPECT_EQ(n, static_cast<int32_t>((text.size() + 57) / 58));
    EXPECT_EQ(stop, static_cast<int32_t>(text.size()));
    EXPECT_LT(rec.measure_calls, 10);
}

TEST(FitPrefix, LargestFittingPrefixAtCharacterBoundaries) {
    struct Case {
        std::string text;
        float width;
        float reserve;
        int32_t bytes;
    };
    const std::vector<Case> cases = {
        {"abcdef", 35, 0, 3},
        {"abcdef", 35, 10, 2},
        {"abcdef", 100, 0, 6},
        {"abcdef", 5, 0, 0},
        {repeat(kE, 4), 35, 0, 6},
        {"a" + std::string(kE) + "b", 15, 0, 1},
        {"a" + std::string(kE) + "b", 25, 0, 3},
        {"ab", 15, 0, 1},
        {"ab", 25, 0, 2},
        {"a" + std::string(kE), 100, 0, 3},
        {"", 10, 0, 0},
    };
    RecordingOps rec;
    for (const Case& c : cases)
        for (const float tracking : {0.0f, 0.5f}) {
            const TextStyle style{1, 20.0f, tracking};
            const auto bytes = exact_copy(c.text);
            EXPECT_EQ(fit_prefix(rec.ops(), style, bytes.get(), static_cast<int32_t>(c.text.size()), c.width,
                                 c.reserve),
                      c.bytes)
                << c.text << " width " << c.width << " tracking " << tracking;
        }
}

class ParagraphTest : public ::testing::Test {
protected:
    void SetUp() override { state = ui_state_new(2); }
    void TearDown() override { ui_state_free(state); }
    UiState* state = nullptr;
    RecordingOps rec;
};

TEST_F(ParagraphTest, OverflowEndsTheLastLineInAnEllipsisWithoutASpace) {
    const TextStyle style{1, 20.0f, 0.0f};
    const char* text = "aaaa bbbb cccc";  // three lines of 4 at width 45
    UiParagraphLayout layout{};
    layout_paragraph(state, rec.ops(), &layout, style, text, 45.0f, 2);
    ASSERT_EQ(layout.line_count, 2);
    ASSERT_NE(layout.last_line, nullptr);
    // "bbbb " fits in 45 with the ellipsis (10) reserved only as "bbb".
    EXPECT_EQ(std::string(layout.last_line), std::string("bbb") + kEllipsis);

    draw_paragraph(state, rec.ops(), &layout, style, text, 0.0f, 100.0f, 45.0f, 19.0f, 0, {1, 1, 1, 1});
    EXPECT_EQ(rec.texts(), (std::vector<std::string>{"aaaa", std::string("bbb") + kEllipsis}));
    std::free(layout.last_line);
}

TEST_F(ParagraphTest, TrailingSpaceBeforeTheEllipsisIsDropped) {
    const TextStyle style{1, 20.0f, 0.0f};
    const char* text = "aa bb cc dd";
    UiParagraphLayout layout{};
    // One line "aa bb" shows; the cut of the whole text with room for the
    // ellipsis is "aa bb ", whose space must not stay before the ellipsis.
    layout_paragraph(state, rec.ops(), &layout, style, text, 70.0f, 1);
    ASSERT_EQ(layout.line_count, 1);
    ASSERT_NE(layout.last_line, nullptr);
    EXPECT_EQ(std::string(layout.last_line), std::string("aa bb") + kEllipsis);

    layout_paragraph(state, rec.ops(), &layout, style, "aa b cc", 45.0f, 1);
    ASSERT_NE(layout.last_line, nullptr);
    EXPECT_EQ(std::string(layout.last_line), std::string("aa") + kEllipsis);
    std::free(layout.last_line);
}

TEST_F(ParagraphTest, LayoutIsReusedUntilTextCounterOrWidthChanges) {
    const TextStyle style{1, 20.0f, 0.0f};
    const char* text = "aaaa bbbb";
    UiParagraphLayout layout{};
    layout_paragraph(state, rec.ops(), &layout, style, text, 45.0f, 2);
    const int before = rec.measure_calls;
    layout_paragraph(state, rec.ops(), &layout, style, text, 45.0f, 2);
    EXPECT_EQ(rec.measure_calls, before);
    layout_paragraph(state, rec.ops(), &layout, style, text, 200.0f, 2);
    EXPECT_GT(rec.measure_calls, before);
    EXPECT_EQ(layout.line_count, 1);
    std::free(layout.last_line);
}

TEST_F(ParagraphTest, CentredLinesAndInvisibleColour) {
    const TextStyle style{1, 20.0f, 0.0f};
    const char* text = "ab cdef";
    UiParagraphLayout layout{};
    layout_paragraph(state, rec.ops(), &layout, style, text, 45.0f, 2);
    draw_paragraph(state, rec.ops(), &layout, style, text, 10.0f, 100.0f, 60.0f, 20.0f, 1, {1, 1, 1, 1});
    const auto texts = rec.of("draw_text");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_FLOAT_EQ(texts[0].x, 10.0f + (60.0f - 20.0f) / 2.0f);
    EXPECT_FLOAT_EQ(texts[1].x, 10.0f + (60.0f - 40.0f) / 2.0f);
    // Box of 20 with ascent 16 and descent 4: the baseline is 16 below its top.
    EXPECT_FLOAT_EQ(texts[0].y, 116.0f);
    EXPECT_FLOAT_EQ(texts[1].y, 136.0f);

    rec.clear();
    draw_paragraph(state, rec.ops(), &layout, style, text, 10.0f, 100.0f, 60.0f, 20.0f, 1, {1, 1, 1, 0.002f});
    EXPECT_TRUE(rec.calls.empty());
    std::free(layout.last_line);
}

TEST_F(ParagraphTest, ClippedLine) {
    const TextStyle style{1, 20.0f, 0.0f};
    struct Case {
        std::string text;
        float max_width;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"abcd", 40.0f, "abcd"},
        {"abcd", 39.995f, "abcd"},  // within the rounding allowance
        {"abcdef", 40.0f, std::string("abc") + kEllipsis},
        {"ab cdef", 45.0f, std::string("ab") + kEllipsis},
        {"abcdef", 5.0f, kEllipsis},
        {repeat(kE, 6), 40.0f, repeat(kE, 3) + kEllipsis},
    };
    for (const Case& c : cases) {
        rec.clear();
        draw_line_clipped(state, rec.ops(), style, 0.0f, 10.0f, {1, 1, 1, 1}, c.text.data(),
                          static_cast<int32_t>(c.text.size()), c.max_width);
        EXPECT_EQ(rec.texts(), std::vector<std::string>{c.shown}) << c.text;
    }
}

TEST(Metrics, CachedPerFontAndSizeUpToTwentyFourEntries) {
    UiState* state = ui_state_new(2);
    RecordingOps rec;
    int asked = 0;
    DrawOps counting = *rec.ops();
    static int* counter = nullptr;
    counter = &asked;
    counting.font_metrics = [](void*, TextStyle style, float* a, float* d) {
        ++*counter;
        *a = style.size;
        *d = 1.0f;
    };
    float a = 0, d = 0;
    for (int round = 0; round < 2; ++round)
        for (int size = 1; size <= 30; ++size) ui_metrics(state, &counting, {1, float(size), 0}, &a, &d);
    // The first 24 sizes come from the cache the second time round.
    EXPECT_EQ(asked, 30 + 6);
    ui_metrics(state, &counting, {2, 1.0f, 0}, &a, &d);
    EXPECT_EQ(asked, 37);
    EXPECT_FLOAT_EQ(a, 1.0f);
    ui_state_free(state);
}

TEST(BlendColor, PremultipliedBlend) {
    const Rgba base{1, 0, 0, 0.5f};
    const Rgba hover{0, 0, 1, 1.0f};
    const Rgba start = blend_color(base, hover, 0.0f);
    EXPECT_FLOAT_EQ(start.r, 1.0f);
    EXPECT_FLOAT_EQ(start.a, 0.5f);
    const Rgba end = blend_color(base, hover, 1.5f);
    EXPECT_FLOAT_EQ(end.b, 1.0f);
    const Rgba mid = blend_color(base, hover, 0.5f);
    EXPECT_FLOAT_EQ(mid.a, 0.75f);
    EXPECT_FLOAT_EQ(mid.r, 0.25f / 0.75f);
    EXPECT_FLOAT_EQ(mid.b, 0.5f / 0.75f);
    const Rgba none = blend_color({1, 1, 1, 0}, {1, 1, 1, 0}, 0.5f);
    EXPECT_FLOAT_EQ(none.r, 0.0f);
    EXPECT_FLOAT_EQ(none.a, 0.0f);
}

}  // namespace
}  // namespace orbel::view_test
