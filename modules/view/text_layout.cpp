#include "view/text_layout.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr float kInvisibleAlpha = 0.002f;
// Nothing drawn right of the window's canvas can be seen.
constexpr float kCanvasWidth = 380.0f;
constexpr char kEllipsis[] = "\xE2\x80\xA6";
constexpr int32_t kEllipsisBytes = 3;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

int32_t next_char(const char* text, int32_t length, int32_t pos) {
    int32_t next = pos + 1;
    while (next < length && next - pos < 4 && is_continuation(text[next])) ++next;
    return next;
}

bool fits(float w, float limit) { return w <= limit; }

int32_t boundary_at_or_before(const char* text, int32_t pos) {
    while (pos > 0 && is_continuation(text[pos])) --pos;
    return pos;
}

// Widths of pieces of one text in one style.
//
// With tracking, a text's width is by definition the sum over its characters
// of their widths, each measured alone with the tracking after it, so each
// distinct character is
// measured once and widths grow one character at a time: laying out a
// megabyte of text costs one pass, not one measurement of the rest of the
// text per line. Without tracking, kerning makes widths non-additive and
// every piece is measured as a whole.
class Measurer {
public:
    Measurer(const DrawOps* ops, TextStyle style, const char* text, int32_t length)
        : ops_(ops), style_(style), text_(text), length_(length), per_char_(style.tracking != 0.0f) {}

    bool per_char() const { return per_char_; }

    float measure(int32_t from, int32_t to) const { return ui_measure(ops_, style_, text_ + from, to - from); }

    // The width a character adds, tracking included; *next receives the
    // offset after it.
    float advance(int32_t pos, int32_t* next) {
        const int32_t end = next_char(text_, length_, pos);
        *next = end;
        const auto lead = static_cast<unsigned char>(text_[pos]);
        if (end - pos == 1 && lead < 0x80) {
            if (!ascii_known_[lead]) {
                ascii_[lead] = ui_measure(ops_, style_, text_ + pos, 1);
                ascii_known_[lead] = true;
            }
            return ascii_[lead];
        }
        uint64_t key = static_cast<uint64_t>(end - pos) << 32;
        for (int32_t i = pos; i < end; ++i)
            key |= static_cast<uint64_t>(static_cast<unsigned char>(text_[i])) << (8 * (i - pos));
        auto found = other_.find(key);
        if (found != other_.end()) return found->second;
        const float width = ui_measure(ops_, style_, text_ + pos, end - pos);
        other_.emplace(key, width);
        return width;
    }

    // True when a running width that exceeds limit at pos can never come
    // back within it further on. Widths only shrink through characters
    // narrower than a negative tracking (zero-width marks); past the last of
    // them the answer is exact. Before it, the sum of every shrinking
    // advance still ahead bounds how far the width can fall; the margin
    // covers the rounding of a float running sum against that bound.
    bool cannot_come_back(int32_t pos, float sum, float limit) {
        constexpr double kShrinkMargin = 0.5;
        if (fits(sum, limit)) return false;
        if (std::isnan(sum)) return true;
        if (last_shrinking_ == kUnknown) find_shrinking();
        if (pos > last_shrinking_) return true;
        return static_cast<double>(sum) + shrink_ahead_[static_cast<size_t>(pos)] >
               static_cast<double>(limit) + kShrinkMargin;
    }

private:
    static constexpr int32_t kUnknown = -2;

    void find_shrinking() {
        last_shrinking_ = -1;
        for (int32_t p = 0, next = 0; p < length_; p = next)
            if (advance(p, &next) < 0.0f) last_shrinking_ = p;
        if (last_shrinking_ < 0) return;
        // shrink_ahead_[p]: the sum of the negative advances from p on.
        shrink_ahead_.assign(static_cast<size_t>(length_) + 1, 0.0);
        for (int32_t p = 0, next = 0; p < length_; p = next) {
            const float a = advance(p, &next);
            if (a < 0.0f) shrink_ahead_[static_cast<size_t>(p)] = a;
        }
        for (int32_t p = length_ - 1; p >= 0; --p)
            shrink_ahead_[static_cast<size_t>(p)] += shrink_ahead_[static_cast<size_t>(p) + 1];
    }

    const DrawOps* ops_;
    TextStyle style_;
    const char* text_;
    int32_t length_;
    bool per_char_;
    std::array<float, 128> ascii_{};
    std::array<bool, 128> ascii_known_{};
    std::unordered_map<uint64_t, float> other_;
    std::vector<double> shrink_ahead_;
    int32_t last_shrinking_ = kUnknown;
};

