// A drawing table that records every call and measures text with fixed
// metrics, so the painter's output can be checked exactly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "view/draw_ops.h"

namespace orbel::view_test {

struct DrawCall {
    std::string op;
    float x = 0, y = 0, w = 0, h = 0, radius = 0, line_width = 0;
    Rgba color{};
    TextStyle style{};
    std::string text;
    std::vector<PathCommand> path;
    Paint paint{};
};

// Every character (one UTF-8 sequence) is size / 2 wide, except U+200B,
// which is 0 wide; with tracking each character adds the tracking after
// it. Ascent 0.8 and descent 0.2 of the size.
class RecordingOps {
public:
    RecordingOps();
    const DrawOps* ops() const { return &table_; }

    std::vector<DrawCall> calls;
    int measure_calls = 0;

    void clear() { calls.clear(); }
    std::vector<DrawCall> of(const std::string& op) const;
    // The drawn texts, in order.
    std::vector<std::string> texts() const;
    const DrawCall* text_call(const std::string& text) const;
    int text_count(const std::string& text) const;

    static float char_width(TextStyle style, const char* text, int32_t length);

private:
    DrawOps table_{};
};

}  // namespace orbel::view_test
