/*
 * Turns UI state into DrawOps calls: the controls take palette colours, blend in the hover
 * animation at the given time, and fade the result by the caller's alpha. Palette, animations,
 * focus, hit boxes and the path buffer are shared through UiState. Buttons add their hit boxes as
 * they draw, so the table follows drawing order. A settings row takes two calls, since
 * draw_row_description needs the title box that draw_row_title returns. Icons are built in the
 * shared path buffer, scaled in place and stroked.
 */
#include "view/controls.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "view/text_layout.h"
#include "view/view_model.h"

namespace {

constexpr float kTracking = -0.065f;
constexpr float kFocusRingGap = 3.0f;
constexpr float kFocusRingWidth = 2.0f;
constexpr float kFocusRingAlpha = 0.35f;
constexpr float kDisabledOpacity = 0.4f;
constexpr float kPressShrink = 0.03f;
constexpr float kIconButtonSize = 30.0f;
// Side of the square in which icon coordinates are written; draw_icon scales from it to the
// requested size.
constexpr float kIconBox = 24.0f;
constexpr float kCanvasWidth = 380.0f;
constexpr float kStatusBoxHeight = 20.0f;
// Control offset of a cubic quarter circle of radius 2.
constexpr float kArc = 1.1046f;

// Null counts as empty. The length is in bytes, not characters, as DrawOps expects.
int32_t text_length(const char* text) { return text ? static_cast<int32_t>(std::strlen(text)) : 0; }

Rgba color_of(const UiState* s, int slot) { return s->palette[slot]; }

// An id that ui_valid_button refuses reads as not hovered and never indexes the array.
float hover_of(const UiState* s, int32_t id, double now) {
    return ui_valid_button(id) ? anim_value(&s->hover[id], now) : 0.0f;
}

float press_of(const UiState* s, int32_t id, double now) {
    return ui_valid_button(id) ? anim_value(&s->press[id], now) : 0.0f;
}

// Appends to a buffer the caller owns, which must hold UI_PATH_SCRATCH commands. Further commands
// are dropped silently, so count() stays within the buffer.
class PathBuilder {
public:
    explicit PathBuilder(PathCommand* out) : out_(out) {}
    void move(float x, float y) { add({PATH_MOVE_TO, x, y, 0, 0, 0, 0}); }
    void line(float x, float y) { add({PATH_LINE_TO, x, y, 0, 0, 0, 0}); }
    void cubic(float c1x, float c1y, float c2x, float c2y, float x, float y) {
        add({PATH_CUBIC_TO, x, y, c1x, c1y, c2x, c2y});
    }
    void close() { add({PATH_CLOSE, 0, 0, 0, 0, 0, 0}); }
    void segment(float x1, float y1, float x2, float y2) {
        move(x1, y1);
        line(x2, y2);
    }
    // The radius is fixed at 2, because kArc (2 * 0.5523) fits that radius only.
    void circle(float cx, float cy) {
        move(cx + 2, cy);
        cubic(cx + 2, cy + kArc, cx + kArc, cy + 2, cx, cy + 2);
        cubic(cx - kArc, cy + 2, cx - 2, cy + kArc, cx - 2, cy);
        cubic(cx - 2, cy - kArc, cx - kArc, cy - 2, cx, cy - 2);
        cubic(cx + kArc, cy - 2, cx + 2, cy - kArc, cx + 2, cy);
        close();
    }
    int32_t count() const { return count_; }

private:
    void add(PathCommand c) {
        if (count_ < UI_PATH_SCRATCH) out_[count_++] = c;
    }
    PathCommand* out_;
    int32_t count_ = 0;
};

// A page with three rounded corners. Closing the first figure draws the diagonal from (19, 8) to
// (14, 3) that cuts the fourth; the second figure stays open and adds the fold.
void document_outline(PathBuilder& p) {
    p.move(14, 3);
    p.line(7, 3);
    p.cubic(7 - kArc, 3, 5, 5 - kArc, 5, 5);
    p.line(5, 19);
    p.cubic(5, 19 + kArc, 7 - kArc, 21, 7, 21);
    p.line(17, 21);
    p.cubic(17 + kArc, 21, 19, 19 + kArc, 19, 19);
    p.line(19, 8);
    p.close();
    p.move(14, 3);
    p.line(14, 8);
    p.line(19, 8);
}

}  // namespace

