/*
 * Draws one frame of the window through the DrawOps callbacks and tells the caller whether another
 * frame is due. ui_paint steps the progress, empties the hit boxes, then paints the visible layers
 * in order: main screen, changed-files list, settings panel, each faded and slid by animation
 * values in UiState. Painters register hit boxes as they draw when their layer is live, and
 * ui_paint then settles hover and focus. Scroll limits and text layouts are kept in UiState too;
 * the folder texts and error lines are rebuilt when model_counter changes.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "view/controls.h"
#include "view/dedication.h"
#include "view/text_layout.h"
#include "view/view.h"
#include "view/view_model.h"

namespace {

constexpr float kWidth = 380.0f;
constexpr float kHeight = 460.0f;
// Layers and screens at or below this opacity are skipped whole, so they neither draw nor register
// hit boxes.
constexpr float kInvisible = 0.002f;
constexpr float kTracking = -0.065f;
constexpr float kMainSlide = 12.0f;
constexpr float kPanelSlide = 12.0f;
constexpr float kFilesDrop = 6.0f;
constexpr float kScreensTop = 308.0f;
constexpr float kButtonDrop = 34.0f;
constexpr float kScreenFontSize = 13.5f;
constexpr float kPanelFontSize = 12.0f;
constexpr double kMarkCycleSeconds = 4.8;
constexpr float kDetailsLineHeight = 16.5f;
constexpr float kDetailsMaxHeight = 150.0f;
constexpr float kDetailsWrapWidth = 316.0f;
constexpr float kScrollThumbMin = 24.0f;
// File row i uses button id 100 + i, which also indexes the hover array, so the id of the last row
// must not exceed UI_MAX_BUTTON_ID.
constexpr int32_t kFirstFileButton = 100;

constexpr Rgba kWingStop0{1.0f, 0.96078f, 0.79608f, 1.0f};
constexpr Rgba kWingStop1{1.0f, 0.81176f, 0.3451f, 1.0f};
constexpr Rgba kWingStop2{0.92941f, 0.4549f, 0.07451f, 1.0f};
constexpr Rgba kWingHighlight{1.0f, 0.96471f, 0.77255f, 1.0f};
constexpr Rgba kEye{0.23922f, 0.12549f, 0.03922f, 1.0f};
constexpr Rgba kDedication{1.0f, 0.77647f, 0.31373f, 1.0f};
constexpr Rgba kTruckBody{0.81176f, 0.42353f, 0.09412f, 1.0f};
constexpr Rgba kTruckPaint{1.0f, 0.75686f, 0.2549f, 1.0f};
constexpr Rgba kTruckDark{0.18431f, 0.14118f, 0.10196f, 1.0f};
constexpr Rgba kTruckGlass{0.47451f, 0.83137f, 0.91373f, 1.0f};
constexpr Rgba kTruckLamp{1.0f, 0.93333f, 0.68627f, 1.0f};

constexpr TextStyle kWordmarkStyle{0, 34.0f, -1.02f};
constexpr TextStyle kBodyStyle{1, 12.5f, kTracking};
constexpr TextStyle kLinkStyle{2, 12.0f, kTracking};
constexpr TextStyle kPanelLabelStyle{3, kPanelFontSize, kTracking};
constexpr TextStyle kHeadingStyle{4, 15.5f, kTracking};
constexpr TextStyle kExplanationStyle{1, 12.5f, kTracking};
constexpr TextStyle kFileNameStyle{3, 12.5f, kTracking};
constexpr TextStyle kFolderStyle{1, 11.0f, kTracking};
constexpr TextStyle kRowActionStyle{2, 11.0f, kTracking};
constexpr TextStyle kMoreStyle{1, 11.5f, kTracking};
constexpr TextStyle kSettingsTitleStyle{3, 14.0f, kTracking};
constexpr TextStyle kLastErrorStyle{3, 13.0f, kTracking};
constexpr TextStyle kVersionStyle{5, 12.0f, kTracking};
constexpr TextStyle kDetailsStyle{5, 11.0f, kTracking};

// The escapes spell UTF-8 bytes. A \x escape takes in every hex digit that follows it, so text
// that goes on with a digit or a letter from a to f would need a split literal.
constexpr char kFilesHeading[] = "Some of Orbel\xE2\x80\x99s files were changed outside Orbel";
constexpr char kFilesExplanation[] =
    "This happens when you or another app edits Orbel\xE2\x80\x99s files. If you expected it, start Orbel as usual.";
constexpr char kEllipsis[] = "\xE2\x80\xA6";

int32_t length_of(const char* text) { return static_cast<int32_t>(std::strlen(text)); }

Rgba palette(const UiState* s, int slot) { return s->palette[slot]; }

// Replaces the alpha outright, so the caller passes the final opacity, not a factor.
Rgba with_alpha(Rgba c, float a) {
    c.a = a;
    return c;
}

// Ascent plus descent with no extra leading; callers stack lines and size click areas with it.
float line_height(UiState* s, const DrawOps* ops, TextStyle style) {
    float a = 0.0f, d = 0.0f;
    ui_metrics(s, ops, style, &a, &d);
    return a + d;
}

bool busy_screen(int32_t screen) {
    return screen == SCREEN_STARTING || screen == SCREEN_RUNNING || screen == SCREEN_SHUTTING_DOWN;
}

// Rectangles that do not meet give a negative width or height: spans 0 to 10 and 20 to 30 give a
// width of -10. Check the result with has_area before using it as a clip or hit box.
UiRect intersect(UiRect a, UiRect b) {
    const float left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    const float right = std::min(a.x + a.w, b.x + b.w), bottom = std::min(a.y + a.h, b.y + b.h);
    return {left, top, right - left, bottom - top};
}

bool has_area(UiRect r) { return r.w > 0.0f && r.h > 0.0f; }

// The thumb takes the share of the track that the view takes of the content, but at least 24
// units. With height 150 and content 300 it is 75 long; at offset 150 it starts at top + 77 and is
// drawn 71 high, which leaves 2 units free at the end as at the start.
void scroll_bar(const UiState* s, const DrawOps* ops, float x, float top, float height, float content, float offset,
                float alpha) {
    // The half unit of slack keeps a bar from appearing over a rounding difference.
    if (!(content > height + 0.5f)) return;
    const float thumb = std::max(kScrollThumbMin, height * height / content);
    const float y = offset / std::max(1.0f, content - height) * (height - thumb) + top + 2.0f;
    ops->fill_rect(ops->user_data, x, y, 3.0f, thumb - 4.0f, 1.5f,
                   fade_color(palette(s, UI_COLOR_FAINT_TEXT), alpha * 0.7f));
}

// ---- the mark -------------------------------------------------------------

struct Point {
    float x, y;
};

// Also the size of the scratch array in ui_paint_mark, so it must be at least the largest entry of
// kWingCounts.
constexpr int32_t kMaxWingCommands = 12;

// Each entry is an op, an end point and two control points, in the wing's own coordinates;
// WingTransform turns them into window coordinates. Rows shorter than the maximum are filled up
// with zeros that must not be drawn.
const PathCommand kWingPaths[3][kMaxWingCommands] = {
    {{0, 1, 6, 0, 0, 0, 0},
     {2, 25, 30, 7, 17.33f, 15, 25.33f},
     {1, 43, 38, 0, 0, 0, 0},
     {2, 46, 34, 46.33f, 39.33f, 47.33f, 38},
     {1, 40, 14, 0, 0, 0, 0},
     {2, 29, 6, 38, 8.67f, 34.33f, 6},
     {1, 9, 3, 0, 0, 0, 0},
     {3, 0, 0, 0, 0, 0, 0}},
    {{0, 8, 7, 0, 0, 0, 0},
     {2, 28, 25, 17.33f, 12.33f, 24, 18.33f},
     {1, 43, 35, 0, 0, 0, 0},
     {1, 26, 14, 0, 0, 0, 0},
     {3, 0, 0, 0, 0, 0, 0}},
    {{0, 2, 9, 0, 0, 0, 0},
     {1, 13, 23, 0, 0, 0, 0},
     {1, 28, 32, 0, 0, 0, 0},
     {1, 39, 42, 0, 0, 0, 0},
     {2, 11, 31, 27, 40.67f, 17.67f, 37},
     {1, 4, 23, 0, 0, 0, 0},
     {3, 0, 0, 0, 0, 0, 0}},
};
// The used entries of each row above. A change to a path must be matched here, or its tail is lost
// or the zero filling is drawn as commands.
const int32_t kWingCounts[3] = {8, 5, 7};

// Rotates, then scales, then moves. Since the mirroring signs sit in the scale, the one angle
// turns all four wings in mirrored directions, which keeps the mark symmetric during a flap.
struct WingTransform {
    float cos_t, sin_t, sx, sy;
    Point origin;
    Point apply(float px, float py) const {
        const float rx = px * cos_t - py * sin_t, ry = px * sin_t + py * cos_t;
        return {rx * sx + origin.x, ry * sy + origin.y};
    }
};

// The paint only points at the stops, so the caller's array must outlive the fill that uses it. It
// must also hold exactly the three stops counted here.
Paint wing_paint(Point from, Point to, const GradientStop* stops, Rgba base) {
    Paint p{};
    p.kind = PAINT_LINEAR;
    p.color = base;
    p.x1 = from.x;
    p.y1 = from.y;
    p.x2 = to.x;
    p.y2 = to.y;
    p.stops = stops;
    p.stop_count = 3;
    return p;
}

// Wraps the time since the start into one cycle: 10 seconds in gives 0.4. fmod keeps the sign of
// its input, so a clock reading before starting_since would be negative and is taken as 0, the
// resting pose.
double mark_clock(const UiState* s, double now) {
    if (s->screen != SCREEN_STARTING) return 0.0;
    const double a = std::fmod(now - s->starting_since, kMarkCycleSeconds);
    return a > 0.0 ? a : 0.0;
}

// The mark centred on (cx, cy) at opacity m, `a` seconds into its cycle (0
// is the mark at rest). `scratch` holds the longest wing path.
void paint_mark_at(PathCommand* scratch, const DrawOps* ops, float cx, float cy, float m, double a) {
    constexpr double kFlapRate = 5.236;
    constexpr double kFlapSeconds = 1.2;
    // The rate times 1.2 seconds is one full turn of the sine, so its square peaks twice, at 0.3
    // and 0.9 seconds, and is back at 0 when the flap ends. That lets the wings come to rest
    // without a jump.
    const double flap = a < kFlapSeconds ? std::pow(std::sin(kFlapRate * a), 2.0) : 0.0;
    const auto v = static_cast<float>(flap);
    const float theta = 0.105f * v;
    // The opacity m is put into the stops themselves, since the gradient takes its colours from
    // them.
    const GradientStop stops[3] = {
        {0.0f, kWingStop0.r, kWingStop0.g, kWingStop0.b, m},
        {0.44f, kWingStop1.r, kWingStop1.g, kWingStop1.b, m},
        {1.0f, kWingStop2.r, kWingStop2.g, kWingStop2.b, m},
    };
    // The signs of sx and sy walk through the four quadrants: both negative, right, down, then
    // both positive. At the peak of a flap each wing has also moved 3.24 units outward on both
    // axes.
    for (int k = 0; k < 4; ++k) {
        const float sx = k % 2 == 0 ? -1.08f : 1.08f;
        const float sy = k < 2 ? -1.08f : 1.08f;
        const WingTransform t{std::cos(theta), std::sin(theta), sx, sy,
                              {cx + sx * 3.0f * v, cy + sy * 3.0f * v}};
        // The ends of the gradient go through the same transform as the wing, so the shading is
        // mirrored and turned with it.
        const Paint gradient = wing_paint(t.apply(1, 3), t.apply(37, 39), stops, with_alpha(kWingStop1, m));
        Paint highlight{};
        highlight.kind = PAINT_SOLID;
        highlight.color = with_alpha(kWingHighlight, 0.38f * m);
        for (int path = 0; path < 3; ++path) {
            const int32_t n = kWingCounts[path];
            for (int32_t i = 0; i < n; ++i) {
                // All three points are transformed, whatever the op, so curves keep their shape.
                // The scratch is overwritten for each path, so a path is intact only until the
                // next one is built.
                PathCommand c = kWingPaths[path][i];
                const Point p = t.apply(c.x, c.y), c1 = t.apply(c.c1x, c.c1y), c2 = t.apply(c.c2x, c.c2y);
                scratch[i] = {c.op, p.x, p.y, c1.x, c1.y, c2.x, c2.y};
            }
            ops->fill_path(ops->user_data, scratch, n, path == 1 ? &highlight : &gradient);
        }
    }
    // A four-cornered body painted after the wings, so it covers their inner ends.
    const PathCommand body[5] = {
        {PATH_MOVE_TO, cx, cy - 20.52f, 0, 0, 0, 0},
        {PATH_LINE_TO, cx + 21.6f, cy - 1.08f, 0, 0, 0, 0},
        {PATH_LINE_TO, cx, cy + 20.52f, 0, 0, 0, 0},
        {PATH_LINE_TO, cx - 21.6f, cy - 1.08f, 0, 0, 0, 0},
        {PATH_CLOSE, 0, 0, 0, 0, 0, 0},
    };
    const Paint body_paint =
        wing_paint({cx - 21.6f, cy - 20.52f}, {cx + 12.96f, cy + 20.52f}, stops, with_alpha(kWingStop1, m));
    ops->fill_path(ops->user_data, body, 5, &body_paint);

    // The blink rises from 0 at 2.49 seconds to 1 at 2.6 and is gone again by 2.71. The eye height
    // falls from 12.96 to 2.16 units at the middle of it.
    const float blink = static_cast<float>(std::max(0.0, 1.0 - std::fabs(a - 2.6) / 0.11));
    const float e = (12.0f - 10.0f * blink) * 1.08f;
    // Taking half the height off the centre makes the eye close from both sides. The radius below
    // shrinks along with it, so it does not exceed half the height of a nearly shut eye.
    const float top = cy - e / 2.0f;
    const float radius = std::min(e / 2.0f, 2.7f);
    ops->fill_rect(ops->user_data, cx - 8.64f, top, 5.4f, e, radius, with_alpha(kEye, m));
    ops->fill_rect(ops->user_data, cx + 3.24f, top, 5.4f, e, radius, with_alpha(kEye, m));
}

void paint_mark(UiState* s, const DrawOps* ops, float cx, float cy, float m, double now) {
    paint_mark_at(s->path_scratch, ops, cx, cy, m, mark_clock(s, now));
}

// Copies the path into the shared scratch, moved by (x, y). The mark uses the same scratch, so the
// two must be painted one after the other and not mixed.
void paint_dedication(UiState* s, const DrawOps* ops, float x, float y, float opacity) {
    int32_t count = 0;
    const PathCommand* path = dedication_path(&count);
    if (!path || count <= 0) return;
    // Keeps the copy inside path_scratch; commands beyond its capacity are dropped.
    count = std::min<int32_t>(count, UI_PATH_SCRATCH);
    for (int32_t i = 0; i < count; ++i) {
        const PathCommand& c = path[i];
        s->path_scratch[i] = {c.op, c.x + x, c.y + y, c.c1x + x, c.c1y + y, c.c2x + x, c.c2y + y};
    }
    Paint fill{};
    fill.kind = PAINT_SOLID;
    fill.color = with_alpha(kDedication, opacity);
    ops->fill_path(ops->user_data, s->path_scratch, count, &fill);
}

// ---- screens 0 to 4 -------------------------------------------------------

void paint_truck(const DrawOps* ops, float xt, float wheel_line, float o) {
    struct Part {
        float dx, dy, w, h, radius;
        Rgba color;
    };
    const Part parts[] = {
        {0, -9, 51, 5, 1.5f, kTruckBody},  {0, -10, 49, 3, 1, kTruckPaint},   {32, -23, 14, 16, 2, kTruckPaint},
        {34, -21, 10, 8, 1, kTruckDark},   {36, -20, 6, 2, 1, kTruckGlass},   {42, -14, 9, 9, 1, kTruckPaint},
        {49, -12, 3, 3, 1, kTruckLamp},    {34, -12, 4, 1, 0, kTruckBody},
    };
    for (const Part& p : parts)
        ops->fill_rect(ops->user_data, xt + p.dx, wheel_line + p.dy, p.w, p.h, p.radius, with_alpha(p.color, o));
    // Each wheel is three nested discs, 10, 6 and 2 units wide, whose insets of 0, 2 and 4 give
    // them one common centre 5 units above the wheel line.
    for (const float offset : {3.0f, 16.0f, 38.0f}) {
        const float w0 = xt + offset;
        ops->fill_rect(ops->user_data, w0, wheel_line - 10, 10, 10, 5, with_alpha(kTruckDark, o));
        ops->fill_rect(ops->user_data, w0 + 2, wheel_line - 8, 6, 6, 3, with_alpha(kTruckPaint, o));
        ops->fill_rect(ops->user_data, w0 + 4, wheel_line - 6, 2, 2, 1, with_alpha(kTruckDark, o));
    }
}

void paint_starting(UiState* s, const DrawOps* ops, float sl, float y, float o, double now) {
    constexpr float kTrackLeft = 56.0f;
    constexpr float kTrackWidth = 268.0f;
    // The track width less the truck's 52 units, so at full progress the lamp ends exactly where
    // the track does: 56 + 216 + 52 = 324 = 56 + 268. Change the three together.
    constexpr float kTruckTravel = 216.0f;
    // The clamp keeps truck and bar on the track even if the animated value leaves the range 0 to
    // 1.
    const float p = std::clamp(anim_value(&s->bar, now), 0.0f, 1.0f);
    char percent[16];
    std::snprintf(percent, sizeof percent, "%d%%", static_cast<int>(s->shown_percent));
    // The progress part is rounded to whole units, so the truck advances in even steps: a p of 0.5
    // puts it 108 units along. The number shown comes from shown_percent instead and need not
    // match the bar at each moment.
    const float xt = kTrackLeft + sl + std::floor(p * kTruckTravel + 0.5f);
    const float wheel_line = y + 12.0f;
    paint_truck(ops, xt, wheel_line, o);
    const char* stage = s->stage[0] ? s->stage : "Starting Orbel\xE2\x80\xA6";
    draw_status_line(s, ops, y + 27.0f, stage, percent, 2, palette(s, UI_COLOR_SECONDARY_TEXT), o);
    ops->fill_rect(ops->user_data, kTrackLeft + sl, wheel_line, kTrackWidth, 4, 2,
                   fade_color(palette(s, UI_COLOR_HOVER_FILL), o));
    // The radius is at most half the filled width, which is 268 * p. At p = 0.01 the fill is 2.68
    // wide and the radius 1.34, where a fixed 2 would not fit.
    if (p > 0.0f)
        ops->fill_rect(ops->user_data, kTrackLeft + sl, wheel_line, kTrackWidth * p, 4, std::min(2.0f, 134.0f * p),
                       fade_color(palette(s, UI_COLOR_ACCENT), o));
}

// Names the fallback the launcher can offer: going back needs a recorded working version, and
// without one only a reinstall is left.
const char* recovery_label(const UiState* s) {
    return s->has_working_version ? "Undo last change" : "Reinstall";
}

// The offer fields choose the buttons. Offer 1 with a repair shows "Repair" and a recovery link;
// offer 1 without one makes recovery the main button and has no link. Offer 2 shows "Try again"
// with the recovery link, and other values show "Try again" alone. Details is shown in each case.
void paint_failed(UiState* s, const DrawOps* ops, float sl, float y, float o, bool live, double now) {
    const char* title = s->title[0] ? s->title : "Orbel couldn\xE2\x80\x99t start";
    draw_status_line(s, ops, y, title, nullptr, 3, palette(s, UI_COLOR_TEXT), o);
    const char* primary = "Try again";
    // Button 2 keeps its id under each of these labels, so the id alone does not tell which action
    // was offered.
    if (s->recovery_offer == 1) primary = s->repair_offer ? "Repair" : recovery_label(s);
    draw_pill_button(s, ops, 2, 80 + sl, y + kButtonDrop, 220, 40, PILL_PRIMARY, primary, kScreenFontSize, 1, o,
                     live, -1, now);
    const bool secondary = (s->recovery_offer == 1 && s->repair_offer) || s->recovery_offer == 2;
    const char* secondary_label = recovery_label(s);
    // Measured before drawing, as the links are centred as a group. With widths 100 and 40 and the
    // gap of 16, the group is 156 wide and starts at (380 - 156) / 2 = 112; without the recovery
    // link it starts at 170.
    const float w4 = secondary ? ui_measure(ops, kLinkStyle, secondary_label, length_of(secondary_label)) : 0.0f;
    const float w5 = ui_measure(ops, kLinkStyle, "Details", 7);
    const float lead = secondary ? w4 + 16.0f : 0.0f;
    const float start = (kWidth - lead - w5) / 2.0f + sl;
    const float links_top = y + 88.0f;
    if (secondary) draw_link_button(s, ops, 4, start + w4 / 2.0f, links_top, 18.0f, secondary_label, o, live, now);
    draw_link_button(s, ops, 5, start + lead + w5 / 2.0f, links_top, 18.0f, "Details", o, live, now);
}

// Paints one of the screens at its own slide and opacity. During a change two of them can be
// visible at once, so live is passed in for each and is true only for the current one.
// SCREEN_STARTING and SCREEN_SHUTTING_DOWN have no buttons and do not use it.
void paint_screen(UiState* s, const DrawOps* ops, int32_t i, float sl, float o, bool live, double now) {
    const float y = kScreensTop + anim_value(&s->screen_slide[i], now);
    const Rgba secondary = palette(s, UI_COLOR_SECONDARY_TEXT);
    switch (i) {
    case SCREEN_IDLE:
        draw_pill_button(s, ops, 1, 80 + sl, y + kButtonDrop, 220, 40, PILL_PRIMARY, "Start Orbel", kScreenFontSize,
                         1, o, live, -1, now);
        break;
    case SCREEN_STARTING: paint_starting(s, ops, sl, y, o, now); break;
    case SCREEN_RUNNING:
        draw_status_line(s, ops, y, "Orbel is running", nullptr, 2, secondary, o);
        draw_pill_button(s, ops, 3, 80 + sl, y + kButtonDrop, 220, 40, PILL_SECONDARY, "Shut down", kScreenFontSize,
                         1, o, live, -1, now);
        break;
    case SCREEN_SHUTTING_DOWN:
        draw_status_line(s, ops, y, "Shutting down\xE2\x80\xA6", nullptr, 2, secondary, o);
        break;
    case SCREEN_FAILED: paint_failed(s, ops, sl, y, o, live, now); break;
    default: break;
    }
}

// m is the opacity of the whole layer and sl its sideways shift. Each x below must include sl, or
// that piece would stand still while the rest slides.
void paint_main(UiState* s, const DrawOps* ops, float m, float sl, bool live, double now) {
    paint_mark(s, ops, 190.0f + sl, 119.0f, m, now);
    const float wordmark = ui_measure(ops, kWordmarkStyle, "Orbel", 5);
    draw_text_in_box(s, ops, kWordmarkStyle, (kWidth - wordmark) / 2.0f + sl, 185.0f, 40.0f,
                     fade_color(palette(s, UI_COLOR_TEXT), m), "Orbel", 5);
    // The failure text and the dedication share one place and split the opacity m between them:
    // with m at 1 and the fade at 0.3, the text gets 0.3 and the dedication 0.7. The sum stays m,
    // so the layer fades evenly.
    const float f = anim_value(&s->failed_fade, now) * m;
    if (m - f > kInvisible) paint_dedication(s, ops, 190.0f + sl, 246.0f, m - f);
    if (f > kInvisible && s->body[0]) {
        // The layout has to be brought up to date before draw_paragraph, which reads the lines
        // from it.
        layout_paragraph(s, ops, &s->body_layout, kBodyStyle, s->body, 290.0f, 2);
        draw_paragraph(s, ops, &s->body_layout, kBodyStyle, s->body, 45.0f + sl, 235.0f, 290.0f, 19.0f, 1,
                       fade_color(palette(s, UI_COLOR_SECONDARY_TEXT), f));
    }
    for (int32_t i = 0; i < 5; ++i) {
        const float o = anim_value(&s->screen_fade[i], now) * m;
        if (o > kInvisible) paint_screen(s, ops, i, sl, o, live && s->screen == i, now);
    }
    draw_icon_button(s, ops, 6, 338.0f + sl, 418.0f, ICON_SLIDERS, 1.7f, m, live, now);
}

// ---- the changed-files layer ----------------------------------------------

const char* reveal_label(const UiState* s) {
    if (s->host_kind == 1) return "Show in Finder";
    return "Show in folder";
}

// Gives -1 without a slash and 0 for a file directly under the root. Callers treat both as having
// no folder to show, but only -1 means the whole path is the name.
int32_t last_slash(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? static_cast<int32_t>(slash - path) : -1;
}

// A removed file has nothing left to reveal, so its label is a plain state. The other rows name
// the action, and added ones are marked as new in front of it.
std::string row_label(const UiState* s, int32_t i) {
    if (std::strcmp(s->file_kinds[i], "removed") == 0) return "Removed";
    if (std::strcmp(s->file_kinds[i], "added") == 0) return std::string("New \xC2\xB7 ") + reveal_label(s);
    return reveal_label(s);
}

// The folder as a row shows it: whole when it fits, else an ellipsis and
// the longest tail that fits after it.
char* folder_text(const DrawOps* ops, const char* folder, int32_t length, float room) {
    std::string shown;
    if (text_fits(ops, kFolderStyle, folder, length, room)) {
        shown.assign(folder, static_cast<size_t>(length));
    } else {
        // The ellipsis is one character but three bytes in UTF-8, hence the 3.
        const float reserve = ui_measure(ops, kFolderStyle, kEllipsis, 3);
        auto fits_from = [&](int32_t from) {
            return ui_text_width(ops, kFolderStyle, folder + from, length - from) + reserve <= room;
        };
        // UTF-8 continuation bytes have 10 as their top bits, and a text cut in front of one would
        // begin with a broken character. The end of the text counts as a boundary too.
        auto is_boundary = [&](int32_t p) { return p >= length || (static_cast<unsigned char>(folder[p]) & 0xC0) != 0x80; };
        // The answer is the smallest fitting start; length always fits as
        // nothing. Both ends stay on character boundaries, and each probe is
        // moved back to one so no start between lo and hi is skipped.
        int32_t lo = 0, hi = length;
        // Starts below lo are known not to fit, and hi is known to fit. For a six-letter folder
        // whose last three letters fit, the probe at 3 fits and lowers hi; those at 1 and 2 fail
        // and raise lo to 3, so the row shows the ellipsis and three letters.
        while (lo < hi) {
            int32_t mid = lo + (hi - lo) / 2;
            while (mid > lo && !is_boundary(mid)) --mid;
            if (fits_from(mid)) {
                hi = mid;
            } else {
                lo = mid + 1;
                while (lo < hi && !is_boundary(lo)) ++lo;
            }
        }
        shown = kEllipsis;
        // When not even one character fits, hi is still the length and the ellipsis stands alone.
        shown.append(folder + hi, static_cast<size_t>(length - hi));
    }
    char* copy = static_cast<char*>(std::malloc(shown.size() + 1));
    if (copy) std::memcpy(copy, shown.c_str(), shown.size() + 1);
    return copy;
}

// Measuring each folder is too much work for every frame, so the texts are made once per
// model_counter. Each slot holds null or a malloc copy, which is why it can be freed before it is
// refilled.
void make_folder_texts(UiState* s, const DrawOps* ops) {
    if (s->file_folders_counter == s->model_counter || !s->file_folders) return;
    for (int32_t i = 0; i < s->file_count; ++i) {
        std::free(s->file_folders[i]);
        s->file_folders[i] = nullptr;
        const int32_t slash = last_slash(s->file_paths[i]);
        if (slash <= 0) continue;
        const std::string label = row_label(s, i);
        // Must match the width paint_file_row leaves for the name, 292 less the label, so the
        // folder ends before the label too.
        const float room = 292.0f - ui_measure(ops, kRowActionStyle, label.data(), static_cast<int32_t>(label.size()));
        s->file_folders[i] = folder_text(ops, s->file_paths[i], slash, room);
    }
    // Set even if a copy failed. Such a row keeps its null folder text until the model changes,
    // and paint_file_row then leaves the folder line blank.
    s->file_folders_counter = s->model_counter;
}

// Both the content height and the painting take row heights from here, so the scroll range and the
// rows agree. Line heights of 18 and 15 give 43, while a row without a folder stays at 40.
float row_height(const UiState* s, int32_t i, float name_lh, float folder_lh) {
    constexpr float kRowMin = 40.0f;
    if (last_slash(s->file_paths[i]) <= 0) return kRowMin;
    return std::max(kRowMin, 10.0f + name_lh + folder_lh);
}

// The icon, the heading and the explanation above the list; returns the
// list's top.
float paint_files_intro(UiState* s, const DrawOps* ops, float t, float o) {
    draw_icon(s, ops, ICON_DOCUMENT_CHECK, 26.0f, t, 30.0f, 1.6f, fade_color(palette(s, UI_COLOR_TEXT), o));

    layout_paragraph(s, ops, &s->files_heading_layout, kHeadingStyle, kFilesHeading, 328.0f, 8);
    const float heading_top = t + 44.0f;
    draw_paragraph(s, ops, &s->files_heading_layout, kHeadingStyle, kFilesHeading, 26.0f, heading_top, 328.0f, 21.0f,
                   0, fade_color(palette(s, UI_COLOR_TEXT), o));
    // The list moves down with the wrapped text. With t at 30, a two-line heading starts at 74 and
    // the explanation at 74 + 42 + 7 = 123; three lines of explanation then put the list at 194.5.
    const float text_top = heading_top + static_cast<float>(s->files_heading_layout.line_count) * 21.0f + 7.0f;
    layout_paragraph(s, ops, &s->files_text_layout, kExplanationStyle, kFilesExplanation, 328.0f, 8);
    draw_paragraph(s, ops, &s->files_text_layout, kExplanationStyle, kFilesExplanation, 26.0f, text_top, 328.0f,
                   18.5f, 0, fade_color(palette(s, UI_COLOR_SECONDARY_TEXT), o));
    return text_top + static_cast<float>(s->files_text_layout.line_count) * 18.5f + 16.0f;
}

// Line heights of a row's file name and folder.
struct FileRowLines {
    float name;
    float folder;
};

// The height of the whole list: its rows and the "and N more" line.
float files_content_height(const UiState* s, FileRowLines lines, float more_lh) {
    float content = 0.0f;
    for (int32_t i = 0; i < s->file_count; ++i)
        content += row_height(s, i, lines.name, lines.folder) + (i > 0 ? 1.0f : 0.0f);
    if (s->more_files > 0) content += 6.0f + more_lh + 2.0f;
    return content;
}

// Row i, rh high at row_top: its hover, icon, name, folder, action label and
// focus ring, and its box where it shows inside the viewport.
void paint_file_row(UiState* s, const DrawOps* ops, int32_t i, float row_top, float rh, FileRowLines lines,
                    const UiRect& vp, float o, bool live, double now) {
    const bool removed = std::strcmp(s->file_kinds[i], "removed") == 0;
    const int32_t id = kFirstFileButton + i;
    // A removed row cannot be acted on, so it ignores hover and gets no highlight.
    const float h = removed ? 0.0f : anim_value(&s->hover[id], now);
    const bool focused = s->focused_id == id && s->focus_visible;
    const std::string label = row_label(s, i);
    const auto label_length = static_cast<int32_t>(label.size());
    const float label_width = ui_measure(ops, kRowActionStyle, label.data(), label_length);
    if (h > 0.0f)
        ops->fill_rect(ops->user_data, 18.0f, row_top, 344.0f, rh, 9.0f,
                       fade_color(palette(s, UI_COLOR_SUBTLE_FILL), o * h));
    draw_icon(s, ops, ICON_DOCUMENT, 26.0f, row_top + (rh - 16.0f) / 2.0f, 16.0f, 1.6f,
              fade_color(palette(s, UI_COLOR_FAINT_TEXT), o));
    const char* path = s->file_paths[i];
    const int32_t slash = last_slash(path);
    const char* name = slash >= 0 ? path + slash + 1 : path;
    const char* folder = s->file_folders ? s->file_folders[i] : nullptr;
    const bool with_folder = slash > 0;
    // Name and folder are centred in the row as one block. The folder's share is counted even when
    // its text is missing, so the name does not shift.
    const float block = with_folder ? lines.name + lines.folder : lines.name;
    const float name_top = row_top + (rh - block) / 2.0f;
    float ascent = 0.0f, descent = 0.0f;
    ui_metrics(s, ops, kFileNameStyle, &ascent, &descent);
    draw_line_clipped(s, ops, kFileNameStyle, 52.0f, name_top + ascent, fade_color(palette(s, UI_COLOR_TEXT), o),
                      name, length_of(name), 292.0f - label_width);
    if (with_folder && folder)
        draw_text_in_box(s, ops, kFolderStyle, 52.0f, name_top + lines.name, lines.folder,
                         fade_color(palette(s, UI_COLOR_FAINT_TEXT), o), folder, length_of(folder));
    // A removed row shows its label all the time. For the others it appears with hover, or at full
    // strength with keyboard focus, so a focused row tells what it does without the pointer.
    if (removed || h > 0.0f || focused) {
        const float label_alpha = removed ? o : o * std::max(h, focused ? 1.0f : 0.0f);
        draw_text_in_box(s, ops, kRowActionStyle, 354.0f - label_width, row_top, rh,
                         fade_color(palette(s, UI_COLOR_FAINT_TEXT), label_alpha), label.data(), label_length);
    }
    if (focused)
        ops->stroke_rect(ops->user_data, 15.0f, row_top - 3.0f, 350.0f, rh + 6.0f, 12.0f, 2.0f,
                         fade_color(palette(s, UI_COLOR_TEXT), 0.35f * o));
    // The hit box is cut to the viewport, so the hidden part of a half-scrolled row does not take
    // clicks meant for the controls around the list.
    if (live) {
        const UiRect box = intersect({18.0f, row_top, 344.0f, rh}, vp);
        if (has_area(box)) ui_register_box(s, id, box.x, box.y, box.w, box.h, 9.0f, 1, removed ? 0 : 1, 2);
    }
}

// The list in its viewport, scrolled: the rows that show, the "and N more"
// line and the scroll bar.
void paint_file_list(UiState* s, const DrawOps* ops, const UiRect& vp, float o, bool live, double now) {
    // Must come before the rows, which read the folder texts made here.
    make_folder_texts(s, ops);
    const FileRowLines lines{line_height(s, ops, kFileNameStyle), line_height(s, ops, kFolderStyle)};
    const float more_lh = line_height(s, ops, kMoreStyle);
    const float content = files_content_height(s, lines, more_lh);
    // The limit follows from this frame's content, and the offset is clamped before it is used, so
    // a list that has become shorter is not painted scrolled past its end. Content of 400 in a
    // view of 150 allows an offset of up to 250.
    s->scroll_max[2] = std::max(0.0f, content - vp.h);
    s->scroll_offset[2] = ui_clamp_offset(s->scroll_offset[2], s->scroll_max[2]);
    const float offset = s->scroll_offset[2];

    ops->push_clip(ops->user_data, vp.x, vp.y, vp.w, vp.h);
    float row_top = vp.y - offset;
    float rows_bottom = row_top;
    for (int32_t i = 0; i < s->file_count; ++i) {
        const float rh = row_height(s, i, lines.name, lines.folder);
        // Rows wholly outside the viewport are skipped; they also get no hit box and so cannot
        // hold the focus.
        if (row_top < vp.y + vp.h && row_top + rh > vp.y)
            paint_file_row(s, ops, i, row_top, rh, lines, vp, o, live, now);
        // The bottom without the gap to the next row, as files_content_height counts it.
        rows_bottom = row_top + rh;
        row_top += rh + 1.0f;
    }
    if (s->more_files > 0) {
        char more[48];
        std::snprintf(more, sizeof more, "and %d more", static_cast<int>(s->more_files));
        draw_text_in_box(s, ops, kMoreStyle, 26.0f, rows_bottom + 6.0f, more_lh,
                         fade_color(palette(s, UI_COLOR_FAINT_TEXT), o), more, length_of(more));
    }
    ops->pop_clip(ops->user_data);
    // Drawn after the clip is taken off, since the bar belongs to the view and does not scroll
    // with the rows.
    scroll_bar(s, ops, 18.0f + 344.0f - 5.0f, vp.y, vp.h, content, offset, o);
}

void paint_files(UiState* s, const DrawOps* ops, float o, float d, bool live, double now) {
    const float t = (s->host_kind == 1 ? 40.0f : 30.0f) + d;
    const float list_top = paint_files_intro(s, ops, t, o);
    const float link_lh = line_height(s, ops, kLinkStyle);
    // Works upward from the window's lower edge: below the list come a gap of 16, the 40 high
    // button, a gap of 12 and the link, so the link ends at 438 + d. The list gets whatever height
    // lies between.
    const float bottom = d + 438.0f - 68.0f - link_lh;
    // A long introduction could leave no room, and the height is then 0 rather than negative.
    const UiRect vp{18.0f, list_top, 344.0f, std::max(0.0f, bottom - list_top)};
    // The scroll arrays in UiState use slot 0 for the settings panel, 1 for the error details and
    // 2 for this list.
    s->scroll_viewport[2] = vp;
    paint_file_list(s, ops, vp, o, live, now);

    draw_pill_button(s, ops, 13, 80.0f, bottom + 16.0f, 220.0f, 40.0f, PILL_PRIMARY, "Start Orbel anyway",
                     kScreenFontSize, 1, o, live, -1, now);
    draw_link_button(s, ops, 14, 190.0f, bottom + 16.0f + 52.0f, link_lh,
                     s->has_working_version ? "Restore last working version" : "Quit", o, live, now);
}

// ---- the settings panel ---------------------------------------------------

struct RowButton {
    int32_t id;
    const char* label;
    int32_t kind;
    int32_t enabled;
};

// Short labels share a width of 84 so the buttons line up; a label 70 wide gets 96, with 13 units
// on either side.
float panel_button_width(const DrawOps* ops, const char* label) {
    return std::max(84.0f, ui_measure(ops, kPanelLabelStyle, label, length_of(label)) + 26.0f);
}

// The title is drawn first because its outputs place the description and centre the button. The
// returned height is what the caller adds to y for the next row. The description gets the 340 of
// the row less the button and a gap of 16.
float paint_row(UiState* s, const DrawOps* ops, float x, float top, const char* title, const char* description,
                const RowButton& button, float q, bool live, double now) {
    float height = 0.0f, centre = 0.0f, title_top = 0.0f, title_height = 0.0f;
    draw_row_title(s, ops, x, top, title, description ? 1 : 0, q, &height, &centre, &title_top, &title_height);
    const float bw = panel_button_width(ops, button.label);
    if (description) draw_row_description(s, ops, x, title_top, title_height, description, 324.0f - bw, q);
    draw_pill_button(s, ops, button.id, x + 340.0f - bw, centre - 14.0f, bw, 28.0f, button.kind, button.label,
                     kPanelFontSize, button.enabled, q, live, 0, now);
    return height;
}

// Paints the error text in its own scroll box inside the scrolling panel. The box's lower edge
// goes out through bottom, which paint_panel uses to measure its content.
void paint_details(UiState* s, const DrawOps* ops, float x, float top, float q, bool live, const UiRect& panel,
                   float* bottom, double now) {
    const float title_lh = line_height(s, ops, kLastErrorStyle);
    draw_text_in_box(s, ops, kLastErrorStyle, x, top, title_lh, fade_color(palette(s, UI_COLOR_TEXT), q), "Last error",
                     10);
    const float copy_width = ui_measure(ops, kLinkStyle, "Copy", 4);
    const float copy_left = x + 340.0f - copy_width;
    const Rgba copy_color = fade_color(
        blend_color(palette(s, UI_COLOR_SECONDARY_TEXT), palette(s, UI_COLOR_TEXT), anim_value(&s->hover[12], now)), q);
    draw_text_in_box(s, ops, kLinkStyle, copy_left, top, title_lh, copy_color, "Copy", 4);
    draw_focus_ring(s, ops, 12, copy_left, top, copy_width, title_lh, 5.0f, q);

    UiDetailsLayout& layout = s->details_layout;
    // Line breaking runs over the whole text, so its result is kept until the model changes. The
    // old lines point into the previous details by offset and must not be used with a new text.
    if (!layout.valid || layout.model_counter != s->model_counter) {
        std::free(layout.lines);
        layout.lines = nullptr;
        layout.line_count = 0;
        const size_t full = std::strlen(s->details);
        // The cap leaves room for the 2 added below, so the array size still fits the int32_t that
        // break_lines takes.
        const auto length = static_cast<int32_t>(std::min<size_t>(full, INT32_MAX - 2));
        const auto room = static_cast<size_t>(length) + 2;
        auto* lines = static_cast<UiLine*>(std::malloc(room * sizeof(UiLine)));
        if (lines) {
            int32_t stop = 0;
            const int32_t n = break_lines(ops, kDetailsStyle, s->details, length, kDetailsWrapWidth, 1, lines,
                                          static_cast<int32_t>(room), &stop);
            // The first array has an entry for each byte and two more, far beyond what most texts
            // need, so it is shrunk to the n lines found.
            auto* fitted = n > 0 ? static_cast<UiLine*>(std::realloc(lines, static_cast<size_t>(n) * sizeof(UiLine)))
                                 : nullptr;
            // Covers both ways to get here: no lines were found, or realloc failed, which leaves
            // the first array allocated. The layout then stays empty.
            if (!fitted) std::free(lines);
            layout.lines = fitted;
            layout.line_count = fitted ? n : 0;
        }
        layout.model_counter = s->model_counter;
        // Also set after a failed allocation, so that is not tried again on each frame but only
        // with the next model.
        layout.valid = 1;
    }

    const float box_top = top + title_lh + 8.0f;
    // The 20 is the padding of 10 above and below. Ten lines make 185, so the box stays at 150 and
    // scrolls by up to 35; five lines make 102.5 and the box shrinks to them.
    const float content = static_cast<float>(layout.line_count) * kDetailsLineHeight + 20.0f;
    const float h = std::min(kDetailsMaxHeight, content);
    ops->fill_rect(ops->user_data, x, box_top, 340.0f, h, 10.0f, fade_color(palette(s, UI_COLOR_SUBTLE_FILL), q));
    ops->stroke_rect(ops->user_data, x + 0.5f, box_top + 0.5f, 339.0f, h - 1.0f, 9.5f, 1.0f,
                     fade_color(palette(s, UI_COLOR_HAIRLINE), q));
    const UiRect vp{x, box_top, 340.0f, h};
    s->scroll_viewport[1] = vp;
    s->scroll_max[1] = std::max(0.0f, content - h);
    s->scroll_offset[1] = ui_clamp_offset(s->scroll_offset[1], s->scroll_max[1]);
    const float offset = s->scroll_offset[1];

    // One unit inside the border, so text does not run over the outline, and cut to the panel, as
    // the box itself may be partly scrolled out of it.
    const UiRect clip = intersect({x + 1.0f, box_top + 1.0f, 338.0f, h - 2.0f}, panel);
    const float first_top = box_top + 10.0f - offset;
    if (has_area(clip) && layout.line_count > 0) {
        // The clip is opened only when it has an area, and the pop belongs to the same branch; the
        // two must stay paired.
        ops->push_clip(ops->user_data, clip.x, clip.y, clip.w, clip.h);
        // Only the lines that meet the clip are visited: a huge text must not
        // cost a pass over all its lines on every frame.
        const auto first = static_cast<int32_t>(
            std::clamp(std::floor((clip.y - first_top) / kDetailsLineHeight), 0.0f, static_cast<float>(layout.line_count)));
        const Rgba color = fade_color(palette(s, UI_COLOR_SECONDARY_TEXT), q);
        // With first_top at 275 and the clip at 301, first is floor(26 / 16.5) = 1, the line from
        // 291.5 to 308. The loop stops at the first line below the clip.
        for (int32_t i = first; i < layout.line_count; ++i) {
            const float line_top = first_top + static_cast<float>(i) * kDetailsLineHeight;
            if (line_top >= clip.y + clip.h) break;
            // Guards against rounding in the division above, which can pick a line that ends right
            // at the clip's edge.
            if (line_top + kDetailsLineHeight <= clip.y) continue;
            draw_text_in_box(s, ops, kDetailsStyle, x + 12.0f, line_top, kDetailsLineHeight, color,
                             s->details + layout.lines[i].start, layout.lines[i].length);
        }
        ops->pop_clip(ops->user_data);
    }
    scroll_bar(s, ops, x + 340.0f - 5.0f, box_top, h, content, offset, q);
    if (live) {
        // Both boxes are cut to the panel, so what has scrolled under the header cannot be hit.
        const UiRect box = intersect(vp, panel);
        if (has_area(box)) ui_register_box(s, 15, box.x, box.y, box.w, box.h, 10.0f, 0, 0, 0);
        const UiRect copy = intersect({copy_left, top, copy_width, title_lh}, panel);
        if (has_area(copy)) ui_register_box(s, 12, copy.x, copy.y, copy.w, copy.h, 2.0f, 1, 1, 0);
    }
    *bottom = box_top + h;
}

// The header stays in place above the clip, while the rows move with the panel's scroll offset. r
// shifts the whole layer sideways and q is its opacity.
void paint_panel(UiState* s, const DrawOps* ops, float q, float r, bool live, double now) {
    const float header = s->host_kind == 1 ? 38.0f : 18.0f;
    const float top = s->host_kind == 1 ? 78.0f : 58.0f;
    draw_icon_button(s, ops, 8, 14.0f + r, header, ICON_BACK, 1.8f, q, live, now);
    draw_text_in_box(s, ops, kSettingsTitleStyle, 50.0f + r, header, 30.0f, fade_color(palette(s, UI_COLOR_TEXT), q),
                     "Settings", 8);

    const UiRect panel{16.0f + r, top, 348.0f, 440.0f - top};
    s->scroll_viewport[0] = panel;
    ops->push_clip(ops->user_data, panel.x, panel.y, panel.w, panel.h);
    const float x = 20.0f + r;
    const float start = top - s->scroll_offset[0];
    // y is the running top of the next row, and start is kept so the content height can be taken
    // from the difference at the end.
    float y = start;

    float height = 0.0f, centre = 0.0f;
    draw_row_title(s, ops, x, y, "Version", 0, q, &height, &centre, nullptr, nullptr);
    const char* version = s->version[0] ? s->version : "\xE2\x80\x94";
    const int32_t version_length = length_of(version);
    const float version_width = ui_measure(ops, kVersionStyle, version, version_length);
    draw_text_in_box(s, ops, kVersionStyle, x + 340.0f - version_width, centre, 0.0f,
                     fade_color(palette(s, UI_COLOR_SECONDARY_TEXT), q), version, version_length);
    y += height;

    const bool busy = busy_screen(s->screen);
    y += paint_row(s, ops, x, y, "Logs", "Orbel and launcher diagnostics.", {9, "Open", PILL_SECONDARY, 1}, q, live,
                   now);
    // The busy text comes first because it explains why the button is off even when a working
    // version exists.
    const char* last_working = busy                     ? "Shut Orbel down first."
                               : s->has_working_version ? "Go back to the last version that started cleanly."
                                                        : "No working version recorded yet.";
    y += paint_row(s, ops, x, y, "Last working version", last_working,
                   {10, "Return", PILL_SECONDARY, !busy && s->has_working_version ? 1 : 0}, q, live, now);
    const char* reinstall = busy ? "Shut Orbel down first." : "Download Orbel again. Your data stays.";
    // Arming changes only the label and the look. The id stays 11, so the second press arrives as
    // the same button and reinstall_armed tells the two apart.
    const RowButton reinstall_button = s->reinstall_armed ? RowButton{11, "Confirm", PILL_DANGER, !busy ? 1 : 0}
                                                          : RowButton{11, "Reinstall", PILL_SECONDARY, !busy ? 1 : 0};
    y += paint_row(s, ops, x, y, "Reinstall", reinstall, reinstall_button, q, live, now);

    // y goes in by value for the top and by address for the result, so it ends at the box's lower
    // edge. Without details it stays at the end of the last row.
    if (s->details[0]) paint_details(s, ops, x, y + 12.0f, q, live, panel, &y, now);
    ops->pop_clip(ops->user_data);

    // The height is known only after the rows are laid out, so the limit and the clamp come last
    // here, and a clamped offset moves the rows on the next paint.
    const float content = y - start;
    s->scroll_max[0] = std::max(0.0f, content - panel.h);
    s->scroll_offset[0] = ui_clamp_offset(s->scroll_offset[0], s->scroll_max[0]);
    scroll_bar(s, ops, 16.0f + r + 348.0f - 5.0f, panel.y, panel.h, content, s->scroll_offset[0], q);
}

// One running value is enough for another frame. An animation added to UiState must be listed here
// too, or it would stop as soon as nothing else moves.
bool any_running(const UiState* s, double now) {
    const AnimValue* transitions[] = {&s->main_fade,       &s->panel_fade,       &s->files_fade,
                                      &s->main_complement, &s->panel_complement, &s->files_complement,
                                      &s->failed_fade,     &s->bar};
    for (const AnimValue* a : transitions)
        if (anim_running(a, now)) return true;
    for (int i = 0; i < 5; ++i)
        if (anim_running(&s->screen_fade[i], now) || anim_running(&s->screen_slide[i], now)) return true;
    // The bound is inclusive because UI_MAX_BUTTON_ID is itself an id, and it takes in the file
    // rows from 100 up.
    for (int i = 0; i <= UI_MAX_BUTTON_ID; ++i)
        if (anim_running(&s->hover[i], now) || anim_running(&s->press[i], now)) return true;
    return false;
}

}  // namespace

// Draws the resting mark without a UiState, and so brings its own scratch on the stack.
extern "C" void ui_paint_mark(const DrawOps* ops, float cx, float cy) {
    if (!ops) return;
    PathCommand scratch[kMaxWingCommands];
    paint_mark_at(scratch, ops, cx, cy, 1.0f, 0.0);
}

// Returns 1 while another frame is wanted and 0 when the picture is settled or an argument is
// null. now must be on the same clock as the times held in the state.
extern "C" int32_t ui_paint(UiState* s, const DrawOps* ops, double now) {
    if (!s || !ops) return 0;
    constexpr double kProgressRefreshSeconds = 0.25;
    // Done before painting so this frame shows the new progress. At 60 frames a second it runs on
    // about every fifteenth frame.
    if (s->screen == SCREEN_STARTING && now >= s->next_refresh) {
        ui_progress_step(s, now);
        s->next_refresh = now + kProgressRefreshSeconds;
    }
    // The painters below fill the list anew on each frame, so boxes of controls that are gone do
    // not linger.
    s->hit_count = 0;
    ops->fill_rect(ops->user_data, 0, 0, kWidth, kHeight, 0, palette(s, UI_COLOR_BACKGROUND));

    const bool files_screen = s->screen == SCREEN_FILES_CHANGED;
    // A layer that is fading out is still painted but not live, so clicks do not reach it through
    // the one that replaces it.
    const bool main_live = !files_screen && !s->panel_open;
    const float m = anim_value(&s->main_fade, now);
    if (m > kInvisible) paint_main(s, ops, m, -kMainSlide * anim_value(&s->main_complement, now), main_live, now);

    const float files = anim_value(&s->files_fade, now);
    if (files > kInvisible)
        paint_files(s, ops, files, kFilesDrop * anim_value(&s->files_complement, now), files_screen, now);

    const float q = anim_value(&s->panel_fade, now);
    if (q > kInvisible)
        paint_panel(s, ops, q, kPanelSlide * anim_value(&s->panel_complement, now), !files_screen && s->panel_open,
                    now);

    // Painted last, so it lies on top of every layer, and it is live whatever the screen.
    if (s->host_kind == 0) draw_icon_button(s, ops, 7, 340.0f, 10.0f, ICON_CLOSE, 1.8f, 1.0f, 1, now);

    bool moving = s->screen == SCREEN_STARTING || any_running(s, now);
    // Cleared first so that the flag afterwards tells whether updating the hover asked for a
    // redraw. This runs after the painting because the hit boxes are complete only then.
    s->needs_redraw = 0;
    ui_update_hover(s, now);
    if (s->needs_redraw) moving = true;
    // Focus is dropped when no box of this frame carries its id, for example after a screen change
    // or when a focused file row scrolls out of view.
    if (s->focused_id != -1) {
        bool carried = false;
        for (int32_t i = 0; i < s->hit_count && !carried; ++i) carried = s->hit_boxes[i].id == s->focused_id;
        if (!carried) s->focused_id = -1;
    }
    return moving ? 1 : 0;
}
