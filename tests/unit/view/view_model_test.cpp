/*
 * Checks the animation curves and the UI state behind the view without painting anything. The
 * AnimValue tests pass explicit times and compare against a separately computed curve. The
 * ModelTest cases feed a UiModel through ui_set_model, trigger ui_activate or ui_progress_step,
 * and then read the state's fields directly or drain its action queue. Time is an argument
 * throughout, so nothing waits, and transitions are mostly checked by their target value (.to)
 * instead of by running them to the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "view/view.h"
#include "view/view_model.h"

namespace orbel::view_test {
namespace {

// The easing value at t found independently: Newton steps in double on the
// curve's x, then its y.
double reference_ease(const float* c, double t) {
    // One coordinate of a cubic Bezier whose end points are fixed at 0 and 1; p1 and p2 are that
    // coordinate of the two control points.
    auto bez = [](double p1, double p2, double u) {
        const double v = 1 - u;
        return 3 * v * v * u * p1 + 3 * v * u * u * p2 + u * u * u;
    };
    // Halves the interval until its x meets t, which relies on x rising with u. Two hundred
    // halvings are more than a double can resolve, so the error left is only rounding.
    double lo = 0, hi = 1;
    for (int i = 0; i < 200; ++i) {
        const double mid = (lo + hi) / 2;
        if (bez(c[0], c[2], mid) < t)
            lo = mid;
        else
            hi = mid;
    }
    // Entries 0 and 2 of the curve are the control points' x values, 1 and 3 their y values, so
    // the u found from x is put into y here.
    return bez(c[1], c[3], (lo + hi) / 2);
}

TEST(AnimValue, CurvesMatchTheirBezier) {
    const float* curves[] = {UI_CURVE_A, UI_CURVE_B, UI_CURVE_C};
    for (const float* curve : curves)
        for (const double t : {0.1, 0.25, 0.5, 0.75, 0.9}) {
            // Runs from 2 to 6 over 0.2 seconds starting at 10, so t 0.5 is asked at 10.1 and
            // should give 2 + 4 * ease(0.5).
            const AnimValue a{2.0f, 6.0f, 10.0, 0.2f, curve};
            const float got = anim_value(&a, 10.0 + 0.2 * t);
            EXPECT_NEAR(got, 2.0 + 4.0 * reference_ease(curve, t), 2e-4) << "t " << t;
        }
    const AnimValue fade{0.0f, 1.0f, 0.0, 0.2f, UI_CURVE_A};
    // A fixed number that does not lean on reference_ease: a quarter of the way through (0.05 of
    // 0.2), the curve is already near 0.41.
    EXPECT_NEAR(anim_value(&fade, 0.05), 0.41, 0.01);
}

TEST(AnimValue, EndsAndDegenerateDurations) {
    struct Case {
        AnimValue anim;
        double now;
        float want;
    };
    // A duration that is zero, negative or NaN means the animation is already over, even before
    // its start: at 9.0 with start 10.0 the zero case gives 5. In the last row 10.0 + 1e-12 is
    // still a different double from 10.0, so the curve is evaluated just past its start and must
    // not stray from 1.
    const std::vector<Case> cases = {
        {{1, 5, 10.0, 0.5f, UI_CURVE_A}, 9.0, 1},                 // before the start
        {{1, 5, 10.0, 0.5f, UI_CURVE_A}, 10.0, 1},                // at the start
        {{1, 5, 10.0, 0.5f, UI_CURVE_A}, 10.5, 5},                // at the end
        {{1, 5, 10.0, 0.5f, UI_CURVE_A}, 99.0, 5},                // long after
        {{1, 5, 10.0, 0.0f, UI_CURVE_A}, 9.0, 5},                 // no duration
        {{1, 5, 10.0, -1.0f, UI_CURVE_A}, 10.2, 5},               // negative duration
        {{1, 5, 10.0, std::nanf(""), UI_CURVE_A}, 10.2, 5},       // NaN duration
        {{1, 5, 10.0, 1.0f, UI_CURVE_C}, 10.0 + 1e-12, 1},        // tiny t
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(anim_value(&c.anim, c.now), c.want) << c.now;
}

TEST(AnimValue, RetargetContinuesFromTheCurrentValue) {
    AnimValue a{0, 1, 0.0, 1.0f, UI_CURVE_A};
    // Sampled at the same moment as the retarget below, so the new animation has to begin exactly
    // here and the value does not jump.
    const float mid = anim_value(&a, 0.5);
    anim_retarget(&a, 0.0f, 0.5, 0.2f, UI_CURVE_B);
    EXPECT_FLOAT_EQ(a.from, mid);
    EXPECT_FLOAT_EQ(a.to, 0.0f);
    EXPECT_DOUBLE_EQ(a.start, 0.5);
    // Same target again: nothing restarts.
    anim_retarget(&a, 0.0f, 0.6, 0.2f, UI_CURVE_B);
    // Were the start moved to 0.6, a caller repeating the same target on each frame would keep
    // restarting the animation and it would never finish.
    EXPECT_DOUBLE_EQ(a.start, 0.5);
}

class ModelTest : public ::testing::Test {
protected:
    void SetUp() override { s = ui_state_new(2); }
    void TearDown() override { ui_state_free(s); }
    // Zero-initialised, so texts and arrays are null and counts are 0 unless a test sets them;
    // recovery_offer is 1 because the buttons on the failed screen depend on it.
    UiModel model(int32_t screen) {
        UiModel m{};
        m.screen = screen;
        m.recovery_offer = 1;
        return m;
    }
    // Empties the queue as it reads, so a second call returns only what was queued since the
    // first.
    std::vector<UiAction> drain() {
        std::vector<UiAction> out;
        UiAction a{};
        while (ui_pop_action(s, &a)) out.push_back(a);
        return out;
    }
    UiState* s = nullptr;
};

TEST_F(ModelTest, NewStateShowsTheIdleScreenInTheDarkPalette) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->screen, SCREEN_IDLE);
    EXPECT_EQ(s->dark, 1);
    EXPECT_FLOAT_EQ(ui_background_color(s).r, UI_PALETTE_DARK[0].r);
    EXPECT_EQ(s->hovered_id, -1);
    EXPECT_EQ(s->focused_id, -1);
    EXPECT_STREQ(ui_details_text(s), "");
    // Read at time 0, so the first screen is fully visible from the start instead of fading in,
    // while a hidden screen already rests at its slide offset of 4.
    EXPECT_FLOAT_EQ(anim_value(&s->main_fade, 0.0), 1.0f);
    EXPECT_FLOAT_EQ(anim_value(&s->screen_fade[0], 0.0), 1.0f);
    EXPECT_FLOAT_EQ(anim_value(&s->screen_slide[1], 0.0), 4.0f);
    EXPECT_EQ(ui_needs_redraw(s), 1);

    // A new state already asks for a redraw, so the flag is cleared by hand to show that setting
    // the same palette leaves it alone and a different one raises it.
    s->needs_redraw = 0;
    ui_set_dark(s, 1);
    EXPECT_EQ(ui_needs_redraw(s), 0);
    ui_set_dark(s, 0);
    EXPECT_EQ(ui_needs_redraw(s), 1);
    EXPECT_FLOAT_EQ(ui_background_color(s).r, UI_PALETTE_LIGHT[0].r);
}

TEST_F(ModelTest, BodyIsTheMessageWithBlanksFolded) {
    struct Case {
        const char* message;
        const char* body;
    };
    // Runs of spaces, tabs, returns and feeds become one space, and those at either end vanish.
    // The state is shared by the rows, so each set also has to replace the body of the row before.
    const std::vector<Case> cases = {
        {" \t\r\nfirst \n\t second\r\n ", "first second"},
        {"one", "one"},
        {"a  b\tc", "a b c"},
        {" \n\t", ""},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        UiModel m = model(SCREEN_FAILED);
        m.message = c.message;
        ui_set_model(s, &m, 1.0);
        EXPECT_STREQ(s->body, c.body) << (c.message ? c.message : "(null)");
    }
}

TEST_F(ModelTest, DetailsJoinMessageAndLines) {
    struct Case {
        const char* name;
        const char* message;
        std::vector<const char*> lines;
        int32_t count;  // -2: the number of lines
        bool null_array;
        const char* details;
    };
    // The lines are joined by single feeds and set off from a non-empty message by a blank line.
    // Lines that are all empty add nothing, but among others an empty line keeps its place: "x"
    // with null, "b", null is "x", two feeds, an empty line, "b", and a final empty line. Unlike
    // in the body, the space made from a trailing return stays.
    const std::vector<Case> cases = {
        {"message and two empty lines", "x", {"", ""}, -2, false, "x"},
        {"empty message and two lines", "", {"a", "b"}, -2, false, "a\nb"},
        {"message and a line", "x", {"a"}, -2, false, "x\n\na"},
        {"null lines count as empty", "x", {nullptr, "b", nullptr}, -2, false, "x\n\n\nb\n"},
        {"tabs and returns become spaces", "a\tb\r", {"c\td"}, -2, false, "a b \n\nc d"},
        {"count without an array", "x", {}, 3, true, "x"},
        {"negative count", "x", {"a"}, -1, false, "x"},
        {"nothing at all", nullptr, {}, 0, true, ""},
    };
    for (const Case& c : cases) {
        UiModel m = model(SCREEN_FAILED);
        m.message = c.message;
        m.detail_lines = c.null_array ? nullptr : c.lines.data();
        // Only -2 is swapped for the real size; -1 has to reach the model unchanged, as it is the
        // negative count under test.
        m.detail_count = c.count == -2 ? static_cast<int32_t>(c.lines.size()) : c.count;
        ui_set_model(s, &m, 1.0);
        EXPECT_STREQ(ui_details_text(s), c.details) << c.name;
    }
}

TEST_F(ModelTest, TextsAreCopied) {
    std::string stage = "Unpacking";
    std::string version = "1.2.3";
    UiModel m = model(SCREEN_STARTING);
    m.stage = stage.c_str();
    m.version = version.c_str();
    ui_set_model(s, &m, 1.0);
    // The new contents have the same lengths as the old (9 and 5), so they overwrite the same
    // buffers, and a state that had kept the pointers would now show X's.
    stage.assign("XXXXXXXXX");
    version.assign("XXXXX");
    EXPECT_STREQ(s->stage, "Unpacking");
    EXPECT_STREQ(s->version, "1.2.3");
    // The model's title was left null, which reads back as an empty string, not as a null pointer.
    EXPECT_STREQ(s->title, "");
}

// A caller may send back texts it got from the state (the details text, a
// list of files in another order); the new model is read whole before the
// old texts go.
TEST_F(ModelTest, ModelMayPointAtTheStatesOwnTexts) {
    using Lines = std::vector<const char*>;
    using Files = std::vector<UiFileEntry>;
    struct Shown {
        std::string stage, message, title, details;
        std::vector<std::string> paths, kinds;
    };
    struct Case {
        const char* name;
        // Points fields of m at the state's texts; lines and files give the
        // arrays room.
        void (*reuse)(const UiState* st, UiModel& m, Lines& lines, Files& files);
        Shown shown;
    };
    const std::vector<Case> cases = {
        {"details sent back as a detail line",
         [](const UiState* st, UiModel& m, Lines& lines, Files&) {
             m.message = "";
             // The details text contains feeds of its own. They survive as part of one detail
             // line, so with an empty message the new details equal the old.
             lines = {ui_details_text(st)};
         },
         {"Unpacking", "", "Title", "It failed\n\nline one", {"a/one", "b/two"}, {"changed", "removed"}}},
        {"message moved into the detail lines",
         [](const UiState* st, UiModel& m, Lines& lines, Files&) {
             m.message = "Now";
             lines = {st->message};
         },
         {"Unpacking", "Now", "Title", "Now\n\nIt failed", {"a/one", "b/two"}, {"changed", "removed"}}},
        {"stage and title swapped, title from the message",
         [](const UiState* st, UiModel& m, Lines&, Files&) {
             // A swap shows an early release best: stage, message and title each read from a text
             // that the same call is replacing.
             m.stage = st->title;
             m.message = st->stage;
             m.title = st->message;
         },
         {"Title", "Unpacking", "It failed", "Unpacking\n\nline one", {"a/one", "b/two"}, {"changed", "removed"}}},
        {"files in another order",
         [](const UiState* st, UiModel&, Lines&, Files& files) {
             files = {{st->file_paths[1], st->file_kinds[1]}, {st->file_paths[0], st->file_kinds[0]}};
         },
         {"Unpacking", "It failed", "Title", "It failed\n\nline one", {"b/two", "a/one"}, {"removed", "changed"}}},
        {"a file from the details and the message",
         [](const UiState* st, UiModel& m, Lines& lines, Files& files) {
             m.message = "M";
             lines = {"x"};
             files = {{st->details, st->message}};
         },
         {"Unpacking", "M", "Title", "M\n\nx", {"It failed\n\nline one"}, {"It failed"}}},
    };
    for (const Case& c : cases) {
        // Each case needs the same starting texts, so it gets a new state; s is the fixture's
        // member, so TearDown frees the last one.
        ui_state_free(s);
        s = ui_state_new(2);
        Lines lines = {"line one"};
        Files files = {{"a/one", "changed"}, {"b/two", "removed"}};
        UiModel m = model(SCREEN_FAILED);
        m.stage = "Unpacking";
        m.message = "It failed";
        m.title = "Title";
        m.detail_lines = lines.data();
        m.detail_count = 1;
        m.files = files.data();
        m.file_count = 2;
        // This first set gives the state its own copies, which the reuse step then points at.
        ui_set_model(s, &m, 1.0);

        c.reuse(s, m, lines, files);
        // The reuse step may have assigned new contents to the vectors, which can move their
        // storage and change their size, so pointers and counts are taken again before the second
        // set.
        m.detail_lines = lines.data();
        m.detail_count = static_cast<int32_t>(lines.size());
        m.files = files.data();
        m.file_count = static_cast<int32_t>(files.size());
        ui_set_model(s, &m, 2.0);

        EXPECT_STREQ(s->stage, c.shown.stage.c_str()) << c.name;
        EXPECT_STREQ(s->message, c.shown.message.c_str()) << c.name;
        EXPECT_STREQ(s->title, c.shown.title.c_str()) << c.name;
        EXPECT_STREQ(ui_details_text(s), c.shown.details.c_str()) << c.name;
        // Must stop the test on a mismatch, since the loop below indexes the expected paths by the
        // state's count.
        ASSERT_EQ(s->file_count, static_cast<int32_t>(c.shown.paths.size())) << c.name;
        for (int32_t i = 0; i < s->file_count; ++i) {
            EXPECT_STREQ(s->file_paths[i], c.shown.paths[static_cast<size_t>(i)].c_str()) << c.name;
            EXPECT_STREQ(s->file_kinds[i], c.shown.kinds[static_cast<size_t>(i)].c_str()) << c.name;
        }
    }
}

TEST_F(ModelTest, ProgressCreepsTowardTheRangeEndWithoutReachingIt) {
    UiModel m = model(SCREEN_STARTING);
    m.progress_from = 0.4;
    m.progress_to = 0.82;
    ui_set_model(s, &m, 100.0);
    EXPECT_DOUBLE_EQ(s->last_shown, 0.4);
    EXPECT_EQ(s->shown_percent, 40);

    ui_progress_step(s, 130.0);
    // Thirty seconds in, half the range is covered: 0.4 + 0.42 / 2 = 0.61.
    EXPECT_NEAR(s->last_shown, 0.61, 1e-9);
    EXPECT_EQ(s->shown_percent, 61);

    // The same model again keeps the range's start: no jump back.
    ui_set_model(s, &m, 130.0);
    EXPECT_NEAR(s->last_shown, 0.61, 1e-9);
    // Had the start moved to 130, the shown value would have dropped back to 0.4.
    EXPECT_DOUBLE_EQ(s->range_start, 100.0);

    // After 1e9 seconds the gap to the end is tiny, yet rounding must not close it; the percent
    // stays at least one below the end's 82.
    for (const double later : {400.0, 1e4, 1e7, 1e9}) {
        ui_progress_step(s, 100.0 + later);
        EXPECT_LT(s->last_shown, 0.82);
        EXPECT_LE(s->shown_percent, 81);
    }
}

TEST_F(ModelTest, PercentCapsByRangeEnd) {
    struct Case {
        double from, to;
        int max_percent;
        double range_from, range_to;
    };
    // Bounds are clamped to 0..1, NaN becomes 0, and an end below the start is raised to it
    // (0.6..0.2 becomes 0.6..0.6). A range with no width shows its value rounded down, so 0.995 is
    // 99. A range with width stops one percent short of its end: 0.5..0.99 gives 98 and -1..0.3
    // gives 29.
    const std::vector<Case> cases = {
        {1.0, 1.0, 100, 1.0, 1.0},
        {0.98, 0.98, 98, 0.98, 0.98},
        {0.995, 0.995, 99, 0.995, 0.995},
        {0.5, 0.99, 98, 0.5, 0.99},
        {std::nan(""), std::nan(""), 0, 0.0, 0.0},
        {1.5, 2.0, 100, 1.0, 1.0},
        {-1.0, 0.3, 29, 0.0, 0.3},
        {0.6, 0.2, 60, 0.6, 0.6},
    };
    for (const Case& c : cases) {
        UiState* fresh = ui_state_new(2);
        UiModel m = model(SCREEN_STARTING);
        m.progress_from = c.from;
        m.progress_to = c.to;
        ui_set_model(fresh, &m, 0.0);
        // A million seconds is long enough to bring the percent up to its cap, so the largest
        // value shown is what gets compared.
        ui_progress_step(fresh, 1e6);
        EXPECT_DOUBLE_EQ(fresh->range_from, c.range_from) << c.from << ".." << c.to;
        EXPECT_DOUBLE_EQ(fresh->range_to, c.range_to) << c.from << ".." << c.to;
        EXPECT_EQ(fresh->shown_percent, c.max_percent) << c.from << ".." << c.to;
        ui_state_free(fresh);
    }
}

TEST_F(ModelTest, LeavingAndComingBackRestartsProgress) {
    UiModel m = model(SCREEN_STARTING);
    m.progress_from = 0.5;
    m.progress_to = 0.9;
    ui_set_model(s, &m, 0.0);
    ui_progress_step(s, 60.0);
    EXPECT_GT(s->last_shown, 0.7);

    UiModel failed = model(SCREEN_FAILED);
    // Showing another screen in between is what ends the old run; without it, the model below
    // would be an update to a run that is already past 0.7.
    ui_set_model(s, &failed, 61.0);
    m.progress_from = 0.1;
    m.progress_to = 0.3;
    ui_set_model(s, &m, 62.0);
    // The shown value may fall from above 0.7 to 0.1 here, because both the range and the starting
    // time begin anew at 62.
    EXPECT_DOUBLE_EQ(s->last_shown, 0.1);
    EXPECT_EQ(s->shown_percent, 10);
    EXPECT_DOUBLE_EQ(s->starting_since, 62.0);
    EXPECT_DOUBLE_EQ(s->range_start, 62.0);
}

TEST_F(ModelTest, ActionRingKeepsSixteenInOrder) {
    // One push more than the ring holds. The params that come out are 0 to 15, so when it is full
    // the newest action is dropped and the waiting ones stay.
    for (int i = 0; i < 17; ++i) ui_push_action(s, 1 + i % 11, i);
    auto actions = drain();
    ASSERT_EQ(actions.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(actions[i].param, i);

    // Wrapping around the ring keeps the order too.
    for (int round = 0; round < 3; ++round) {
        // Thirty pushes in batches of ten go past the end of sixteen slots, while no batch is
        // large enough to be cut short.
        for (int i = 0; i < 10; ++i) ui_push_action(s, 3, round * 10 + i);
        actions = drain();
        ASSERT_EQ(actions.size(), 10u);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(actions[i].param, round * 10 + i);
    }
    UiAction none{};
    EXPECT_EQ(ui_pop_action(s, &none), 0);
}

TEST_F(ModelTest, ActivationTable) {
    struct Case {
        const char* name;
        int32_t id;
        int32_t screen;
        int32_t offer, repair, working;
        std::vector<int32_t> codes;
    };
    // With offer 1, id 2 repairs if a repair is offered, otherwise returns if there is a working
    // version, and otherwise reinstalls; with the other offers it starts again. With offer 2, id 4
    // makes the return or reinstall choice. Id 14 returns when there is a working version and
    // closes when there is none. Ids from 100 up stand for file rows, so 100 queues nothing while
    // the list is empty.
    const std::vector<Case> cases = {
        {"start", 1, SCREEN_IDLE, 1, 0, 0, {UI_ACTION_START}},
        {"primary repairs", 2, SCREEN_FAILED, 1, 1, 0, {UI_ACTION_REPAIR}},
        {"primary returns", 2, SCREEN_FAILED, 1, 0, 1, {UI_ACTION_RETURN}},
        {"primary reinstalls", 2, SCREEN_FAILED, 1, 0, 0, {UI_ACTION_REINSTALL}},
        {"primary tries again", 2, SCREEN_FAILED, 2, 1, 1, {UI_ACTION_START}},
        {"primary tries again, other offer", 2, SCREEN_FAILED, 0, 0, 0, {UI_ACTION_START}},
        {"shut down", 3, SCREEN_RUNNING, 1, 0, 0, {UI_ACTION_SHUT_DOWN}},
        {"secondary returns", 4, SCREEN_FAILED, 2, 0, 1, {UI_ACTION_RETURN}},
        {"secondary reinstalls", 4, SCREEN_FAILED, 2, 0, 0, {UI_ACTION_REINSTALL}},
        {"close", 7, SCREEN_IDLE, 1, 0, 0, {UI_ACTION_CLOSE}},
        {"logs", 9, SCREEN_IDLE, 1, 0, 0, {UI_ACTION_OPEN_LOGS}},
        {"return from the panel", 10, SCREEN_IDLE, 1, 0, 1, {UI_ACTION_RETURN}},
        {"copy", 12, SCREEN_IDLE, 1, 0, 0, {UI_ACTION_COPY_DETAILS}},
        {"start anyway", 13, SCREEN_FILES_CHANGED, 1, 0, 0, {UI_ACTION_START_ANYWAY}},
        {"restore", 14, SCREEN_FILES_CHANGED, 1, 0, 1, {UI_ACTION_RETURN}},
        {"quit", 14, SCREEN_FILES_CHANGED, 1, 0, 0, {UI_ACTION_CLOSE}},
        {"panel ids queue nothing", 5, SCREEN_FAILED, 1, 0, 0, {}},
        {"unknown id", 42, SCREEN_IDLE, 1, 0, 0, {}},
        {"negative id", -5, SCREEN_IDLE, 1, 0, 0, {}},
        {"huge id", 1 << 30, SCREEN_IDLE, 1, 0, 0, {}},
        {"file row beyond the list", 100, SCREEN_FILES_CHANGED, 1, 0, 0, {}},
    };
    for (const Case& c : cases) {
        // A new state for each row, so a panel left open or an action left queued cannot affect
        // the next.
        UiState* st = ui_state_new(2);
        UiModel m = model(c.screen);
        m.recovery_offer = c.offer;
        m.repair_offer = c.repair;
        m.has_working_version = c.working;
        ui_set_model(st, &m, 1.0);
        // Setting the model may itself ask for a redraw; clearing the flag afterwards ties the
        // check below to ui_activate, which raises it even for ids that queue nothing.
        st->needs_redraw = 0;
        ui_activate(st, c.id, 2.0);
        std::vector<int32_t> got;
        UiAction a{};
        while (ui_pop_action(st, &a)) got.push_back(a.code);
        EXPECT_EQ(got, c.codes) << c.name;
        EXPECT_EQ(st->needs_redraw, 1) << c.name;
        ui_state_free(st);
    }
}

TEST_F(ModelTest, PanelOpensClosesAndConfirmsReinstall) {
    UiModel m = model(SCREEN_IDLE);
    ui_set_model(s, &m, 0.0);
    ui_activate(s, 6, 1.0);
    EXPECT_EQ(s->panel_open, 1);
    // Checks the target, not the current value, so the test need not advance the clock through the
    // fade.
    EXPECT_FLOAT_EQ(s->panel_fade.to, 1.0f);
    EXPECT_FLOAT_EQ(s->main_fade.to, 0.0f);

    // Id 11 takes two presses: the first only arms it and queues nothing, the second queues the
    // reinstall, disarms it and closes the panel.
    ui_activate(s, 11, 1.0);
    EXPECT_EQ(s->reinstall_armed, 1);
    EXPECT_TRUE(drain().empty());
    ui_activate(s, 11, 1.0);
    EXPECT_EQ(s->reinstall_armed, 0);
    EXPECT_EQ(s->panel_open, 0);
    const auto actions = drain();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].code, UI_ACTION_REINSTALL);

    // An armed confirmation is disarmed when a start begins.
    ui_activate(s, 6, 2.0);
    ui_activate(s, 11, 2.0);
    UiModel starting = model(SCREEN_STARTING);
    ui_set_model(s, &starting, 3.0);
    EXPECT_EQ(s->reinstall_armed, 0);

    // The changed-files screen closes the panel, and its "open" closes too.
    s->panel_open = 1;
    UiModel files = model(SCREEN_FILES_CHANGED);
    ui_set_model(s, &files, 4.0);
    EXPECT_EQ(s->panel_open, 0);
    // Id 6 opened the panel on the idle screen, but on the changed-files screen it must leave it
    // closed.
    ui_activate(s, 6, 5.0);
    EXPECT_EQ(s->panel_open, 0);

    // The return button closes the panel before it queues.
    UiModel idle = model(SCREEN_IDLE);
    ui_set_model(s, &idle, 6.0);
    ui_activate(s, 6, 6.0);
    ui_activate(s, 10, 6.0);
    EXPECT_EQ(s->panel_open, 0);
    // The model has no working version, yet id 10 still queues a return: the panel button does not
    // look at that field. at(0) throws if the queue is empty instead of reading past its end.
    EXPECT_EQ(drain().at(0).code, UI_ACTION_RETURN);
}

TEST_F(ModelTest, TransitionsFollowScreenAndPanel) {
    UiModel m = model(SCREEN_FAILED);
    ui_set_model(s, &m, 0.0);
    // Exactly one of the five screens heads for full opacity and no offset; the others head for 0
    // and an offset of 4.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FLOAT_EQ(s->screen_fade[i].to, i == SCREEN_FAILED ? 1.0f : 0.0f);
        EXPECT_FLOAT_EQ(s->screen_slide[i].to, i == SCREEN_FAILED ? 0.0f : 4.0f);
    }
    EXPECT_FLOAT_EQ(s->failed_fade.to, 1.0f);
    EXPECT_FLOAT_EQ(s->files_fade.to, 0.0f);
    // The complement runs opposite to its fade: 1 while the changed-files screen is hidden, and
    // the same holds for main_complement below once the main view fades out.
    EXPECT_FLOAT_EQ(s->files_complement.to, 1.0f);
    m.screen = SCREEN_FILES_CHANGED;
    ui_set_model(s, &m, 1.0);
    EXPECT_FLOAT_EQ(s->main_fade.to, 0.0f);
    EXPECT_FLOAT_EQ(s->main_complement.to, 1.0f);
    EXPECT_FLOAT_EQ(s->files_fade.to, 1.0f);
    EXPECT_FLOAT_EQ(s->panel_fade.to, 0.0f);
}

// The entries hold only pointers, so the strings live in a static vector that outlasts the call. A
// later call with a larger n may move them, after which lists from earlier calls must not be used;
// kind must outlive the list too.
std::vector<UiFileEntry> make_files(int n, const char* kind = "changed") {
    static std::vector<std::string> paths;
    // Never shrinks, so asking for fewer files does not destroy strings that an earlier list still
    // points at.
    paths.resize(static_cast<size_t>(std::max<int>(n, static_cast<int>(paths.size()))));
    std::vector<UiFileEntry> files;
    for (int i = 0; i < n; ++i) {
        paths[static_cast<size_t>(i)] = "dir/file" + std::to_string(i);
        files.push_back({paths[static_cast<size_t>(i)].c_str(), kind});
    }
    return files;
}

TEST_F(ModelTest, ChangedFilesKeepTwoHundredAndCountTheRest) {
    auto files = make_files(250);
    UiModel m = model(SCREEN_FILES_CHANGED);
    m.files = files.data();
    m.file_count = 250;
    m.more_files = 3;
    ui_set_model(s, &m, 0.0);
    EXPECT_EQ(s->file_count, 200);
    // The 50 entries beyond the first 200 are added to the 3 the model already reported.
    EXPECT_EQ(s->more_files, 53);
    EXPECT_STREQ(s->file_paths[199], "dir/file199");

    // The same model again keeps the list and its scroll position.
    s->scroll_offset[2] = 120.0f;
    ui_set_model(s, &m, 1.0);
    EXPECT_FLOAT_EQ(s->scroll_offset[2], 120.0f);

    // A changed entry rebuilds the list and scrolls back to the top.
    files[5].kind = "removed";
    ui_set_model(s, &m, 2.0);
    EXPECT_FLOAT_EQ(s->scroll_offset[2], 0.0f);
    EXPECT_STREQ(s->file_kinds[5], "removed");
}

TEST_F(ModelTest, MoreFilesCountStopsAtTheLargestInt) {
    struct Case {
        int32_t more_files;
        int32_t file_count;
        int32_t shown;
    };
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    // With 250 files, 50 are added to more_files: kMax - 51 ends at kMax - 1, kMax - 50 lands
    // exactly on kMax, and kMax - 10 would overflow and stops there. The last two rows add 1 and 0
    // to a count that is already full.
    const std::vector<Case> cases = {
        {kMax - 51, 250, kMax - 1},
        {kMax - 50, 250, kMax},
        {kMax - 10, 250, kMax},
        {kMax, 201, kMax},
        {kMax, 200, kMax},
    };
    auto files = make_files(250);
    for (const Case& c : cases) {
        UiModel m = model(SCREEN_FILES_CHANGED);
        m.files = files.data();
        m.file_count = c.file_count;
        m.more_files = c.more_files;
        ui_set_model(s, &m, 0.0);
        EXPECT_EQ(s->more_files, c.shown) << c.more_files << " more and " << c.file_count << " files";
    }
}

TEST_F(ModelTest, MalformedFileListsCountAsEmpty) {
    struct Case {
        const char* name;
        bool null_array;
        int32_t count;
        int32_t kept;
    };
    auto files = make_files(2);
    files[1].path = nullptr;
    files[1].kind = nullptr;
    // The row with null entries has to stay last, because the checks after the loop read the list
    // it leaves in the state.
    const std::vector<Case> cases = {
        {"count without an array", true, 5, 0},
        {"negative count", false, -4, 0},
        {"null entries are empty texts", false, 2, 2},
    };
    for (const Case& c : cases) {
        UiModel m = model(SCREEN_FILES_CHANGED);
        m.files = c.null_array ? nullptr : files.data();
        m.file_count = c.count;
        ui_set_model(s, &m, 0.0);
        EXPECT_EQ(s->file_count, c.kept) << c.name;
        EXPECT_EQ(s->more_files, 0) << c.name;
    }
    EXPECT_STREQ(s->file_paths[1], "");
    EXPECT_STREQ(s->file_kinds[1], "");
    // Row buttons only exist for kept rows.
    ui_activate(s, 101, 1.0);
    ui_activate(s, 102, 1.0);
    const auto actions = drain();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].code, UI_ACTION_REVEAL_FILE);
    EXPECT_EQ(actions[0].param, 1);
}

}  // namespace
}  // namespace orbel::view_test