extern "C" {

// When the table is full the new box is dropped and the earlier ones stay, so a control can be
// drawn yet have no hit box.
void ui_register_box(UiState* s, int32_t id, float x, float y, float w, float h, float radius, int32_t enabled,
                     int32_t active, int32_t scroll_group) {
    if (s->hit_count >= UI_MAX_HIT_BOXES) return;
    s->hit_boxes[s->hit_count++] = {id, x, y, w, h, radius, enabled, active, scroll_group};
}

// The radius is the ring's own, so callers add the gap to the control's radius: an icon button
// passes 8 + 3 = 11. The id < 0 test keeps a control with a negative id from matching a negative
// focused_id.
void draw_focus_ring(UiState* s, const DrawOps* ops, int32_t id, float x, float y, float w, float h, float radius,
                     float alpha) {
    if (!s->focus_visible || s->focused_id != id || id < 0) return;
    ops->stroke_rect(ops->user_data, x - kFocusRingGap, y - kFocusRingGap, w + 2 * kFocusRingGap,
                     h + 2 * kFocusRingGap, radius, kFocusRingWidth,
                     fade_color(color_of(s, UI_COLOR_TEXT), kFocusRingAlpha * alpha));
}

// A press shrinks the fill, outline and label about the centre, while the focus ring and hit box
// keep the full size, so the target does not change during a click. With w = 100 and a press value
// of 1, scale is 0.97, sw is 97 and sx is x + 1.5. A disabled button ignores hover and press and
// is drawn at 0.4 opacity.
void draw_pill_button(UiState* s, const DrawOps* ops, int32_t id, float x, float y, float w, float h, int32_t kind,
                      const char* label, float font_size, int32_t enabled, float alpha, int32_t register_box,
                      int32_t scroll_group, double now) {
    float hover = 0.0f, scale = 1.0f, opacity = kDisabledOpacity;
    if (enabled) {
        hover = hover_of(s, id, now);
        scale = 1.0f - kPressShrink * press_of(s, id, now);
        opacity = 1.0f;
    }
    const TextStyle style{3, font_size * scale, kTracking};
    int fill = UI_COLOR_ACCENT, fill_hover = UI_COLOR_ACCENT_HOVER, text = UI_COLOR_TEXT_ON_ACCENT;
    if (kind == PILL_SECONDARY) {
        fill = UI_COLOR_SUBTLE_FILL;
        fill_hover = UI_COLOR_HOVER_FILL;
        text = UI_COLOR_TEXT;
    } else if (kind == PILL_DANGER) {
        fill = UI_COLOR_DANGER_TINT;
        fill_hover = UI_COLOR_HOVER_FILL;
        text = UI_COLOR_DANGER;
    }
    const float sx = x + (1.0f - scale) * w / 2.0f, sy = y + (1.0f - scale) * h / 2.0f;
    const float sw = w * scale, sh = h * scale;
    const Rgba fill_color = blend_color(color_of(s, fill), color_of(s, fill_hover), hover);
    ops->fill_rect(ops->user_data, sx, sy, sw, sh, sh / 2.0f, fade_color(fill_color, opacity * alpha));
    // The inset is half the line width, and the radius shrinks with it, so a stroke centred on its
    // path stays within the fill.
    if (kind == PILL_SECONDARY)
        ops->stroke_rect(ops->user_data, sx + 0.5f, sy + 0.5f, sw - 1.0f, sh - 1.0f, sh / 2.0f - 0.5f, 1.0f,
                         fade_color(color_of(s, UI_COLOR_HAIRLINE), opacity * alpha));
    const int32_t length = text_length(label);
    // Measured in the already scaled style, so the label stays centred while the pill shrinks.
    const float label_width = ui_measure(ops, style, label, length);
    draw_text_in_box(s, ops, style, sx + (sw - label_width) / 2.0f, sy, sh,
                     fade_color(color_of(s, text), opacity * alpha), label, length);
    draw_focus_ring(s, ops, id, x, y, w, h, h / 2.0f + kFocusRingGap, alpha);
    if (!register_box) return;
    float bx = x, by = y, bw = w, bh = h;
    // A group of -1 means the button does not scroll. Otherwise its box is cut to the viewport, so
    // the part scrolled out of view is not registered: with a viewport from y = 100 to 300, a
    // button at y = 290 of height 30 keeps a box 10 high.
    if (scroll_group != -1) {
        const UiRect& vp = s->scroll_viewport[0];
        const float left = std::max(bx, vp.x), top = std::max(by, vp.y);
        const float right = std::min(bx + bw, vp.x + vp.w), bottom = std::min(by + bh, vp.y + vp.h);
        bx = left;
        by = top;
        bw = right - left;
        bh = bottom - top;
        // A button wholly outside the viewport gives a zero or negative side. The negated tests
        // also reject NaN.
        if (!(bw > 0.0f) || !(bh > 0.0f)) return;
    }
    // A disabled button is registered too, with its enabled flag at 0.
    ui_register_box(s, id, bx, by, bw, bh, h / 2.0f, enabled ? 1 : 0, 1, scroll_group);
}

// The measured label width sets both the drawn position and the hit box, so the target is exactly
// as wide as the text.
void draw_link_button(UiState* s, const DrawOps* ops, int32_t id, float centre_x, float top, float box_height,
                      const char* label, float alpha, int32_t register_box, double now) {
    const TextStyle style{2, 12.0f, kTracking};
    const Rgba color = fade_color(
        blend_color(color_of(s, UI_COLOR_SECONDARY_TEXT), color_of(s, UI_COLOR_TEXT), hover_of(s, id, now)), alpha);
    const int32_t length = text_length(label);
    const float width = ui_measure(ops, style, label, length);
    const float left = centre_x - width / 2.0f;
    draw_text_in_box(s, ops, style, left, top, box_height, color, label, length);
    draw_focus_ring(s, ops, id, left, top, width, box_height, 5.0f, alpha);
    if (register_box && box_height > 0.0f && width > 0.0f)
        ui_register_box(s, id, left, top, width, box_height, 2.0f, 1, 1, -1);
}

void draw_icon_button(UiState* s, const DrawOps* ops, int32_t id, float x, float y, int32_t icon, float stroke_width,
                      float alpha, int32_t register_box, double now) {
    const float hover = hover_of(s, id, now);
    if (hover > 0.0f)
        ops->fill_rect(ops->user_data, x, y, kIconButtonSize, kIconButtonSize, 8.0f,
                       fade_color(color_of(s, UI_COLOR_SUBTLE_FILL), alpha * hover));
    const Rgba color =
        fade_color(blend_color(color_of(s, UI_COLOR_FAINT_TEXT), color_of(s, UI_COLOR_TEXT), hover), alpha);
    // The 17 DIP icon is centred in the 30 DIP button: 6.5 + 17 + 6.5.
    draw_icon(s, ops, icon, x + 6.5f, y + 6.5f, 17.0f, stroke_width, color);
    draw_focus_ring(s, ops, id, x, y, kIconButtonSize, kIconButtonSize, 11.0f, alpha);
    if (register_box) ui_register_box(s, id, x, y, kIconButtonSize, kIconButtonSize, 8.0f, 1, 1, -1);
}

// Without a value the message is centred on the canvas. With one, the message starts at 56 and the
// value ends at 324. A value 40 wide leaves the message 268 - 40 - 8 = 220, so it ends by 276, 8
// short of the value's left edge at 284.
void draw_status_line(UiState* s, const DrawOps* ops, float top, const char* message, const char* value,
                      uint32_t font, Rgba color, float alpha) {
    constexpr float kMessageRoom = 300.0f;
    constexpr float kMessageLeft = 56.0f;
    constexpr float kValueRight = 324.0f;
    constexpr float kMessageRight = 268.0f;
    constexpr float kValueGap = 8.0f;
    const TextStyle style{font, 13.0f, kTracking};
    float ascent = 0.0f, descent = 0.0f;
    ui_metrics(s, ops, style, &ascent, &descent);
    // Centres the font's full height in the box, then steps down by the ascent: an ascent of 12
    // and a descent of 4 put the baseline at top + 2 + 12.
    const float baseline = top + (kStatusBoxHeight - (ascent + descent)) / 2.0f + ascent;
    const int32_t length = text_length(message);
    const Rgba message_color = fade_color(color, alpha);
    if (!value) {
        if (message_color.a <= 0.002f || length == 0) return;
        std::string cut;
        float width;
        // Centring needs the width of the text as shown, so a message that gets cut is measured in
        // its cut form. The draw call below takes the full message again, so both must use the
        // same kMessageRoom.
        if (orbel::view::clip_line(ops, style, message, length, kMessageRoom, &cut))
            width = ui_measure(ops, style, cut.data(), static_cast<int32_t>(cut.size()));
        else
            width = ui_measure(ops, style, message, length);
        draw_line_clipped(s, ops, style, (kCanvasWidth - width) / 2.0f, baseline, message_color, message, length,
                          kMessageRoom);
        return;
    }
    const int32_t value_length = text_length(value);
    const float value_width = ui_measure(ops, style, value, value_length);
    draw_line_clipped(s, ops, style, kMessageLeft, baseline, message_color, message, length,
                      kMessageRight - value_width - kValueGap);
    draw_text_in_box(s, ops, style, kValueRight - value_width, top, kStatusBoxHeight,
                     fade_color(color_of(s, UI_COLOR_ACCENT), alpha), value, value_length);
}

// With a font height of 16 and no description, f is 16, the row takes the minimum of 54 and the
// title starts at top + 18.5. With a description, f is 35.1, the row grows to 56.1 and the title
// starts at top + 10. The flag only reserves the room; the description is drawn separately. Each
// output pointer may be null.
void draw_row_title(UiState* s, const DrawOps* ops, float x, float top, const char* title, int32_t with_description,
                    float alpha, float* height, float* centre, float* title_top, float* title_height) {
    constexpr float kRowMinHeight = 54.0f;
    // Covers 10 above the content, 10 below it and the 1 DIP hairline at the bottom.
    constexpr float kRowPadding = 21.0f;
    constexpr float kDescriptionGap = 3.0f;
    constexpr float kDescriptionLine = 16.1f;
    const TextStyle style{3, 13.0f, kTracking};
    float ascent = 0.0f, descent = 0.0f;
    ui_metrics(s, ops, style, &ascent, &descent);
    const float d = ascent + descent;
    const float f = with_description ? d + kDescriptionGap + kDescriptionLine : d;
    const float h = std::max(kRowMinHeight, kRowPadding + f);
    const float box_top = top + 10.0f + (h - kRowPadding - f) / 2.0f;
    draw_text_in_box(s, ops, style, x, box_top, d, fade_color(color_of(s, UI_COLOR_TEXT), alpha), title,
                     text_length(title));
    ops->fill_rect(ops->user_data, x, top + h - 1.0f, 340.0f, 1.0f, 0.0f,
                   fade_color(color_of(s, UI_COLOR_HAIRLINE), alpha));
    if (height) *height = h;
    if (centre) *centre = top + 10.0f + (h - kRowPadding) / 2.0f;
    if (title_top) *title_top = box_top;
    if (title_height) *title_height = d;
}

// title_top and title_height must be the values draw_row_title gave for the same row, drawn with
// its description flag set.
void draw_row_description(UiState* s, const DrawOps* ops, float x, float title_top, float title_height,
                          const char* description, float max_width, float alpha) {
    // This gap and the line height below must equal those in draw_row_title, which sized the row
    // with them.
    constexpr float kDescriptionGap = 3.0f;
    constexpr float kDescriptionLine = 16.1f;
    const TextStyle style{1, 11.5f, kTracking};
    float ascent = 0.0f, descent = 0.0f;
    ui_metrics(s, ops, style, &ascent, &descent);
    const float box_top = title_top + title_height + kDescriptionGap;
    const float baseline = box_top + (kDescriptionLine - (ascent + descent)) / 2.0f + ascent;
    const Rgba color = fade_color(color_of(s, UI_COLOR_SECONDARY_TEXT), alpha);
    if (color.a <= 0.002f) return;
    draw_line_clipped(s, ops, style, x, baseline, color, description, text_length(description), max_width);
}

// Overwrites path_scratch, so a path kept there by the caller is lost. An unknown kind draws
// nothing. The stroke width is in icon units and scales too: at size 17, k is about 0.708 and a
// width of 2 becomes about 1.42.
void draw_icon(UiState* s, const DrawOps* ops, int32_t kind, float x, float y, float size, float stroke_width,
               Rgba color) {
    PathBuilder p(s->path_scratch);
    switch (kind) {
    case ICON_SLIDERS:
        p.segment(4, 7, 14, 7);
        p.segment(18, 7, 20, 7);
        p.segment(4, 17, 8, 17);
        p.segment(12, 17, 20, 17);
        p.circle(16, 7);
        p.circle(10, 17);
        break;
    case ICON_CLOSE:
        p.segment(7, 7, 17, 17);
        p.segment(17, 7, 7, 17);
        break;
    case ICON_BACK:
        p.move(15, 5);
        p.line(8, 12);
        p.line(15, 19);
        break;
    case ICON_DOCUMENT: document_outline(p); break;
    case ICON_DOCUMENT_CHECK:
        document_outline(p);
        p.move(9, 13.5f);
        p.line(11, 15.5f);
        p.line(15, 11.5f);
        break;
    default: return;
    }
    const float k = size / kIconBox;
    // Control points are converted for every command, which is harmless for moves, lines and
    // closes because they do not use them.
    for (int32_t i = 0; i < p.count(); ++i) {
        PathCommand& c = s->path_scratch[i];
        c.x = x + c.x * k;
        c.y = y + c.y * k;
        c.c1x = x + c.c1x * k;
        c.c1y = y + c.c1y * k;
        c.c2x = x + c.c2x * k;
        c.c2y = y + c.c2y * k;
    }
    ops->stroke_path(ops->user_data, s->path_scratch, p.count(), stroke_width * k, color);
}

}  // extern "C"
