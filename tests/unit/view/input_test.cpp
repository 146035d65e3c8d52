/*
 * Drives a UI state with pointer, key and wheel calls, then checks the queued action codes and the
 * focus, hover, panel and scroll fields. A model is shown first because input is matched against
 * the hit boxes of the last painted frame; before any paint there are none to find. State carries
 * over from one call to the next within a test, so the order of steps matters, and make() gives a
 * new start where a test needs one. Reading actions() also empties the queue: repeated reads
 * expect only what was queued since the previous one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "view_fixture.h"

namespace orbel::view_test {
namespace {

using InputTest = ViewFixture;

TEST_F(InputTest, ClickOnStartQueuesStart) {
    show(model(SCREEN_IDLE));
    click(1);
    // The action is queued once the click is complete, the pressed box is forgotten, and the focus
    // stays on the clicked control.
    EXPECT_EQ(actions(), std::vector<int32_t>{UI_ACTION_START});
    EXPECT_EQ(s->pressed_id, -1);
    EXPECT_EQ(s->focused_id, 1);
}

TEST_F(InputTest, PressAndReleaseSequences) {
    show(model(SCREEN_IDLE));
    // Copies rather than pointers, so the coordinates hold however the box table changes later.
    const HitBox start = *box(1);
    const HitBox settings = *box(6);
    struct Step {
        const char* name;
        float down_x, down_y, up_x, up_y;
        std::vector<int32_t> codes;
        int32_t focused;
    };
    // The steps share one state, so each starts with the focus the previous one left. Focus moves
    // on the press and the action waits for the release, which is why "release elsewhere" expects
    // focus 1 but no code. The press outside every box follows a step that left focus on 1, so its
    // -1 proves that such a press clears the focus.
    const std::vector<Step> steps = {
        {"release on the pressed box", start.x + 5, start.y + 5, start.x + 100, start.y + 30, {UI_ACTION_START}, 1},
        {"release elsewhere", start.x + 5, start.y + 5, 5, 5, {}, 1},
        {"release on another box", start.x + 5, start.y + 5, settings.x + 2, settings.y + 2, {}, 1},
        {"press outside every box", 5, 5, 5, 5, {}, -1},
        // Boxes are half-open: the right and bottom edges belong outside.
        {"right edge is outside", start.x + start.w, start.y + 1, start.x + start.w, start.y + 1, {}, -1},
        {"left edge is inside", start.x, start.y, start.x, start.y, {UI_ACTION_START}, 1},
    };
    for (const Step& st : steps) {
        ui_pointer_down(s, st.down_x, st.down_y, now);
        ui_pointer_up(s, st.up_x, st.up_y, now);
        EXPECT_EQ(actions(), st.codes) << st.name;
        EXPECT_EQ(s->focused_id, st.focused) << st.name;
        EXPECT_EQ(s->pressed_id, -1) << st.name;
    }
    // A release without a press does nothing.
    ui_pointer_up(s, start.x + 5, start.y + 5, now);
    EXPECT_TRUE(actions().empty());
}

TEST_F(InputTest, PressOutsideDismissesOnlyForOtherHosts) {
    for (const int32_t host : {0, 1, 2}) {
        make(host);
        show(model(SCREEN_IDLE));
        ui_pointer_down(s, 5, 300, now);
        ui_pointer_up(s, 5, 300, now);
        // Hosts 0 and 1 expect exactly one dismiss for the whole press and release, not one for
        // each half.
        EXPECT_EQ(actions(), host == 2 ? std::vector<int32_t>{} : std::vector<int32_t>{UI_ACTION_DISMISS})
            << "host " << host;
    }
}

TEST_F(InputTest, HostZeroHasACloseButton) {
    make(0);
    show(model(SCREEN_IDLE));
    ASSERT_NE(box(7), nullptr);
    click(7);
    EXPECT_EQ(actions(), std::vector<int32_t>{UI_ACTION_CLOSE});
    make(2);
    show(model(SCREEN_IDLE));
    // The box is not registered at all for host 2, rather than registered and disabled.
    EXPECT_EQ(box(7), nullptr);
}

TEST_F(InputTest, TabCyclesEnabledBoxesInRegistrationOrder) {
    // Nothing painted yet: no boxes, nothing happens.
    ui_key(s, UI_KEY_TAB, 0, now);
    EXPECT_EQ(s->focused_id, -1);
    EXPECT_EQ(s->focus_visible, 0);

    show(model(SCREEN_IDLE));
    struct Step {
        int32_t shift;
        int32_t focused;
    };
    // The idle screen offers boxes 1 and 6. Going forward gives 1, 6, then wraps to 1; with shift,
    // 1 wraps back to 6 and then moves to 1.
    const std::vector<Step> steps = {{0, 1}, {0, 6}, {0, 1}, {1, 6}, {1, 1}};
    for (const Step& st : steps) {
        ui_key(s, UI_KEY_TAB, st.shift, now);
        EXPECT_EQ(s->focused_id, st.focused);
        EXPECT_EQ(s->focus_visible, 1);
    }
    // With no focus, shift+Tab enters from the end of the list, so it lands on 6 and not on 1.
    s->focused_id = -1;
    ui_key(s, UI_KEY_TAB, 1, now);
    EXPECT_EQ(s->focused_id, 6);

    // The ring shows on the focused control, and a press hides it.
    paint();
    EXPECT_FALSE(rec.of("stroke_rect").empty());
    ui_pointer_down(s, 5, 5, now);
    EXPECT_EQ(s->focus_visible, 0);
}

TEST_F(InputTest, EnterSpaceAndEscape) {
    UiModel failed = model(SCREEN_FAILED);
    // With this flag Enter is expected to return to the working version.
    failed.has_working_version = 1;
    struct Case {
        const char* name;
        UiModel m;
        int32_t key;
        std::vector<int32_t> codes;
    };
    UiModel files = model(SCREEN_FILES_CHANGED);
    // None of these cases has a focused control. Enter then falls back to the main action of the
    // screen, if it has one, while Space has no such fallback.
    const std::vector<Case> cases = {
        {"enter on the idle screen", model(SCREEN_IDLE), UI_KEY_ENTER, {UI_ACTION_START}},
        {"space without focus", model(SCREEN_IDLE), UI_KEY_SPACE, {}},
        {"enter on the failed screen", failed, UI_KEY_ENTER, {UI_ACTION_RETURN}},
        {"enter on the changed-files screen", files, UI_KEY_ENTER, {UI_ACTION_START_ANYWAY}},
        {"enter while running", model(SCREEN_RUNNING), UI_KEY_ENTER, {}},
        {"escape with the panel closed", model(SCREEN_IDLE), UI_KEY_ESCAPE, {}},
        {"copy with the panel closed", model(SCREEN_IDLE), UI_KEY_COPY, {}},
    };
    for (const Case& c : cases) {
        make(2);
        show(c.m);
        ui_key(s, c.key, 0, now);
        EXPECT_EQ(actions(), c.codes) << c.name;
    }

    // Tab to the settings button, Enter opens the panel, Escape closes it.
    make(2);
    show(model(SCREEN_IDLE));
    // Shift+Tab from no focus goes straight to the last box, the settings button.
    ui_key(s, UI_KEY_TAB, 1, now);
    ASSERT_EQ(s->focused_id, 6);
    ui_key(s, UI_KEY_SPACE, 0, now);
    EXPECT_EQ(s->panel_open, 1);
    // Opening the panel drops the focus, which sets up the Enter below that has no target.
    EXPECT_EQ(s->focused_id, -1);
    settle();
    ui_key(s, UI_KEY_ENTER, 0, now);  // no focus and the panel open: nothing
    EXPECT_TRUE(actions().empty());
    ui_key(s, UI_KEY_ESCAPE, 0, now);
    EXPECT_EQ(s->panel_open, 0);
}

TEST_F(InputTest, CopyKeyNeedsTheOpenPanelAndDetails) {
    UiModel m = model(SCREEN_FAILED);
    show(m);
    ui_activate(s, 5, now);
    settle();
    ui_key(s, UI_KEY_COPY, 0, now);
    // The panel is open here but the model has no message, so there is nothing to copy.
    EXPECT_TRUE(actions().empty());

    m.message = "engine said no";
    show(m);
    ui_key(s, UI_KEY_COPY, 0, now);
    EXPECT_EQ(actions(), std::vector<int32_t>{UI_ACTION_COPY_DETAILS});
    // The copy button inside the panel queues the same action as the key. The list holds one code
    // again because the previous read emptied the queue.
    click(12);
    EXPECT_EQ(actions(), std::vector<int32_t>{UI_ACTION_COPY_DETAILS});
}

TEST_F(InputTest, DisabledButtonsTakeNoPressAndNoFocus) {
    show(model(SCREEN_STARTING));
    ui_activate(s, 6, now);
    settle();
    // Looked up after settle(), since the panel's boxes exist only in a frame painted with the
    // panel open.
    const HitBox* ret = box(10);
    ASSERT_NE(ret, nullptr);
    ASSERT_EQ(ret->enabled, 0);
    click(10);
    EXPECT_TRUE(actions().empty());
    EXPECT_EQ(s->focused_id, -1);

    // Tab has to skip disabled boxes while moving on, so the ids are collected over several
    // presses and not just one.
    std::vector<int32_t> visited;
    for (int i = 0; i < 6; ++i) {
        ui_key(s, UI_KEY_TAB, 0, now);
        visited.push_back(s->focused_id);
    }
    for (const int32_t id : visited) {
        EXPECT_NE(id, 10);
        EXPECT_NE(id, 11);
    }
}

// A box can lose its enabled state while it holds the focus (the screen
// changed under it); Enter must then do what a click does: nothing.
TEST_F(InputTest, EnterOnAFocusedBoxThatBecameDisabledDoesNothing) {
    UiModel idle = model(SCREEN_IDLE);
    // Makes box 10 enabled on the idle screen, so that Tab can reach it before the screen changes.
    idle.has_working_version = 1;
    show(idle);
    ui_activate(s, 6, now);
    settle();
    while (s->focused_id != 10) {
        ui_key(s, UI_KEY_TAB, 0, now);
        // Ends the loop if Tab finds nothing to focus.
        ASSERT_NE(s->focused_id, -1);
    }
    UiModel starting = model(SCREEN_STARTING);
    starting.has_working_version = 1;
    show(starting);
    // The focus survives because box 10 is still registered; a box that is missing from the new
    // frame would lose it.
    ASSERT_EQ(s->focused_id, 10);
    ASSERT_EQ(box(10)->enabled, 0);
    ui_key(s, UI_KEY_ENTER, 0, now);
    ui_key(s, UI_KEY_SPACE, 0, now);
    EXPECT_TRUE(actions().empty());
    EXPECT_EQ(s->panel_open, 1);
}

TEST_F(InputTest, ScrollMovesTheDetailsBoxThenThePanel) {
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i) lines.push_back("line " + std::to_string(i));
    // Pointers are taken only after all lines are in place, because a growing vector moves its
    // strings and would leave earlier pointers dangling.
    std::vector<const char*> pointers;
    for (const auto& l : lines) pointers.push_back(l.c_str());
    UiModel m = model(SCREEN_FAILED);
    m.message = "failed";
    m.detail_lines = pointers.data();
    m.detail_count = static_cast<int32_t>(pointers.size());
    show(m);
    ui_activate(s, 5, now);
    settle();
    settle();  // the viewports come from a frame painted with the panel open

    // Scroll slot 0 is the panel, 1 the details box inside it and 2 the list of changed files.
    const UiRect details = s->scroll_viewport[1];
    const UiRect panel = s->scroll_viewport[0];
    ASSERT_GT(s->scroll_max[1], 0.0f);
    ASSERT_GT(s->scroll_max[0], 0.0f);
    const float x = details.x + 20, y = details.y + 20;

    ui_scroll(s, x, y, 50, now);
    EXPECT_FLOAT_EQ(s->scroll_offset[1], 50.0f);
    EXPECT_FLOAT_EQ(s->scroll_offset[0], 0.0f);
    // An oversized delta stops at the maximum.
    ui_scroll(s, x, y, 1e6f, now);
    EXPECT_FLOAT_EQ(s->scroll_offset[1], s->scroll_max[1]);
    // At its end the details box hands the wheel to the panel.
    ui_scroll(s, x, y, 10, now);
    // The panel may have less than 10 left to scroll, so the expected offset is capped at its own
    // maximum.
    EXPECT_FLOAT_EQ(s->scroll_offset[0], std::min(10.0f, s->scroll_max[0]));
    // Outside the details box only the panel scrolls.
    ui_scroll(s, panel.x + 5, panel.y + 5, -1000, now);
    EXPECT_FLOAT_EQ(s->scroll_offset[0], 0.0f);
    EXPECT_FLOAT_EQ(s->scroll_offset[1], s->scroll_max[1]);
    // Outside the panel nothing moves.
    s->needs_redraw = 0;
    ui_scroll(s, panel.x + 5, panel.y - 10, 30, now);
    EXPECT_FLOAT_EQ(s->scroll_offset[0], 0.0f);
    // A wheel event that hits no viewport must not ask for a repaint either.
    EXPECT_EQ(s->needs_redraw, 0);

    // With the panel closed the wheel does nothing.
    ui_key(s, UI_KEY_ESCAPE, 0, now);
    ui_scroll(s, panel.x + 5, panel.y + 5, 30, now);
    EXPECT_FLOAT_EQ(s->scroll_offset[0], 0.0f);
}

std::vector<UiFileEntry> files_without_folders(std::vector<std::string>& paths, int n) {
    // The entries point into paths, so all strings are added before the first pointer is taken,
    // and the caller must keep paths alive and unchanged while the entries are in use.
    paths.clear();
    for (int i = 0; i < n; ++i) paths.push_back("file" + std::to_string(i) + ".txt");
    std::vector<UiFileEntry> files;
    for (const auto& p : paths) files.push_back({p.c_str(), "changed"});
    return files;
}

TEST_F(InputTest, ChangedFilesScrollAndTabKeepsRowsInView) {
    std::vector<std::string> paths;
    auto files = files_without_folders(paths, 30);
    UiModel m = model(SCREEN_FILES_CHANGED);
    m.files = files.data();
    m.file_count = 30;
    show(m);
    const UiRect vp = s->scroll_viewport[2];
    ASSERT_GT(vp.h, 40.0f);
    // 30 rows of 40 with 29 gaps of 1 make 1229 units of content; what exceeds the viewport can be
    // scrolled.
    EXPECT_FLOAT_EQ(s->scroll_max[2], 30 * 40.0f + 29 - vp.h);

    ui_scroll(s, vp.x + 5, vp.y + 5, 41, now);
    EXPECT_FLOAT_EQ(s->scroll_offset[2], 41.0f);
    ui_scroll(s, vp.x + 5, vp.y - 5, 41, now);  // above the list
    EXPECT_FLOAT_EQ(s->scroll_offset[2], 41.0f);
    ui_scroll(s, vp.x + 5, vp.y + 5, -500, now);
    EXPECT_FLOAT_EQ(s->scroll_offset[2], 0.0f);
    paint();

    // Tab along the visible rows; reaching the one cut by the bottom edge
    // scrolls the list by one step.
    int32_t last_visible = -1;
    // Boxes are registered from top to bottom, so the last one in group 2 is the lowest row on
    // show.
    for (int32_t i = 0; i < s->hit_count; ++i)
        if (s->hit_boxes[i].scroll_group == 2) last_visible = s->hit_boxes[i].id;
    ASSERT_GE(last_visible, 101);
    // The guard bounds the loop if the row is never reached.
    for (int guard = 0; s->focused_id != last_visible && guard < 40; ++guard) ui_key(s, UI_KEY_TAB, 0, now);
    ASSERT_EQ(s->focused_id, last_visible);
    // The loop stops at the first focus on the cut row, so exactly one step of 44 has been added
    // to an offset of 0.
    EXPECT_FLOAT_EQ(s->scroll_offset[2], 44.0f);

    paint();
    ui_key(s, UI_KEY_ENTER, 0, now);
    const auto codes = actions();
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0], UI_ACTION_REVEAL_FILE);
}

TEST_F(InputTest, HoverFollowsThePointer) {
    show(model(SCREEN_IDLE));
    const HitBox start = *box(1);
    ui_pointer_move(s, start.x + 3, start.y + 3, now);
    EXPECT_EQ(s->hovered_id, 1);
    // Checks the target of the hover animation, which changes at once, so no time has to pass.
    EXPECT_FLOAT_EQ(s->hover[1].to, 1.0f);
    ui_pointer_move(s, 3, 3, now);
    EXPECT_EQ(s->hovered_id, -1);
    EXPECT_FLOAT_EQ(s->hover[1].to, 0.0f);
    ui_pointer_move(s, start.x + 3, start.y + 3, now);
    ui_pointer_leave(s, now);
    EXPECT_EQ(s->hovered_id, -1);
}

}  // namespace
}  // namespace orbel::view_test
