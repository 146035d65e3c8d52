/*
 * Paints models into a recording drawing table and checks the calls that come out: positions,
 * sizes, colours, texts and paths. A test fills a model, shows it, then searches the recorded
 * calls by shape, colour or text style, and compares them with the hit boxes registered in the
 * same frame. Time comes only from the now value, so animations are either run to their end with
 * settle() or sampled by moving now and painting again. The icon test at the end works without the
 * fixture and owns its state. Expected text positions rest on the recorder's fixed character
 * widths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "view/controls.h"
#include "view_fixture.h"

namespace orbel::view_test {
namespace {

constexpr char kEllipsis[] = "\xE2\x80\xA6";

bool same_color(Rgba a, Rgba b) {
    // Alpha is left out on purpose: a faded or disabled shape still matches its colour, and tests
    // that care check alpha separately.
    return std::fabs(a.r - b.r) < 1e-4f && std::fabs(a.g - b.g) < 1e-4f && std::fabs(a.b - b.b) < 1e-4f;
}

const Rgba kTruckBody{0.81176f, 0.42353f, 0.09412f, 1.0f};
const Rgba kEye{0.23922f, 0.12549f, 0.03922f, 1.0f};

using PainterTest = ViewFixture;

// Descriptions may be cut with an ellipsis by the fixed metrics.
bool drawn_with_prefix(const RecordingOps& rec, const std::string& prefix) {
    // rfind with position 0 can match only at the start of the text, which makes it a prefix test.
    for (const auto& t : rec.texts())
        if (t.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST_F(PainterTest, TruckAndTrackFollowTheProgress) {
    struct Case {
        double progress;
        float truck_x;
        float fill_width;  // 0: no accent fill
        const char* percent;
    };
    // The track runs from 56 to 324, 268 wide, and the fill is progress times 268. The truck
    // travels 216 from 56, so 0.5 puts it at 56 + 108 = 164.
    const std::vector<Case> cases = {
        {0.0, 56.0f, 0.0f, "0%"},
        {0.5, 164.0f, 134.0f, "50%"},
        {1.0, 272.0f, 268.0f, "100%"},
    };
    for (const Case& c : cases) {
        make(2);
        UiModel m = model(SCREEN_STARTING);
        // Equal ends pin the progress, so the result does not depend on the clock.
        m.progress_from = c.progress;
        m.progress_to = c.progress;
        show(m);
        EXPECT_EQ(paint(), 1) << "screen 1 always animates";
        // Kept in a local because bed points into it.
        const std::vector<DrawCall> rects = rec.of("fill_rect");
        // The truck is recognised by one of its parts, the 51 by 5 rectangle in the body colour.
        const DrawCall* bed = nullptr;
        for (const DrawCall& call : rects)
            if (!bed && call.w == 51.0f && call.h == 5.0f && same_color(call.color, kTruckBody)) bed = &call;
        ASSERT_NE(bed, nullptr);
        EXPECT_FLOAT_EQ(bed->x, c.truck_x) << c.progress;

        const Rgba accent = s->palette[UI_COLOR_ACCENT];
        std::vector<DrawCall> fills;
        for (const DrawCall& call : rec.of("fill_rect"))
            if (call.h == 4.0f && call.x == 56.0f && same_color(call.color, accent)) fills.push_back(call);
        // At zero progress no fill call may be made at all, not even one of zero width.
        if (c.fill_width == 0.0f) {
            EXPECT_TRUE(fills.empty()) << c.progress;
        } else {
            ASSERT_EQ(fills.size(), 1u) << c.progress;
            EXPECT_FLOAT_EQ(fills[0].w, c.fill_width);
        }
        const DrawCall* percent = rec.text_call(c.percent);
        ASSERT_NE(percent, nullptr) << c.percent;
        // The percent is aligned by its right end to the end of the track at 324. A character
        // advances by its width less 0.065, so the start plus the character count times that
        // advance must give 324.
        const float width = RecordingOps::char_width({2, 13, 0}, "0", 1);
        EXPECT_NEAR(percent->x + static_cast<float>(std::string(c.percent).size()) * (width - 0.065f), 324.0f, 1e-3);
        EXPECT_NE(rec.text_call("Starting Orbel\xE2\x80\xA6"), nullptr);
    }
}

TEST_F(PainterTest, LongStageIsCutAndThePercentKeepsItsPlace) {
    UiModel m = model(SCREEN_STARTING);
    m.stage = "A stage text that is far too long to fit in the status line at all";
    m.progress_from = 0.42;
    m.progress_to = 0.42;
    show(m);
    const auto texts = rec.texts();
    bool cut = false;
    // The size check comes first so that size() - 3 cannot wrap around. The ellipsis is one
    // character but three bytes in UTF-8.
    for (const auto& t : texts)
        if (t.size() > 3 && t.compare(t.size() - 3, 3, kEllipsis) == 0 && t.rfind("A stage", 0) == 0) cut = true;
    EXPECT_TRUE(cut);
    ASSERT_NE(rec.text_call("42%"), nullptr);
    // Three characters of 6.435 take 19.305, so the text starts near 304.695 however long the
    // stage is.
    EXPECT_NEAR(rec.text_call("42%")->x + 3 * (6.5f - 0.065f), 324.0f, 1e-3);
}

TEST_F(PainterTest, FailedScreenTitleButtonsAndLinks) {
    struct Case {
        const char* name;
        int32_t offer, repair, working;
        const char* title;
        const char* shown_title;
        const char* primary;
        const char* secondary;  // null: no secondary link
    };
    // With offer 1 the main button is Repair if there is a repair, else the return to a working
    // version, else Reinstall; a repair pushes the next of these into the link. Offer 2 puts "Try
    // again" first and the recovery in the link. Offer 0 leaves "Try again" alone and ignores the
    // other two flags. A null or empty title falls back to the standard one.
    const std::vector<Case> cases = {
        {"launcher's model", 1, 0, 0, nullptr, "Orbel couldn\xE2\x80\x99t start", "Reinstall", nullptr},
        {"own title", 1, 0, 0, "Engine crashed", "Engine crashed", "Reinstall", nullptr},
        {"working version", 1, 0, 1, "", "Orbel couldn\xE2\x80\x99t start", "Undo last change", nullptr},
        {"repair", 1, 1, 0, "", "Orbel couldn\xE2\x80\x99t start", "Repair", "Reinstall"},
        {"repair with working version", 1, 1, 1, "", "Orbel couldn\xE2\x80\x99t start", "Repair", "Undo last change"},
        {"try again with recovery", 2, 0, 0, "", "Orbel couldn\xE2\x80\x99t start", "Try again", "Reinstall"},
        {"try again alone", 0, 1, 1, "", "Orbel couldn\xE2\x80\x99t start", "Try again", nullptr},
    };
    for (const Case& c : cases) {
        make(2);
        UiModel m = model(SCREEN_FAILED);
        m.recovery_offer = c.offer;
        m.repair_offer = c.repair;
        m.has_working_version = c.working;
        m.title = c.title;
        show(m);
        EXPECT_NE(rec.text_call(c.shown_title), nullptr) << c.name;
        EXPECT_NE(rec.text_call(c.primary), nullptr) << c.name;
        EXPECT_NE(rec.text_call("Details"), nullptr) << c.name;
        ASSERT_NE(box(2), nullptr) << c.name;
        ASSERT_NE(box(5), nullptr) << c.name;
        if (c.secondary) {
            ASSERT_NE(box(4), nullptr) << c.name;
            // Held in a local since link points into it; the size of 12 picks out the link text
            // from the same words in another style.
            const std::vector<DrawCall> texts = rec.of("draw_text");
            const DrawCall* link = nullptr;
            for (const DrawCall& t : texts)
                if (t.text == c.secondary && t.style.size == 12.0f) link = &t;
            EXPECT_NE(link, nullptr) << c.name;
            // The two links are centred together, 16 apart.
            EXPECT_NEAR(box(4)->x + box(4)->w + 16.0f, box(5)->x, 1e-3) << c.name;
            // Left end of the first link and right end of the second average to 190, the middle of
            // the 380 wide canvas.
            EXPECT_NEAR((box(4)->x + box(5)->x + box(5)->w) / 2.0f, 190.0f, 1e-3) << c.name;
        } else {
            EXPECT_EQ(box(4), nullptr) << c.name;
            // Without a secondary link, "Details" is centred by itself.
            EXPECT_NEAR(box(5)->x + box(5)->w / 2.0f, 190.0f, 1e-3) << c.name;
        }
    }
}

TEST_F(PainterTest, FailedBodyParagraphOnlyWithAMessage) {
    UiModel m = model(SCREEN_FAILED);
    show(m);
    // Reads the recorder at the moment of the call, so the same lambda serves both frames. Font 1
    // at 12.5 identifies the body text.
    const auto body_texts = [&] {
        std::vector<std::string> out;
        for (const DrawCall& t : rec.of("draw_text"))
            if (t.style.font == 1 && t.style.size == 12.5f) out.push_back(t.text);
        return out;
    };
    EXPECT_TRUE(body_texts().empty());
    m.message = "  The engine\n stopped.  ";
    show(m);
    // Leading and trailing blanks are dropped, and the newline with its following space becomes a
    // single space.
    EXPECT_EQ(body_texts(), std::vector<std::string>{"The engine stopped."});
}

// An engine can report one enormous word; the body keeps it whole on its
// line, centred, and hands only the part that reaches the canvas to the
// drawing table instead of the whole text on every frame.
TEST_F(PainterTest, HugeBodyWordDrawsOnlyWhatReachesTheCanvas) {
    // At 6.185 a character this word is about 618500 wide; centred on 190 it would start near
    // -309060.
    const std::string word(100000, 'w');
    UiModel m = model(SCREEN_FAILED);
    m.message = word.c_str();
    show(m);
    std::vector<DrawCall> body;
    for (const DrawCall& t : rec.of("draw_text"))
        if (t.style.font == 1 && t.style.size == 12.5f) body.push_back(t);
    ASSERT_EQ(body.size(), 1u);
    // Half the text size of 12.5, less 0.065.
    const float advance = 6.25f - 0.065f;
    // About 405 units have to be covered, roughly 66 characters, so 200 is a generous limit that
    // still rules out drawing the whole word.
    EXPECT_LT(body[0].text.size(), 200u);
    // Only the original letters may appear: the cut adds no ellipsis.
    EXPECT_EQ(body[0].text, std::string(body[0].text.size(), 'w'));
    EXPECT_LE(body[0].x, -12.5f + 1e-3f);
    // The skipped part ends on a character boundary, so the drawn text starts no more than one
    // advance before the 12.5 margin; the extra 1.0 is slack.
    EXPECT_GT(body[0].x, -12.5f - advance - 1.0f);
    // The drawn part must also reach past the right edge of the canvas by the same margin, or a
    // gap would show there.
    EXPECT_GE(body[0].x + static_cast<float>(body[0].text.size()) * advance, 380.0f + 12.5f - 1.0f);
}

TEST_F(PainterTest, PanelOnStartingScreenDisablesReturnAndReinstall) {
    UiModel m = model(SCREEN_STARTING);
    m.has_working_version = 1;
    m.version = "1.4.0";
    show(m);
    ui_activate(s, 6, now);
    settle();
    // Once for each of the two disabled rows, return and reinstall. Return stays disabled even
    // though the model has a working version.
    EXPECT_EQ(rec.text_count("Shut Orbel down first."), 2);
    ASSERT_NE(box(9), nullptr);
    ASSERT_NE(box(10), nullptr);
    ASSERT_NE(box(11), nullptr);
    EXPECT_EQ(box(9)->enabled, 1);
    EXPECT_EQ(box(10)->enabled, 0);
    EXPECT_EQ(box(11)->enabled, 0);
    EXPECT_EQ(box(9)->scroll_group, 0);
    EXPECT_NE(rec.text_call("1.4.0"), nullptr);
    // No details: the panel ends after the Reinstall row.
    EXPECT_EQ(rec.text_call("Last error"), nullptr);
    // The content fits in the panel, so there is nothing to scroll.
    EXPECT_FLOAT_EQ(s->scroll_max[0], 0.0f);

    // A disabled pill is drawn at 40 % and without a hover fill.
    const HitBox ret = *box(10);
    ui_pointer_move(s, ret.x + 5, ret.y + 5, now);
    EXPECT_EQ(s->hovered_id, -1);
    settle();
    const Rgba subtle = s->palette[UI_COLOR_SUBTLE_FILL];
    bool found = false;
    for (const DrawCall& c : rec.of("fill_rect"))
        if (c.x == ret.x && c.y == ret.y && c.w == ret.w && c.h == ret.h) {
            found = true;
            EXPECT_TRUE(same_color(c.color, subtle));
            // The colour check above ignores alpha, so the dimming is checked here against the
            // palette's own alpha.
            EXPECT_NEAR(c.color.a, subtle.a * 0.4f, 1e-6);
        }
    EXPECT_TRUE(found);
}

TEST_F(PainterTest, PanelDescriptionsOffTheBusyScreens) {
    struct Case {
        int32_t working;
        const char* last_working;
        int32_t return_enabled;
    };
    // On this screen only the return button depends on a recorded working version; reinstall is
    // available in both cases.
    const std::vector<Case> cases = {
        {1, "Go back to the last version", 1},
        {0, "No working version recorded yet.", 0},
    };
    for (const Case& c : cases) {
        make(2);
        UiModel m = model(SCREEN_FAILED);
        m.has_working_version = c.working;
        show(m);
        ui_activate(s, 5, now);
        settle();
        EXPECT_TRUE(drawn_with_prefix(rec, c.last_working));
        EXPECT_TRUE(drawn_with_prefix(rec, "Download Orbel again."));
        EXPECT_NE(rec.text_call("\xE2\x80\x94"), nullptr);  // no version
        EXPECT_EQ(box(10)->enabled, c.return_enabled);
        EXPECT_EQ(box(11)->enabled, 1);
        // Arming the reinstall turns its button into a danger "Confirm".
        ui_activate(s, 11, now);
        settle();
        EXPECT_NE(rec.text_call("Confirm"), nullptr);
    }
}

TEST_F(PainterTest, PressedPillShrinksAboutItsCentre) {
    show(model(SCREEN_IDLE));
    const HitBox start = *box(1);
    // The pointer stays down, so settle() runs the press animation to its end and holds it there.
    ui_pointer_down(s, start.x + 10, start.y + 10, now);
    settle();
    bool found = false;
    // The bounds are strict so that a pill at its full 220 by 40 does not match. At 0.97 it is
    // 213.4 by 38.8.
    for (const DrawCall& c : rec.of("fill_rect"))
        if (c.h > 30 && c.h < 40 && c.w > 200 && c.w < 220) {
            found = true;
            EXPECT_NEAR(c.w, 220.0f * 0.97f, 1e-3);
            EXPECT_NEAR(c.h, 40.0f * 0.97f, 1e-3);
            EXPECT_NEAR(c.x + c.w / 2, start.x + start.w / 2, 1e-3);
            EXPECT_NEAR(c.y + c.h / 2, start.y + start.h / 2, 1e-3);
            // The radius follows the reduced height, which keeps the ends fully round.
            EXPECT_NEAR(c.radius, c.h / 2, 1e-4);
        }
    EXPECT_TRUE(found);
    // The registered box keeps its full size.
    EXPECT_FLOAT_EQ(box(1)->w, 220.0f);
}

TEST_F(PainterTest, FocusedButtonThatLeavesTheFrameLosesFocus) {
    show(model(SCREEN_IDLE));
    ui_key(s, UI_KEY_TAB, 0, now);
    ASSERT_EQ(s->focused_id, 1);
    show(model(SCREEN_RUNNING));
    // The running screen does not register box 1. Keeping the id would leave the focus on a
    // control that is not there.
    EXPECT_EQ(s->focused_id, -1);
}

TEST_F(PainterTest, PaintReportsMotionOnlyWhileSomethingMoves) {
    show(model(SCREEN_IDLE));
    // show() has left the idle screen at rest, so a further paint reports no motion.
    EXPECT_EQ(paint(), 0);
    EXPECT_EQ(ui_needs_redraw(s), 0);
    now += 1.0;
    UiModel m = model(SCREEN_RUNNING);
    ui_set_model(s, &m, now);
    EXPECT_EQ(ui_needs_redraw(s), 1);
    now += 0.05;
    // 0.05 after the change the transition is still under way; the step of 1.0 further on lets it
    // finish.
    EXPECT_EQ(paint(), 1);
    now += 1.0;
    EXPECT_EQ(paint(), 0);
}

TEST_F(PainterTest, EyesBlinkOnTheStartingScreen) {
    struct Case {
        int32_t screen;
        double since_start;
        float eye_height;
    };
    // The eyes close to a sixth of their height, 12.96 to 2.16, at 2.6 after the start and again
    // one period of 4.8 later. At 2.0 they are open, and the idle screen does not blink.
    const std::vector<Case> cases = {
        {SCREEN_IDLE, 2.6, 12.96f},
        {SCREEN_STARTING, 2.6, 2.16f},
        {SCREEN_STARTING, 2.6 + 4.8, 2.16f},
        {SCREEN_STARTING, 2.0, 12.96f},
    };
    for (const Case& c : cases) {
        make(2);
        UiModel m = model(c.screen);
        now = 100.0;
        // The model is set directly, not through show(), so the time between the start and the
        // paint is exactly since_start.
        ui_set_model(s, &m, now);
        now = 100.0 + c.since_start;
        paint();
        std::vector<DrawCall> eyes;
        for (const DrawCall& call : rec.of("fill_rect"))
            if (same_color(call.color, kEye)) eyes.push_back(call);
        ASSERT_EQ(eyes.size(), 2u);
        EXPECT_NEAR(eyes[0].h, c.eye_height, 1e-3) << c.screen << " at " << c.since_start;
        EXPECT_NEAR(eyes[0].x, 190.0f - 8.64f, 1e-3);
        EXPECT_NEAR(eyes[1].x, 190.0f + 3.24f, 1e-3);
        // The lid closes towards the middle: the top moves from 112.52 to 117.92 while the centre
        // stays at 119.
        EXPECT_NEAR(eyes[0].y + eyes[0].h / 2, 119.0f, 1e-3);
    }
}

TEST_F(PainterTest, MarkHasFourWingsOfThreePathsAndABody) {
    show(model(SCREEN_IDLE));
    const auto paths = rec.of("fill_path");
    // The mark's 13 paths, then the dedication line.
    ASSERT_EQ(paths.size(), 14u);
    // Each wing takes three consecutive paths: a gradient, a solid overlay at 0.38 and a second
    // gradient. Four wings use indices 0 to 11 and the body follows at 12, so the drawing order is
    // part of what is checked.
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(paths[3 * k].paint.kind, PAINT_LINEAR);
        EXPECT_EQ(paths[3 * k].paint.stop_count, 3);
        EXPECT_EQ(paths[3 * k + 1].paint.kind, PAINT_SOLID);
        EXPECT_NEAR(paths[3 * k + 1].paint.color.a, 0.38f, 1e-6);
        EXPECT_EQ(paths[3 * k + 2].paint.kind, PAINT_LINEAR);
    }
    // At rest the first wing is mirrored on both axes about (190, 119).
    const PathCommand first = paths[0].path[0];
    // The mark is scaled by 1.08: an offset of (1, 6) turns into (-1.08, -6.48) and lands at
    // (188.92, 112.52).
    EXPECT_NEAR(first.x, 190.0f - 1.08f, 1e-4);
    EXPECT_NEAR(first.y, 119.0f - 6 * 1.08f, 1e-4);
    const DrawCall& body = paths[12];
    ASSERT_EQ(body.path.size(), 5u);
    // 20 x 1.08 = 21.6 to the right of the centre, and in the next check 19 x 1.08 = 20.52 below
    // it.
    EXPECT_NEAR(body.path[1].x, 211.6f, 1e-4);
    EXPECT_NEAR(body.path[2].y, 139.52f, 1e-4);
}

TEST_F(PainterTest, DedicationSitsUnderTheWordmarkAndGivesWayToTheBody) {
    const Rgba dedication{1.0f, 0.77647f, 0.31373f, 1.0f};
    // Matching ignores alpha, so the line is still found while it fades.
    const auto dedication_paths = [&] {
        std::vector<DrawCall> out;
        for (const DrawCall& c : rec.of("fill_path"))
            if (c.paint.kind == PAINT_SOLID && same_color(c.paint.color, dedication)) out.push_back(c);
        return out;
    };
    show(model(SCREEN_IDLE));
    const auto drawn = dedication_paths();
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_FLOAT_EQ(drawn[0].paint.color.a, 1.0f);
    ASSERT_FALSE(drawn[0].path.empty());
    // The path has to fit in the fixed scratch buffer.
    EXPECT_LE(drawn[0].path.size(), static_cast<size_t>(UI_PATH_SCRATCH));
    float left = 1e9f, right = -1e9f, top = 1e9f, bottom = -1e9f;
    for (const PathCommand& c : drawn[0].path) {
        // Only commands that carry a point count. Curves may bulge beyond the points read here, so
        // the limits below are loose.
        if (c.op != PATH_MOVE_TO && c.op != PATH_LINE_TO && c.op != PATH_CUBIC_TO) continue;
        left = std::min(left, c.x);
        right = std::max(right, c.x);
        top = std::min(top, c.y);
        bottom = std::max(bottom, c.y);
    }
    // About 76 by 18 units centred on (190, 246).
    EXPECT_NEAR((left + right) / 2, 190.0f, 4.0f);
    EXPECT_NEAR((top + bottom) / 2, 246.0f, 4.0f);
    EXPECT_NEAR(right - left, 76.0f, 8.0f);
    EXPECT_LT(bottom - top, 26.0f);

    // Half-way into the failed screen's fade it is half gone; then gone.
    now += 1.0;
    UiModel failed = model(SCREEN_FAILED);
    failed.message = "Something broke.";
    ui_set_model(s, &failed, now);
    now += 0.05;
    paint();
    const auto fading = dedication_paths();
    ASSERT_EQ(fading.size(), 1u);
    // The body comes in with the product of both fades and the dedication goes out by the same
    // amount: a product of 0.5 leaves an alpha of 0.5.
    const float f = anim_value(&s->failed_fade, now) * anim_value(&s->main_fade, now);
    EXPECT_NEAR(fading[0].paint.color.a, 1.0f - f, 1e-5);
    settle();
    // Once the fade is over the path is not drawn at all, rather than drawn with zero alpha.
    EXPECT_TRUE(dedication_paths().empty());
}

TEST_F(PainterTest, ChangedFilesRows) {
    // One path for each form: no folder, nested folders, a file directly under the root, and a
    // removed file.
    std::vector<std::string> paths = {"readme.txt", "src/app/main.ts", "/root.cfg", "lib/gone.js"};
    std::vector<UiFileEntry> files = {
        {paths[0].c_str(), "changed"},
        {paths[1].c_str(), "added"},
        {paths[2].c_str(), "changed"},
        {paths[3].c_str(), "removed"},
    };
    UiModel m = model(SCREEN_FILES_CHANGED);
    m.files = files.data();
    m.file_count = 4;
    // Added to the list as "and 7 more", although all four entries given are shown.
    m.more_files = 7;
    show(m);
    for (const char* name : {"readme.txt", "main.ts", "root.cfg", "gone.js", "src/app", "lib", "Removed",
                             "and 7 more", "Start Orbel anyway", "Quit"})
        EXPECT_NE(rec.text_call(name), nullptr) << name;
    // The root file shows only its name; its folder part must not appear as a lone slash.
    EXPECT_EQ(rec.text_call("/"), nullptr);
    EXPECT_EQ(rec.text_call("New \xC2\xB7 Show in folder"), nullptr);
    for (int32_t id = 100; id < 104; ++id) {
        ASSERT_NE(box(id), nullptr) << id;
        EXPECT_FLOAT_EQ(box(id)->h, 40.0f) << id;
        EXPECT_EQ(box(id)->scroll_group, 2);
        // The removed row is registered like the others but inactive, since there is no file left
        // to show.
        EXPECT_EQ(box(id)->active, id == 103 ? 0 : 1) << id;
    }
    // Rows are 40 high with a gap of 1.
    EXPECT_FLOAT_EQ(box(101)->y, box(100)->y + 41.0f);

    // Hovering an added row shows its action; a removed row takes no hover.
    ui_pointer_move(s, box(101)->x + 5, box(101)->y + 5, now);
    settle();
    EXPECT_NE(rec.text_call("New \xC2\xB7 Show in folder"), nullptr);
    ui_pointer_move(s, box(103)->x + 5, box(103)->y + 5, now);
    EXPECT_EQ(s->hovered_id, -1);
    // Queues nothing, so the single code read below comes from the click on row 101.
    click(103);
    click(101);
    const auto codes = actions();
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0], UI_ACTION_REVEAL_FILE);
}

// The last count characters (UTF-8 sequences) of text.
std::string last_chars(const std::string& text, int count) {
    size_t start = text.size();
    // Walks back byte by byte and counts only bytes that start a character; continuation bytes
    // have the form 10xxxxxx. For "a\xC3\xA9" and a count of 1 it passes A9, counts C3 and returns
    // both bytes. A text with fewer characters is returned whole.
    for (int n = 0; n < count && start > 0;) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++n;
    }
    return text.substr(start);
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST_F(PainterTest, LongFolderShowsTheLongestTailThatFitsAfterAnEllipsis) {
    // Characters of two, three and four bytes.
    const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC", face = "\xF0\x9F\x98\x80";
    // Each folder is longer than 39 characters, so it has to be cut. The mixes put the cut at
    // different places among multi-byte characters, where counting bytes or splitting a sequence
    // would give another tail.
    const std::string folders[] = {
        std::string(50, 'a') + "/tail-of-the-folder",
        "aaaaa/" + e + "a" + euro + "/a" + e + "aaa" + e + "aa" + euro + "aaaaaa" + e + "a" + euro + "aaa" + euro +
            e + euro + euro + "a/aaa" + e + e + euro + euro + "aaa",
        repeated(e, 45),
        repeated(face, 45),
        std::string(10, 'a') + repeated(euro, 40),
        repeated("a" + e + euro + face, 14),
    };
    for (const std::string& folder : folders) {
        const std::string path = folder + "/file.txt";
        const UiFileEntry file{path.c_str(), "changed"};
        UiModel m = model(SCREEN_FILES_CHANGED);
        m.files = &file;
        m.file_count = 1;
        // The room is 292 - 76.09 = 215.91. The ellipsis plus 38 characters take 39 x 5.435 =
        // 211.965, and one more character would make 217.4.
        show(m);
        // Room: 292 less "Show in folder" (14 x 5.435); the ellipsis and 38
        // characters of 5.435 fit in it, 39 do not, whatever their bytes.
        EXPECT_NE(rec.text_call(kEllipsis + last_chars(folder, 38)), nullptr) << folder;
        EXPECT_NE(rec.text_call("file.txt"), nullptr);
    }
}

TEST_F(PainterTest, ChangedFilesBeyondTwoHundred) {
    std::vector<std::string> paths;
    std::vector<UiFileEntry> files;
    for (int i = 0; i < 250; ++i) paths.push_back("f" + std::to_string(i));
    // A separate loop, because the entries point into strings that must no longer move.
    for (const auto& p : paths) files.push_back({p.c_str(), "changed"});
    UiModel m = model(SCREEN_FILES_CHANGED);
    m.files = files.data();
    m.file_count = 250;
    m.has_working_version = 1;
    show(m);
    // Rows stop at 200, so 50 of the 250 files are left for the closing line.
    EXPECT_NE(rec.text_call("and 50 more"), nullptr);
    EXPECT_NE(rec.text_call("Restore last working version"), nullptr);
    // Only the rows in view are drawn and registered.
    int rows = 0;
    for (int32_t i = 0; i < s->hit_count; ++i)
        if (s->hit_boxes[i].scroll_group == 2) ++rows;
    EXPECT_GT(rows, 0);
    // The limit is far below 200, so a list that registered rows out of view would fail.
    EXPECT_LT(rows, 20);
    // 200 rows of 40 and 199 gaps make 8199; the closing line adds 19.5, for 8218.5 in all before
    // the viewport height is taken off.
    EXPECT_FLOAT_EQ(s->scroll_max[2], 200 * 40.0f + 199 + 6 + 11.5f + 2 - s->scroll_viewport[2].h);
}

}  // namespace
}  // namespace orbel::view_test

namespace orbel::view_test {
namespace {

TEST(Icons, ScaledIntoTheirBoxWithScaledStroke) {
    struct Case {
        int32_t kind;
        size_t commands;
    };
    // Icon kind and the number of commands in its path.
    const std::vector<Case> cases = {{0, 20}, {1, 4}, {2, 3}, {3, 12}, {4, 15}};
    UiState* s = ui_state_new(2);
    RecordingOps rec;
    for (const Case& c : cases) {
        rec.clear();
        // Icons are laid out in a 24 unit box, so a size of 12 halves everything, including the
        // stroke: 1.6 becomes 0.8.
        draw_icon(s, rec.ops(), c.kind, 100.0f, 200.0f, 12.0f, 1.6f, {1, 1, 1, 1});
        const auto strokes = rec.of("stroke_path");
        ASSERT_EQ(strokes.size(), 1u) << c.kind;
        EXPECT_EQ(strokes[0].path.size(), c.commands) << c.kind;
        EXPECT_FLOAT_EQ(strokes[0].line_width, 0.8f);
        for (const PathCommand& p : strokes[0].path) {
            // A close command carries no point to compare.
            if (p.op == PATH_CLOSE) continue;
            EXPECT_GE(p.x, 100.0f) << c.kind;
            EXPECT_LE(p.x, 112.0f) << c.kind;
            EXPECT_GE(p.y, 200.0f) << c.kind;
            EXPECT_LE(p.y, 212.0f) << c.kind;
        }
    }
    rec.clear();
    // A kind past the last icon draws nothing.
    draw_icon(s, rec.ops(), 5, 0, 0, 12, 1, {1, 1, 1, 1});
    EXPECT_TRUE(rec.calls.empty());
    // The close icon's first stroke runs from (7, 7) to (17, 17) of its box.
    draw_icon(s, rec.ops(), 1, 0, 0, 24, 1, {1, 1, 1, 1});
    const auto close = rec.of("stroke_path");
    ASSERT_EQ(close.size(), 1u);
    // At size 24 and origin 0 the scale is 1, so the layout coordinates show unchanged. At size 12
    // placed at (100, 200) the same stroke would run from (103.5, 203.5) to (108.5, 208.5).
    EXPECT_FLOAT_EQ(close[0].path[0].x, 7.0f);
    EXPECT_FLOAT_EQ(close[0].path[1].y, 17.0f);
    // The state was created by hand here, so no fixture releases it.
    ui_state_free(s);
}

}  // namespace
}  // namespace orbel::view_test
