/*
 * Keeps the state behind the view and turns models, pointer events and keys into animation targets
 * and queued actions. ui_set_model copies a model in, works out the progress and retargets the
 * fades. The pointer, key and scroll handlers look things up in the hit boxes, viewports and
 * scroll limits of the same UiState, which this code reads but does not fill. A button press ends
 * in ui_activate, which changes the panel or queues an action for ui_pop_action to hand out. Times
 * come in as `now`, so calls on one state must share a clock. Nothing here clears needs_redraw.
 */
#include "view/view_model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "view/owned_text.h"
#include "view/view.h"

using orbel::view::copy_text;
using orbel::view::free_text;
using orbel::view::kEmptyText;

namespace {

constexpr double kProgressRefreshSeconds = 0.25;
// Seconds after which the eased progress has covered half of its range; see ui_progress_step.
constexpr double kProgressHalfWaySeconds = 30.0;
constexpr float kBarSeconds = 0.4f;
constexpr float kFadeSeconds = 0.2f;
// Slightly longer than the fade it mirrors, and on another curve, so a fade and its complement
// need not add up to 1 midway.
constexpr float kComplementSeconds = 0.24f;
constexpr float kScreenFadeSeconds = 0.22f;
constexpr float kScreenSlideSeconds = 0.26f;
constexpr float kScreenSlideOffset = 4.0f;
constexpr float kHoverSeconds = 0.14f;
constexpr float kPressSeconds = 0.12f;
// How far Tab scrolls a group to bring the next box into view.
constexpr float kTabScrollStep = 44.0f;
constexpr int32_t kLauncherHost = 2;
// File row i has button id 100 + i. With at most 200 rows the last id is 299, which still lies in
// the range that owns animations.
constexpr int32_t kFirstFileButton = 100;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The right and bottom edges are outside, so two rectangles that touch never both contain a point.
bool rect_contains(const UiRect& r, float x, float y) {
    return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

// The message with its outer blanks dropped and every inner run of them
// turned into one space.
char* normalise_body(const char* message) {
    std::string body;
    // A run of blanks is only remembered here and written when a further character follows. That
    // drops trailing blanks, and the empty-body test drops leading ones: "  a \n b " becomes "a
    // b".
    bool pending_space = false;
    for (const char* p = message; *p; ++p) {
        if (is_blank(*p)) {
            pending_space = !body.empty();
            continue;
        }
        if (pending_space) body.push_back(' ');
        pending_space = false;
        body.push_back(*p);
    }
    return orbel::view::copy_bytes(body.data(), body.size());
}

char* build_details(const char* message, const char* const* lines, int32_t count) {
    // Lines that are all null or empty count as none, so the message does not gain a blank tail.
    bool any_line = false;
    for (int32_t i = 0; i < count; ++i)
        if (lines[i] && lines[i][0]) any_line = true;
    std::string details;
    try {
        details = message;
        if (any_line) {
            if (!details.empty()) details += "\n\n";
            for (int32_t i = 0; i < count; ++i) {
                // The break is added even for a null line, which keeps its place as an empty row:
                // "Failed" with {"a", null, "b"} gives "Failed\n\na\n\nb".
                if (i > 0) details += '\n';
                if (lines[i]) details += lines[i];
            }
        }
    } catch (...) {
        return kEmptyText;
    }
    // Replaced one for one, so a "\r\n" leaves a space before the line break.
    for (char& c : details)
        if (c == '\t' || c == '\r') c = ' ';
    return orbel::view::copy_bytes(details.data(), details.size());
}

// Leaves a valid empty list behind, so it may run again. It also works on a fresh state, where the
// count is 0 and free accepts the null arrays.
void free_file_list(UiState* s) {
    for (int32_t i = 0; i < s->file_count; ++i) {
        if (s->file_paths) free_text(s->file_paths[i]);
        if (s->file_kinds) free_text(s->file_kinds[i]);
        if (s->file_folders) free_text(s->file_folders[i]);
    }
    std::free(s->file_paths);
    std::free(s->file_kinds);
    std::free(s->file_folders);
    s->file_paths = s->file_kinds = s->file_folders = nullptr;
    s->file_count = 0;
    s->file_folders_counter = -1;
}

const char* text_or_empty(const char* text) { return text ? text : ""; }

// Folders are not compared, because the model's entries are matched by path and kind alone. The
// count is checked first so that the loop stays inside both arrays; a null text in the model
// equals an empty one.
bool same_file_list(const UiState* s, const UiFileEntry* files, int32_t kept) {
    if (s->file_count != kept) return false;
    for (int32_t i = 0; i < kept; ++i) {
        if (std::strcmp(s->file_paths[i], text_or_empty(files[i].path)) != 0) return false;
        if (std::strcmp(s->file_kinds[i], text_or_empty(files[i].kind)) != 0) return false;
    }
    return true;
}

// Plain pointers without a destructor: a filled list must go to install_file_list, or its copies
// leak.
struct FileList {
    char** paths = nullptr;
    char** kinds = nullptr;
    char** folders = nullptr;
    int32_t count = 0;
};

// Copies of the model's entries; empty when a copy cannot be had.
FileList copy_file_list(const UiFileEntry* files, int32_t kept) {
    if (kept <= 0) return {};
    const size_t bytes = sizeof(char*) * static_cast<size_t>(kept);
    char** paths = static_cast<char**>(std::malloc(bytes));
    char** kinds = static_cast<char**>(std::malloc(bytes));
    // Zeroed because folders are not part of the copy; each slot stays null until something fills
    // it.
    char** folders = static_cast<char**>(std::calloc(static_cast<size_t>(kept), sizeof(char*)));
    if (!paths || !kinds || !folders) {
        std::free(paths);
        std::free(kinds);
        std::free(folders);
        return {};
    }
    for (int32_t i = 0; i < kept; ++i) {
        paths[i] = copy_text(files[i].path);
        kinds[i] = copy_text(files[i].kind);
        folders[i] = nullptr;
        // kEmptyText for a source that has characters means the copy failed. For a null or empty
        // source it is a proper result, so the source has to be checked too.
        bool lost = (paths[i] == kEmptyText && files[i].path && files[i].path[0]) ||
                    (kinds[i] == kEmptyText && files[i].kind && files[i].kind[0]);
        if (lost) {
            // Row i is included, since one of its two texts may have been copied before the other
            // failed.
            for (int32_t j = 0; j <= i; ++j) {
                free_text(paths[j]);
                free_text(kinds[j]);
            }
            std::free(paths);
            std::free(kinds);
            std::free(folders);
            return {};
        }
    }
    return {paths, kinds, folders, kept};
}

// Takes over the arrays in `list` and frees the old ones. The scroll offset goes back to the top
// because it belonged to other rows.
void install_file_list(UiState* s, const FileList& list) {
    free_file_list(s);
    s->scroll_offset[2] = 0.0f;
    s->file_paths = list.paths;
    s->file_kinds = list.kinds;
    s->file_folders = list.folders;
    s->file_count = list.count;
}

// `fresh` must be complete before the call: it may have been copied from the very text that is
// freed here.
void replace_owned(char** slot, char* fresh) {
    free_text(*slot);
    *slot = fresh;
}

// Start and end are equal and the duration is 0, so the value rests without a curve.
void set_still(AnimValue* anim, float value) {
    anim->from = anim->to = value;
    anim->start = 0.0;
    anim->duration = 0.0f;
    anim->curve = nullptr;
}

// Also disarms the reinstall button, so reopening the panel asks for both presses again, and drops
// the focus, which may sit on a button of the panel.
void close_panel(UiState* s, double now) {
    s->panel_open = 0;
    s->reinstall_armed = 0;
    s->focused_id = -1;
    ui_start_transitions(s, now);
}

}  // namespace

extern "C" {

int32_t ui_valid_button(int32_t id) { return id >= 0 && id <= UI_MAX_BUTTON_ID; }

float ui_clamp_offset(float offset, float maximum) {
    // The comparison is negated so that NaN, for which every comparison is false, lands here along
    // with zero and negatives.
    if (!(offset > 0.0f)) return 0.0f;
    // A maximum of 0 or less means there is nothing to scroll: offset 10 gives 0 with maximum -5,
    // and 8 with maximum 8.
    if (offset > maximum) return maximum > 0.0f ? maximum : 0.0f;
    return offset;
}

// Returns null when memory runs out; otherwise the caller owns the state and ends it with
// ui_state_free. calloc supplies the zeros, so only fields that start at something else are set.
UiState* ui_state_new(int32_t host_kind) {
    auto* s = static_cast<UiState*>(std::calloc(1, sizeof(UiState)));
    if (!s) return nullptr;
    s->host_kind = host_kind;
    std::memcpy(s->palette, UI_PALETTE_DARK, sizeof s->palette);
    s->dark = 1;
    s->recovery_offer = 1;
    s->hovered_id = -1;
    s->focused_id = -1;
    // The texts are never left null, so ui_key can read details[0] before the first model arrives.
    s->stage = s->message = s->title = s->version = s->details = s->body = kEmptyText;
    // These resting values are the targets ui_start_transitions picks for an ordinary screen 0
    // with the panel closed, so showing that screen first causes no fade.
    set_still(&s->main_fade, 1.0f);
    set_still(&s->screen_fade[0], 1.0f);
    set_still(&s->panel_complement, 1.0f);
    set_still(&s->files_complement, 1.0f);
    for (int i = 1; i < 5; ++i) set_still(&s->screen_slide[i], kScreenSlideOffset);
    s->file_folders_counter = -1;
    s->needs_redraw = 1;
    return s;
}

// Frees the texts, the file list and the buffers held by the layouts before the state that points
// to them. Null is accepted.
void ui_state_free(UiState* s) {
    if (!s) return;
    free_text(s->stage);
    free_text(s->message);
    free_text(s->title);
    free_text(s->version);
    free_text(s->details);
    free_text(s->body);
    free_file_list(s);
    UiParagraphLayout* layouts[] = {&s->body_layout, &s->files_heading_layout, &s->files_text_layout};
    for (UiParagraphLayout* layout : layouts) std::free(layout->last_line);
    std::free(s->details_layout.lines);
    std::free(s);
}

void ui_set_dark(UiState* s, int32_t dark) {
    // Reduced to 0 or 1 first, so that 1 and 2 compare as the same theme and cause no redraw.
    const int32_t wanted = dark ? 1 : 0;
    if (wanted == s->dark) return;
    s->dark = wanted;
    std::memcpy(s->palette, wanted ? UI_PALETTE_DARK : UI_PALETTE_LIGHT, sizeof s->palette);
    s->needs_redraw = 1;
}

Rgba ui_background_color(const UiState* s) { return s->palette[UI_COLOR_BACKGROUND]; }

int32_t ui_needs_redraw(const UiState* s) { return s->needs_redraw; }

const char* ui_details_text(const UiState* s) { return s->details ? s->details : ""; }

void ui_push_action(UiState* s, int32_t code, int32_t param) {
    if (s->action_count >= UI_ACTION_RING) return;
    // The free slot follows the last queued one and wraps: in a ring of 8 with head 6 and 3
    // queued, it is (6 + 3) % 8 = 1.
    UiAction& slot = s->actions[(s->action_head + s->action_count) % UI_ACTION_RING];
    slot.code = code;
    slot.param = param;
    ++s->action_count;
}

int32_t ui_pop_action(UiState* s, UiAction* out) {
    if (s->action_count <= 0) return 0;
    // With a null `out` the oldest action is still removed, just not reported.
    if (out) *out = s->actions[s->action_head];
    s->action_head = (s->action_head + 1) % UI_ACTION_RING;
    --s->action_count;
    return 1;
}

void ui_progress_step(UiState* s, double now) {
    const double from = s->range_from, to = s->range_to;
    // A `now` before the start of the range counts as no time passed.
    const double t = std::fmax(0.0, now - s->range_start);
    // Nears `to` without reaching it. From 0 to 1 this gives 0.5 after 30 s and 90 / 120 = 0.75
    // after 90 s.
    double v = from + (to - from) * t / (kProgressHalfWaySeconds + t);
    // Progress does not step back: if 0.6 was shown and a new range starts at 0.4, the bar waits
    // at 0.6 until the curve passes it.
    v = std::fmax(v, std::fmax(from, s->last_shown));
    v = std::fmin(v, 1.0);
    s->last_shown = v;
    // Compared as float because the bar stores floats; a step too small to change the float starts
    // no animation.
    if (static_cast<float>(v) != s->bar.to) anim_retarget(&s->bar, static_cast<float>(v), now, kBarSeconds, UI_CURVE_C);
    const double percent = std::floor(v * 100.0);
    // 100 percent is kept for ranges that end at 1; before that the number stops at 99.
    const double cap = to >= 1.0 ? 100.0 : 99.0;
    s->shown_percent = static_cast<int32_t>(std::fmin(percent, cap));
}

// Sends exactly one of the main, panel and changed-files layers to 1 and the others to 0; the
// changed-files screen wins over an open panel. Call it after screen or panel_open changes.
// Repeated calls with the same state do no harm, as animations already heading to their target go
// on.
void ui_start_transitions(UiState* s, double now) {
    const bool files = s->screen == SCREEN_FILES_CHANGED;
    const float main = !files && !s->panel_open ? 1.0f : 0.0f;
    const float panel = !files && s->panel_open ? 1.0f : 0.0f;
    const float changed = files ? 1.0f : 0.0f;
    anim_retarget(&s->main_fade, main, now, kFadeSeconds, UI_CURVE_A);
    anim_retarget(&s->main_complement, 1.0f - main, now, kComplementSeconds, UI_CURVE_B);
    anim_retarget(&s->panel_fade, panel, now, kFadeSeconds, UI_CURVE_A);
    anim_retarget(&s->panel_complement, 1.0f - panel, now, kComplementSeconds, UI_CURVE_B);
    anim_retarget(&s->files_fade, changed, now, kFadeSeconds, UI_CURVE_A);
    anim_retarget(&s->files_complement, 1.0f - changed, now, kComplementSeconds, UI_CURVE_B);
    for (int i = 0; i < 5; ++i) {
        // The loop index is compared with the screen value itself, so per-screen arrays are
        // indexed by screen number.
        const bool current = s->screen == i;
        anim_retarget(&s->screen_fade[i], current ? 1.0f : 0.0f, now, kScreenFadeSeconds, UI_CURVE_A);
        anim_retarget(&s->screen_slide[i], current ? 0.0f : kScreenSlideOffset, now, kScreenSlideSeconds,
                      UI_CURVE_B);
    }
    anim_retarget(&s->failed_fade, s->screen == SCREEN_FAILED ? 1.0f : 0.0f, now, kScreenFadeSeconds, UI_CURVE_A);
    s->needs_redraw = 1;
}

// A null model is ignored. The order matters: new texts are built, old ones replaced, then the
// progress and transitions are worked out from the new state.
void ui_set_model(UiState* s, const UiModel* m, double now) {
    if (!m) return;
    // Must run before the screen is overwritten, as only entering the starting screen sets the
    // time; later models for that screen keep it.
    if (m->screen == SCREEN_STARTING && s->screen != SCREEN_STARTING) s->starting_since = now;
    s->screen = m->screen;

    // The model may point at the state's own texts (the details text sent
    // back, the file list in another order), so all of it is copied before
    // any old text is freed.
    char* stage = copy_text(m->stage);
    char* message = copy_text(m->message);
    char* title = copy_text(m->title);
    char* version = copy_text(m->version);
    char* body = normalise_body(message);
    // A count without its array, or a negative one, means nothing was given.
    const int32_t detail_count = m->detail_lines && m->detail_count > 0 ? m->detail_count : 0;
    char* details = build_details(message, m->detail_lines, detail_count);

    const int32_t file_count = m->files && m->file_count > 0 ? m->file_count : 0;
    const int32_t kept = file_count < UI_MAX_FILES ? file_count : UI_MAX_FILES;
    // The kept count, not the model's, is compared: a list cut at 200 rows
    // must not lose its scroll position each time the same model comes again.
    const bool same_files = same_file_list(s, m->files, kept);
    // For an unchanged list this is an empty placeholder that is not installed, so the rows,
    // folders and scroll offset stay.
    const FileList files = same_files ? FileList{} : copy_file_list(m->files, kept);

    replace_owned(&s->stage, stage);
    replace_owned(&s->message, message);
    replace_owned(&s->title, title);
    replace_owned(&s->version, version);
    replace_owned(&s->body, body);
    replace_owned(&s->details, details);
    if (!same_files) install_file_list(s, files);

    s->recovery_offer = m->recovery_offer;
    s->repair_offer = m->repair_offer;
    s->has_working_version = m->has_working_version;

    // Rows cut off here join those the model already left out: 250 files and more_files 5 give 5 +
    // 50 = 55. The sum is made in 64 bits and capped, so it cannot overflow.
    const int64_t more =
        static_cast<int64_t>(m->more_files) + (file_count > UI_MAX_FILES ? file_count - UI_MAX_FILES : 0);
    s->more_files = static_cast<int32_t>(std::min<int64_t>(more, INT32_MAX));

    const bool busy = s->screen == SCREEN_STARTING || s->screen == SCREEN_RUNNING ||
                      s->screen == SCREEN_SHUTTING_DOWN;
    // Work has begun, so a half-confirmed reinstall is dropped and needs two presses again.
    if (busy && s->reinstall_armed) {
        s->reinstall_armed = 0;
        s->needs_redraw = 1;
    }

    bool just_started = false;
    if (s->screen == SCREEN_STARTING) {
        just_started = s->progress_marker != 1;
        s->progress_marker = 1;
    } else {
        s->progress_marker = s->screen;
        // Without this the next start would hold its bar at the old run's value, since
        // ui_progress_step does not go back.
        s->last_shown = 0.0;
        if (s->screen == SCREEN_FILES_CHANGED) s->panel_open = 0;
    }

    // Both ends are forced into 0..1 with `to` not below `from`: 0.6 and 0.3 become 0.6 and 0.6. A
    // NaN start becomes 0, and a NaN end leaves a range of no width.
    double from = std::isnan(m->progress_from) ? 0.0 : std::fmin(std::fmax(m->progress_from, 0.0), 1.0);
    double to = std::isnan(m->progress_to) ? from : std::fmax(std::fmin(m->progress_to, 1.0), from);
    // The clock restarts only for a new run or a changed range. Restarting it for each repeated
    // model would keep the curve near its beginning.
    if (just_started || from != s->range_from || to != s->range_to) {
        s->range_from = from;
        s->range_to = to;
        s->range_start = now;
    }
    if (s->screen == SCREEN_STARTING) ui_progress_step(s, now);

    s->next_refresh = now + kProgressRefreshSeconds;
    ++s->model_counter;
    ui_start_transitions(s, now);
}

int32_t ui_hit_test(const UiState* s, float x, float y) {
    // Searched from the end, so where boxes overlap the one added last wins.
    for (int32_t i = s->hit_count - 1; i >= 0; --i) {
        const HitBox& b = s->hit_boxes[i];
        if (x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h) return i;
    }
    return -1;
}

// Fades the old button out and the new one in when the box under the pointer changes. Disabled or
// inactive boxes count as no hover, and the id -1 has no animation to touch.
void ui_update_hover(UiState* s, double now) {
    int32_t id = -1;
    if (s->pointer_inside) {
        const int32_t hit = ui_hit_test(s, s->pointer_x, s->pointer_y);
        if (hit >= 0 && s->hit_boxes[hit].enabled && s->hit_boxes[hit].active) id = s->hit_boxes[hit].id;
    }
    if (id == s->hovered_id) return;
    if (ui_valid_button(s->hovered_id)) anim_retarget(&s->hover[s->hovered_id], 0.0f, now, kHoverSeconds, UI_CURVE_A);
    if (ui_valid_button(id)) anim_retarget(&s->hover[id], 1.0f, now, kHoverSeconds, UI_CURVE_A);
    s->hovered_id = id;
    s->needs_redraw = 1;
}

void ui_pointer_move(UiState* s, float x, float y, double now) {
    s->pointer_x = x;
    s->pointer_y = y;
    s->pointer_inside = 1;
    ui_update_hover(s, now);
}

void ui_pointer_leave(UiState* s, double now) {
    s->pointer_inside = 0;
    ui_update_hover(s, now);
}

void ui_pointer_down(UiState* s, float x, float y, double now) {
    // Brings position and hover up to date first, as a press can arrive without a move before it.
    ui_pointer_move(s, x, y, now);
    if (s->focus_visible) {
        s->focus_visible = 0;
        s->needs_redraw = 1;
    }
    const int32_t hit = ui_hit_test(s, x, y);
    if (hit < 0) {
        s->focused_id = -1;
        // A press outside the boxes asks to dismiss the view, except in the launcher host.
        if (s->host_kind != kLauncherHost) ui_push_action(s, UI_ACTION_DISMISS, 0);
        return;
    }
    const HitBox& box = s->hit_boxes[hit];
    if (box.enabled && box.active) {
        s->pressed_id = s->focused_id = box.id;
        if (ui_valid_button(box.id)) anim_retarget(&s->press[box.id], 1.0f, now, kPressSeconds, UI_CURVE_A);
        s->needs_redraw = 1;
    } else {
        s->focused_id = -1;
    }
}

void ui_pointer_up(UiState* s, float x, float y, double now) {
    const int32_t hit = ui_hit_test(s, x, y);
    const int32_t pressed = s->pressed_id;
    s->pressed_id = -1;
    if (pressed == -1) return;
    if (ui_valid_button(pressed)) anim_retarget(&s->press[pressed], 0.0f, now, kPressSeconds, UI_CURVE_A);
    s->needs_redraw = 1;
    // A press counts only if released over a box with the same id; sliding off cancels it. Ids are
    // compared because box indexes may differ by now.
    if (hit >= 0 && s->hit_boxes[hit].id == pressed && s->hit_boxes[hit].enabled) ui_activate(s, pressed, now);
}

int32_t ui_primary_code(const UiState* s) {
    // Only an offer of exactly 1 leads to repair, return or reinstall, in that order of
    // preference; any other value gives a plain start.
    if (s->recovery_offer != 1) return UI_ACTION_START;
    if (s->repair_offer) return UI_ACTION_REPAIR;
    return s->has_working_version ? UI_ACTION_RETURN : UI_ACTION_REINSTALL;
}

// Shared by pointer and keyboard, so both act alike. Whether the button is enabled must be checked
// by the caller.
void ui_activate(UiState* s, int32_t id, double now) {
    switch (id) {
    case 1: ui_push_action(s, UI_ACTION_START, 0); break;
    case 2: ui_push_action(s, ui_primary_code(s), 0); break;
    case 3: ui_push_action(s, UI_ACTION_SHUT_DOWN, 0); break;
    case 4: ui_push_action(s, s->has_working_version ? UI_ACTION_RETURN : UI_ACTION_REINSTALL, 0); break;
    case 5:
    case 6:
        // On the changed-files screen these buttons only make sure the panel is closed, since that
        // screen shows none.
        if (s->screen == SCREEN_FILES_CHANGED) {
            s->panel_open = 0;
            s->reinstall_armed = 0;
        } else {
            s->panel_open = 1;
        }
        s->focused_id = -1;
        ui_start_transitions(s, now);
        break;
    case 7: ui_push_action(s, UI_ACTION_CLOSE, 0); break;
    case 8: close_panel(s, now); break;
    case 9: ui_push_action(s, UI_ACTION_OPEN_LOGS, 0); break;
    case 10:
        close_panel(s, now);
        ui_push_action(s, UI_ACTION_RETURN, 0);
        break;
    case 11:
        // Reinstalling takes two presses: the first arms the button, the second closes the panel,
        // which disarms it, and queues the action.
        if (s->reinstall_armed) {
            close_panel(s, now);
            ui_push_action(s, UI_ACTION_REINSTALL, 0);
        } else {
            s->reinstall_armed = 1;
        }
        break;
    case 12: ui_push_action(s, UI_ACTION_COPY_DETAILS, 0); break;
    case 13: ui_push_action(s, UI_ACTION_START_ANYWAY, 0); break;
    case 14: ui_push_action(s, s->has_working_version ? UI_ACTION_RETURN : UI_ACTION_CLOSE, 0); break;
    default:
        // The row is checked against the current list, so an id beyond it queues nothing. With 3
        // files, id 102 reveals row 2 and 103 is ignored.
        if (id >= kFirstFileButton && id - kFirstFileButton < s->file_count)
            ui_push_action(s, UI_ACTION_REVEAL_FILE, id - kFirstFileButton);
        break;
    }
    s->needs_redraw = 1;
}

void ui_key(UiState* s, int32_t kind, int32_t shift, double now) {
    const bool panel = s->panel_open && s->screen != SCREEN_FILES_CHANGED;
    switch (kind) {
    case UI_KEY_ESCAPE:
        if (panel) close_panel(s, now);
        return;
    case UI_KEY_COPY:
        if (panel && s->details[0]) ui_push_action(s, UI_ACTION_COPY_DETAILS, 0);
        return;
    case UI_KEY_TAB: {
        // Collects the boxes that can take focus, in hit-box order. hit_count must not exceed
        // UI_MAX_HIT_BOXES, the size of this array.
        int32_t order[UI_MAX_HIT_BOXES];
        int32_t n = 0, at = -1;
        for (int32_t i = 0; i < s->hit_count; ++i) {
            const HitBox& b = s->hit_boxes[i];
            if (!b.enabled || !b.active) continue;
            if (b.id == s->focused_id) at = n;
            order[n++] = i;
        }
        if (n == 0) return;
        int32_t next;
        // Without a current focus, Tab starts at the first box and Shift+Tab at the last.
        // Otherwise the step wraps: with 3 boxes, Tab from 2 goes to 0 and Shift+Tab from 0 goes
        // to (0 + 2) % 3 = 2.
        if (at < 0)
            next = shift ? n - 1 : 0;
        else
            next = shift ? (at + n - 1) % n : (at + 1) % n;
        const HitBox& box = s->hit_boxes[order[next]];
        s->focused_id = box.id;
        if (box.scroll_group >= 0 && box.scroll_group < UI_SCROLL_GROUPS) {
            const int32_t g = box.scroll_group;
            const UiRect& vp = s->scroll_viewport[g];
            float offset = s->scroll_offset[g];
            // At or above the top edge, scrolls so that the box lands 44 below it: a box at 90 in
            // a viewport from 100 changes the offset by 90 - 100 - 44 = -54. The half unit absorbs
            // rounding.
            if (box.y <= vp.y + 0.5f) offset += box.y - vp.y - kTabScrollStep;
            if (box.y + box.h >= vp.y + vp.h - 0.5f) offset += kTabScrollStep;
            s->scroll_offset[g] = ui_clamp_offset(offset, s->scroll_max[g]);
        }
        s->focus_visible = 1;
        s->needs_redraw = 1;
        return;
    }
    case UI_KEY_ENTER:
    case UI_KEY_SPACE: {
        const HitBox* focused = nullptr;
        // The search runs on after a match, so the last box with the id is taken, in line with
        // ui_hit_test.
        if (s->focused_id >= 0)
            for (int32_t i = 0; i < s->hit_count; ++i)
                if (s->hit_boxes[i].id == s->focused_id) focused = &s->hit_boxes[i];
        if (focused) {
            // A box disabled since it took the focus does nothing, as a click on it would.
            if (focused->enabled) ui_activate(s, focused->id, now);
        } else if (!panel && kind == UI_KEY_ENTER) {
            // Enter without a focused box runs the screen's main action; Space does not, and
            // neither does anything while the panel is open.
            if (s->screen == SCREEN_IDLE)
                ui_push_action(s, UI_ACTION_START, 0);
            else if (s->screen == SCREEN_FAILED)
                ui_push_action(s, ui_primary_code(s), 0);
            else if (s->screen == SCREEN_FILES_CHANGED)
                ui_push_action(s, UI_ACTION_START_ANYWAY, 0);
        }
        s->needs_redraw = 1;
        return;
    }
    default: return;
    }
}

void ui_scroll(UiState* s, float x, float y, float delta, double now) {
    bool moved = false;
    // Returns whether the offset really changed after clamping, which lets the caller pass an
    // unused scroll on.
    auto scroll_group = [&](int g) {
        const float before = s->scroll_offset[g];
        s->scroll_offset[g] = ui_clamp_offset(before + delta, s->scroll_max[g]);
        if (s->scroll_offset[g] != before) moved = true;
        return s->scroll_offset[g] != before;
    };
    if (s->screen == SCREEN_FILES_CHANGED) {
        if (rect_contains(s->scroll_viewport[2], x, y)) scroll_group(2);
    } else if (s->panel_open) {
        const bool in_panel = rect_contains(s->scroll_viewport[0], x, y);
        const bool in_details = in_panel && rect_contains(s->scroll_viewport[1], x, y);
        bool done = false;
        // The details scroll first. Once they are at their end, or have nothing to scroll, the
        // same delta moves the panel around them.
        if (s->scroll_max[1] > 0.0f && in_details) done = scroll_group(1);
        if (!done && in_panel) scroll_group(0);
    }
    if (moved) {
        s->needs_redraw = 1;
        ui_update_hover(s, now);
    }
}

}  // extern "C"
