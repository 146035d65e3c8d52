/*
 * Turns painter calls into DrawCall records that a test can look through. The table's user_data
 * carries the RecordingOps; the drawing and clip functions recover it through self and append to
 * calls, so the vector keeps the order of drawing. font_metrics and measure_text leave no
 * DrawCall: they answer by fixed arithmetic on the text style, and measure_text only raises a
 * counter. The queries at the end scan calls from the front by op name and text.
 */
#include "recording_ops.h"

namespace orbel::view_test {
namespace {

RecordingOps* self(void* user) { return static_cast<RecordingOps*>(user); }

// Counts the lead byte plus up to three continuation bytes (10xxxxxx), stopping at length:
// "\xC3\xA9x" gives 2 at pos 0. The result is at least 1, even on a stray byte, so the loop in
// measure_text always advances.
int32_t sequence_length(const char* text, int32_t length, int32_t pos) {
    int32_t next = pos + 1;
    while (next < length && next - pos < 4 && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    return next - pos;
}

void fill_rect(void* u, float x, float y, float w, float h, float radius, Rgba color) {
    DrawCall c;
    c.op = "fill_rect";
    c.x = x, c.y = y, c.w = w, c.h = h, c.radius = radius, c.color = color;
    self(u)->calls.push_back(c);
}

void stroke_rect(void* u, float x, float y, float w, float h, float radius, float line_width, Rgba color) {
    DrawCall c;
    c.op = "stroke_rect";
    c.x = x, c.y = y, c.w = w, c.h = h, c.radius = radius, c.line_width = line_width, c.color = color;
    self(u)->calls.push_back(c);
}

void fill_path(void* u, const PathCommand* commands, int32_t count, const Paint* paint) {
    DrawCall c;
    c.op = "fill_path";
    c.path.assign(commands, commands + count);
    c.paint = *paint;
    c.color = paint->color;
    self(u)->calls.push_back(c);
}

void stroke_path(void* u, const PathCommand* commands, int32_t count, float line_width, Rgba color) {
    DrawCall c;
    c.op = "stroke_path";
    c.path.assign(commands, commands + count);
    c.line_width = line_width;
    c.color = color;
    self(u)->calls.push_back(c);
}

void font_metrics(void*, TextStyle style, float* ascent, float* descent) {
    *ascent = 0.8f * style.size;
    *descent = 0.2f * style.size;
}

float measure_text(void* u, TextStyle style, const char* text, int32_t length) {
    // Counted before the empty check, so measuring an empty text counts too.
    ++self(u)->measure_calls;
    if (!text || length <= 0) return 0.0f;
    float width = 0.0f;
    for (int32_t p = 0; p < length;) {
        const int32_t n = sequence_length(text, length, p);
        // Tracking follows the last character as well: "ab" at size 20 with tracking 0.5 is 2 *
        // 10.5 = 21 wide.
        width += RecordingOps::char_width(style, text + p, n) + style.tracking;
        p += n;
    }
    return width;
}

void draw_text(void* u, TextStyle style, float x, float baseline, Rgba color, const char* text, int32_t length) {
    DrawCall c;
    c.op = "draw_text";
    c.x = x, c.y = baseline, c.color = color, c.style = style;
    c.text.assign(text, static_cast<size_t>(length));
    self(u)->calls.push_back(c);
}

void push_clip(void* u, float x, float y, float w, float h) {
    DrawCall c;
    c.op = "push_clip";
    c.x = x, c.y = y, c.w = w, c.h = h;
    self(u)->calls.push_back(c);
}

void pop_clip(void* u) {
    DrawCall c;
    c.op = "pop_clip";
    self(u)->calls.push_back(c);
}

}  // namespace

RecordingOps::RecordingOps() {
    // The table points back at this object, so a copy of the table still records here and must not
    // outlive it.
    table_.user_data = this;
    table_.fill_rect = fill_rect;
    table_.stroke_rect = stroke_rect;
    table_.fill_path = fill_path;
    table_.stroke_path = stroke_path;
    table_.font_metrics = font_metrics;
    table_.measure_text = measure_text;
    table_.draw_text = draw_text;
    table_.push_clip = push_clip;
    table_.pop_clip = pop_clip;
}

float RecordingOps::char_width(TextStyle style, const char* text, int32_t length) {
    // The length test comes first, so the three-byte string is built only from a sequence that has
    // three bytes.
    if (length == 3 && std::string(text, 3) == "\xE2\x80\x8B") return 0.0f;
    return style.size / 2.0f;
}

std::vector<DrawCall> RecordingOps::of(const std::string& op) const {
    std::vector<DrawCall> out;
    for (const DrawCall& c : calls)
        if (c.op == op) out.push_back(c);
    return out;
}

std::vector<std::string> RecordingOps::texts() const {
    std::vector<std::string> out;
    for (const DrawCall& c : calls)
        if (c.op == "draw_text") out.push_back(c.text);
    return out;
}

// Returns the first match as a pointer into calls; a later recorded call or clear() can leave it
// dangling.
const DrawCall* RecordingOps::text_call(const std::string& text) const {
    for (const DrawCall& c : calls)
        if (c.op == "draw_text" && c.text == text) return &c;
    return nullptr;
}

int RecordingOps::text_count(const std::string& text) const {
    int n = 0;
    for (const DrawCall& c : calls)
        if (c.op == "draw_text" && c.text == text) ++n;
    return n;
}

}  // namespace orbel::view_test