// Largest prefix of [from, to) whose width plus reserve is at most width.
int32_t fit_prefix_in(Measurer& m, const char* text, int32_t from, int32_t to, float width, float reserve) {
    if (m.per_char()) {
        int32_t best = from;
        float sum = 0.0f;
        for (int32_t p = from, next = from; p < to; p = next) {
            if (m.cannot_come_back(p, sum + reserve, width)) break;
            sum += m.advance(p, &next);
            if (next > to) break;
            if (fits(sum + reserve, width)) best = next;
        }
        return best - from;
    }
    int32_t lo = from, hi = to;
    while (lo < hi) {
        // The range's end is a boundary and may be the end of the text,
        // where there is no byte to look at.
        const int32_t probe = lo + (hi - lo + 1) / 2;
        int32_t mid = probe >= to ? to : boundary_at_or_before(text, probe);
        if (mid <= lo) {
            mid = next_char(text, to, lo);
            if (mid > hi) break;
        }
        if (fits(m.measure(from, mid) + reserve, width))
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo - from;
}

enum class LineEnd { Feed, Space, Text, Cut };

struct LineScan {
    int32_t end;   // where the line's text ends, trailing spaces included
    int32_t next;  // where the text goes on
    LineEnd kind;
};

bool is_break(const char* text, int32_t start, int32_t pos) {
    return text[pos] == '\n' || (text[pos] == ' ' && pos > start);
}

// The first break point at or after from of a line that begins at start.
int32_t first_break(const char* text, int32_t length, int32_t start, int32_t from) {
    int32_t p = from;
    while (p < length && !is_break(text, start, p)) ++p;
    return p;
}

LineScan end_at(const char* text, int32_t length, int32_t pos) {
    if (pos >= length) return {length, length, LineEnd::Text};
    if (text[pos] == '\n') return {pos, pos + 1, LineEnd::Feed};
    return {pos, pos, LineEnd::Space};
}

LineScan scan_line(Measurer& m, const char* text, int32_t length, int32_t start, float width, bool break_words) {
    int32_t last_fit = -1;
    int32_t word_fit = start;  // the longest prefix that fits while no break point did
    if (m.per_char()) {
        float sum = 0.0f;
        int32_t p = start;
        for (;;) {
            const bool at_end = p >= length;
            if (at_end || is_break(text, start, p)) {
                if (!fits(sum, width)) break;
                last_fit = p;
                if (at_end || text[p] == '\n') return end_at(text, length, p);
            }
            if (m.cannot_come_back(p, sum, width)) break;
            int32_t next = p;
            sum += m.advance(p, &next);
            if (last_fit < 0 && fits(sum, width)) word_fit = next;
            p = next;
        }
    } else {
        for (int32_t p = start;;) {
            const int32_t candidate = first_break(text, length, start, p);
            if (!fits(candidate == start ? 0.0f : m.measure(start, candidate), width)) break;
            last_fit = candidate;
            if (candidate >= length || text[candidate] == '\n') return end_at(text, length, candidate);
            p = candidate + 1;
        }
    }
    if (last_fit >= 0) return end_at(text, length, last_fit);
    // Not even an empty line fits (a negative width): a feed or the end of
    // the text still ends an empty line, as with the narrowest real width,
    // rather than being cut as a character of its own.
    if (start >= length || text[start] == '\n') return end_at(text, length, start);

    // Not even the first word fits. Its end is looked for only when the
    // line keeps it whole: for a cut word the scan above already knows the
    // longest prefix that fits, and seeking the end of a megabyte-long word
    // for every line would make the layout quadratic.
    if (!break_words) return end_at(text, length, first_break(text, length, start, start));
    int32_t cut = m.per_char() ? word_fit
                               : start + fit_prefix_in(m, text, start, first_break(text, length, start, start), width,
                                                       0.0f);
    if (cut <= start) cut = next_char(text, length, start);
    return {cut, cut, LineEnd::Cut};
}

std::string with_ellipsis(const char* text, int32_t length) {
    while (length > 0 && text[length - 1] == ' ') --length;
    std::string out(text, static_cast<size_t>(length));
    out += kEllipsis;
    return out;
}

}  // namespace

