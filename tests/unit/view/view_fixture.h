// A view with a recording drawing table, painted as the window would.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "recording_ops.h"
#include "view/view.h"
#include "view/view_model.h"

namespace orbel::view_test {

class ViewFixture : public ::testing::Test {
protected:
    void SetUp() override { make(2); }
    void TearDown() override { ui_state_free(s); }

    void make(int32_t host_kind) {
        // SetUp comes here with s still null, so ui_state_free has to accept null; a later make
        // replaces the state without leaking the earlier one.
        ui_state_free(s);
        s = ui_state_new(host_kind);
        ASSERT_NE(s, nullptr);
    }

    UiModel model(int32_t screen) const {
        UiModel m{};
        m.screen = screen;
        m.recovery_offer = 1;
        return m;
    }

    // Sets the model and paints once its transitions have ended.
    void show(const UiModel& m) {
        // The clock only moves forward: the model arrives one second after the last event, and
        // settle then paints five seconds after that.
        now += 1.0;
        ui_set_model(s, &m, now);
        settle();
    }

    // Paints after every animation has run out.
    void settle() {
        now += 5.0;
        paint();
    }

    int32_t paint() {
        // Keeps only the latest paint in rec.calls; measure_calls is not reset and goes on adding
        // up.
        rec.clear();
        return ui_paint(s, rec.ops(), now);
    }

    const HitBox* box(int32_t id) const {
        for (int32_t i = 0; i < s->hit_count; ++i)
            if (s->hit_boxes[i].id == id) return &s->hit_boxes[i];
        return nullptr;
    }

    void click(int32_t id) {
        const HitBox* b = box(id);
        // A failed ASSERT leaves click only, so the calling test runs on without the press.
        ASSERT_NE(b, nullptr) << "no box " << id;
        // Presses the middle of the box: x 10 and w 20 give 20.
        const float x = b->x + b->w / 2, y = b->y + b->h / 2;
        ui_pointer_down(s, x, y, now);
        ui_pointer_up(s, x, y, now);
    }

    std::vector<int32_t> actions() {
        std::vector<int32_t> out;
        UiAction a{};
        while (ui_pop_action(s, &a)) out.push_back(a.code);
        return out;
    }

    UiState* s = nullptr;
    RecordingOps rec;
    double now = 10.0;
};

}  // namespace orbel::view_test