extern "C" {

float ui_measure(const DrawOps* ops, TextStyle style, const char* text, int32_t length) {
    if (!ops || !ops->measure_text || !text || length <= 0) return 0.0f;
    return ops->measure_text(ops->user_data, style, text, length);
}

void ui_metrics(UiState* s, const DrawOps* ops, TextStyle style, float* ascent, float* descent) {
    for (int32_t i = 0; i < s->metrics_count; ++i) {
        const UiMetricsEntry& e = s->metrics[i];
        if (e.font == style.font && e.size == style.size) {
            *ascent = e.ascent;
            *descent = e.descent;
            return;
        }
    }
    float a = 0.0f, d = 0.0f;
    if (ops && ops->font_metrics) ops->font_metrics(ops->user_data, style, &a, &d);
    if (s->metrics_count < UI_METRICS_CACHE) s->metrics[s->metrics_count++] = {style.font, style.size, a, d};
    *ascent = a;
    *descent = d;
}

Rgba blend_color(Rgba base, Rgba hover, float t) {
    if (t <= 0.0f) return base;
    if (t >= 1.0f) return hover;
    const float alpha = base.a + (hover.a - base.a) * t;
    if (!(alpha > 0.0f)) return {0.0f, 0.0f, 0.0f, alpha};
    auto mix = [&](float b, float h) { return ((h * hover.a - b * base.a) * t + b * base.a) / alpha; };
    return {mix(base.r, hover.r), mix(base.g, hover.g), mix(base.b, hover.b), alpha};
}

Rgba fade_color(Rgba color, float factor) {
    color.a *= factor;
    return color;
}

void draw_text_in_box(UiState* s, const DrawOps* ops, TextStyle style, float x, float top, float height, Rgba color,
                      const char* text, int32_t length) {
    if (!text || length <= 0 || color.a <= kInvisibleAlpha) return;
    float ascent = 0.0f, descent = 0.0f;
    ui_metrics(s, ops, style, &ascent, &descent);
    const float baseline = top + (height - (ascent + descent)) / 2.0f + ascent;
    if (ops && ops->draw_text) ops->draw_text(ops->user_data, style, x, baseline, color, text, length);
}

int32_t break_lines(const DrawOps* ops, TextStyle style, const char* text, int32_t length, float width,
                    int32_t break_words, UiLine* lines, int32_t max_lines, int32_t* stop) {
    if (!text || length < 0) length = 0;
    Measurer m(ops, style, text, length);
    int32_t pos = 0, count = 0;
    bool after_feed = false;
    while (count < max_lines && lines && (pos < length || after_feed)) {
        const int32_t start = pos;
        const LineScan line = scan_line(m, text, length, start, width, break_words != 0);
        int32_t end = line.end;
        while (end > start && text[end - 1] == ' ') --end;
        lines[count++] = {start, end - start};
        pos = line.next;
        after_feed = line.kind == LineEnd::Feed;
        if (line.kind == LineEnd::Space)
            while (pos < length && text[pos] == ' ') ++pos;
    }
    if (stop) *stop = pos;
    return count;
}

int32_t fit_prefix(const DrawOps* ops, TextStyle style, const char* text, int32_t length, float width,
                   float reserve) {
    if (!text || length <= 0) return 0;
    Measurer m(ops, style, text, length);
    return fit_prefix_in(m, text, 0, length, width, reserve);
}

float ui_text_width(const DrawOps* ops, TextStyle style, const char* text, int32_t length) {
    if (!text || length <= 0) return 0.0f;
    Measurer m(ops, style, text, length);
    if (!m.per_char()) return m.measure(0, length);
    float sum = 0.0f;
    for (int32_t p = 0, next = 0; p < length; p = next) sum += m.advance(p, &next);
    return sum;
}

int32_t text_fits(const DrawOps* ops, TextStyle style, const char* text, int32_t length, float limit) {
    if (!text || length <= 0) return fits(0.0f, limit);
    Measurer m(ops, style, text, length);
    if (!m.per_char()) return fits(m.measure(0, length), limit);
    float sum = 0.0f;
    for (int32_t p = 0, next = 0; p < length; p = next) {
        if (m.cannot_come_back(p, sum, limit)) return 0;
        sum += m.advance(p, &next);
    }
    return fits(sum, limit);
}

void layout_paragraph(UiState* s, const DrawOps* ops, UiParagraphLayout* layout, TextStyle style, const char* text,
                      float width, int32_t max_lines) {
    if (!text) text = "";
    if (layout->valid && layout->text == text && layout->model_counter == s->model_counter && layout->width == width)
        return;
    std::free(layout->last_line);
    layout->last_line = nullptr;
    const size_t full = std::strlen(text);
    const auto length = static_cast<int32_t>(full > INT32_MAX ? INT32_MAX : full);
    if (max_lines > UI_PARAGRAPH_LINES) max_lines = UI_PARAGRAPH_LINES;
    int32_t stop = 0;
    layout->line_count = break_lines(ops, style, text, length, width, 0, layout->lines, max_lines, &stop);
    if (layout->line_count > 0 && layout->line_count == max_lines && stop < length) {
        UiLine& last = layout->lines[layout->line_count - 1];
        const float reserve = ui_measure(ops, style, kEllipsis, kEllipsisBytes);
        const int32_t kept = fit_prefix(ops, style, text + last.start, length - last.start, width, reserve);
        const std::string cut = with_ellipsis(text + last.start, kept);
        layout->last_line = static_cast<char*>(std::malloc(cut.size() + 1));
        if (layout->last_line) std::memcpy(layout->last_line, cut.c_str(), cut.size() + 1);
    }
    for (int32_t i = 0; i < layout->line_count; ++i) {
        const bool cut = i == layout->line_count - 1 && layout->last_line;
        const char* line = cut ? layout->last_line : text + layout->lines[i].start;
        const int32_t bytes = cut ? static_cast<int32_t>(std::strlen(line)) : layout->lines[i].length;
        layout->line_widths[i] = ui_text_width(ops, style, line, bytes);
    }
    layout->text = text;
    layout->model_counter = s->model_counter;
    layout->width = width;
    layout->valid = 1;
}

void draw_paragraph(UiState* s, const DrawOps* ops, const UiParagraphLayout* layout, TextStyle style,
                    const char* text, float x, float top, float width, float line_height, int32_t centred,
                    Rgba color) {
    if (color.a <= kInvisibleAlpha || !text) return;
    for (int32_t i = 0; i < layout->line_count; ++i) {
        const char* line = text + layout->lines[i].start;
        int32_t length = layout->lines[i].length;
        if (i == layout->line_count - 1 && layout->last_line) {
            line = layout->last_line;
            length = static_cast<int32_t>(std::strlen(line));
        }
        float left = x;
        if (centred) left = x + (width - layout->line_widths[i]) / 2.0f;
        const float box_top = top + static_cast<float>(i) * line_height;
        // A single word is kept whole however long it is; only the part of
        // it that can land on the canvas (with an em to spare for glyphs
        // that reach past their advance) is handed to the drawing table.
        const float spare = std::fabs(style.size);
        if (style.tracking != 0.0f && left < -spare) {
            Measurer m(ops, style, line, length);
            int32_t from = 0;
            for (int32_t next = 0; from < length; from = next) {
                const float advance = m.advance(from, &next);
                if (!(left + advance <= -spare)) break;
                left += advance;
            }
            line += from;
            length -= from;
        }
        if (style.tracking != 0.0f && length > 0 && std::isfinite(left)) {
            Measurer m(ops, style, line, length);
            float right = left;
            int32_t to = 0;
            for (int32_t next = 0; to < length && right < kCanvasWidth + spare; to = next)
                right += m.advance(to, &next);
            length = to;
        }
        draw_text_in_box(s, ops, style, left, box_top, line_height, color, line, length);
    }
}

void draw_line_clipped(UiState* s, const DrawOps* ops, TextStyle style, float x, float baseline, Rgba color,
                       const char* text, int32_t length, float max_width) {
    (void)s;
    if (!text || length <= 0 || !ops || !ops->draw_text) return;
    std::string cut;
    if (!orbel::view::clip_line(ops, style, text, length, max_width, &cut)) {
        ops->draw_text(ops->user_data, style, x, baseline, color, text, length);
        return;
    }
    ops->draw_text(ops->user_data, style, x, baseline, color, cut.data(), static_cast<int32_t>(cut.size()));
}

}  // extern "C"

namespace orbel::view {

bool clip_line(const DrawOps* ops, TextStyle style, const char* text, int32_t length, float max_width,
               std::string* cut) {
    // The small allowance keeps a text measured at exactly its room from
    // losing its last character to rounding.
    constexpr float kFitAllowance = 0.01f;
    if (!text || length <= 0 || text_fits(ops, style, text, length, max_width + kFitAllowance)) return false;
    const float reserve = ui_measure(ops, style, kEllipsis, kEllipsisBytes);
    const int32_t kept = fit_prefix(ops, style, text, length, max_width, reserve);
    *cut = with_ellipsis(text, kept);
    return true;
}

}  // namespace orbel::view
