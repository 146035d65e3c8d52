/* The launcher window's view model: one UiState per window holds everything
 * the window shows. The host pushes models and input into it, asks it to
 * paint through a DrawOps table and pops the actions it queued. No threads,
 * no locks: the host calls every function under its own lock, one at a time.
 * Times are seconds on one monotonic clock chosen by the host; positions are
 * DIP. Every text handed in is copied. */
#ifndef ORBEL_VIEW_VIEW_H
#define ORBEL_VIEW_VIEW_H

#include <stdint.h>

#include "view/draw_ops.h"

#ifdef __cplusplus
extern "C" {
#endif

/* UiScreen */
enum {
    SCREEN_IDLE = 0,
    SCREEN_STARTING = 1,
    SCREEN_RUNNING = 2,
    SCREEN_SHUTTING_DOWN = 3,
    SCREEN_FAILED = 4,
    SCREEN_FILES_CHANGED = 5
};

/* UiActionCode */
enum {
    UI_ACTION_START = 1,
    UI_ACTION_REPAIR = 2,
    UI_ACTION_RETURN = 3,
    UI_ACTION_REINSTALL = 4,
    UI_ACTION_START_ANYWAY = 5,
    UI_ACTION_SHUT_DOWN = 6,
    UI_ACTION_OPEN_LOGS = 7,
    UI_ACTION_CLOSE = 8,
    UI_ACTION_REVEAL_FILE = 9,
    UI_ACTION_DISMISS = 10,
    UI_ACTION_COPY_DETAILS = 11
};

/* Key kinds for ui_key. */
enum { UI_KEY_ENTER = 0, UI_KEY_SPACE = 1, UI_KEY_ESCAPE = 2, UI_KEY_TAB = 3, UI_KEY_COPY = 4 };

/* Palette slots by role. */
enum {
    UI_COLOR_BACKGROUND = 0,
    UI_COLOR_TEXT = 1,
    UI_COLOR_SECONDARY_TEXT = 2,
    UI_COLOR_FAINT_TEXT = 3,
    UI_COLOR_HAIRLINE = 4,
    UI_COLOR_SUBTLE_FILL = 5,
    UI_COLOR_HOVER_FILL = 6,
    UI_COLOR_ACCENT = 7,
    UI_COLOR_TEXT_ON_ACCENT = 8,
    UI_COLOR_ACCENT_HOVER = 9,
    UI_COLOR_DANGER = 10,
    UI_COLOR_DANGER_TINT = 11,
    UI_PALETTE_SIZE = 12
};

extern const Rgba UI_PALETTE_LIGHT[UI_PALETTE_SIZE];
extern const Rgba UI_PALETTE_DARK[UI_PALETTE_SIZE];

/* Easing curves: x1, y1, x2, y2 of a cubic Bezier from (0, 0) to (1, 1).
 * A: fades, hover and press. B: complements and slide offsets. C: the
 * progress bar. */
extern const float UI_CURVE_A[4];
extern const float UI_CURVE_B[4];
extern const float UI_CURVE_C[4];

/* One changed file of a model: path and kind ("added", "removed" or other). */
typedef struct UiFileEntry {
    const char* path;
    const char* kind;
} UiFileEntry;

/* A screen model. Null texts count as empty; the caller may free everything
 * as soon as ui_set_model returns. */
typedef struct UiModel {
    int32_t screen;
    const char* stage;
    const char* message;
    const char* title;
    const char* version;
    double progress_from;
    double progress_to;
    int32_t recovery_offer;
    int32_t repair_offer;
    int32_t has_working_version;
    const char* const* detail_lines; /* entries may be null */
    int32_t detail_count;
    const UiFileEntry* files;
    int32_t file_count;
    int32_t more_files;
} UiModel;

typedef struct AnimValue {
    float from;
    float to;
    double start;
    float duration;
    const float* curve; /* null: linear */
} AnimValue;

/* A clickable box registered by the painter during a frame. Hover, press and
 * keyboard focus need enabled and active; a release activates when enabled.
 * scroll_group: -1 none, 0 the settings panel, 1 the details box, 2 the
 * changed-files list. */
typedef struct HitBox {
    int32_t id;
    float x;
    float y;
    float w;
    float h;
    float radius;
    int32_t enabled;
    int32_t active;
    int32_t scroll_group;
} HitBox;

typedef struct UiAction {
    int32_t code;
    int32_t param; /* the row index for UI_ACTION_REVEAL_FILE, else 0 */
} UiAction;

typedef struct UiRect {
    float x;
    float y;
    float w;
    float h;
} UiRect;

/* One laid-out line: a byte range of its text. */
typedef struct UiLine {
    int32_t start;
    int32_t length;
} UiLine;

enum {
    UI_MAX_BUTTON_ID = 300,
    UI_MAX_HIT_BOXES = 256,
    UI_ACTION_RING = 16,
    UI_METRICS_CACHE = 24,
    UI_PARAGRAPH_LINES = 8,
    UI_MAX_FILES = 200,
    UI_PATH_SCRATCH = 369,
    UI_SCROLL_GROUPS = 3
};

typedef struct UiMetricsEntry {
    uint32_t font;
    float size;
    float ascent;
    float descent;
} UiMetricsEntry;

/* A wrapped paragraph, reused while text, model counter and width stay. */
typedef struct UiParagraphLayout {
    const char* text;
    int32_t model_counter;
    float width;
    int32_t valid;
    int32_t line_count;
    UiLine lines[UI_PARAGRAPH_LINES];
    float line_widths[UI_PARAGRAPH_LINES];
    char* last_line; /* owned; the cut last line ending in an ellipsis, or null */
} UiParagraphLayout;

/* The details text broken into lines for the settings panel. */
typedef struct UiDetailsLayout {
    int32_t valid;
    int32_t model_counter;
    int32_t line_count;
    UiLine* lines; /* owned */
} UiDetailsLayout;

typedef struct UiState {
    /* host */
    int32_t host_kind;
    /* palette */
    Rgba palette[UI_PALETTE_SIZE];
    int32_t dark;
    /* screen model: owned texts, never null */
    int32_t screen;
    char* stage;
    char* message;
    char* title;
    char* version;
    char* details;
    char* body;
    int32_t recovery_offer;
    int32_t repair_offer;
    int32_t has_working_version;
    /* changed files */
    int32_t file_count;
    int32_t more_files;
    char** file_paths;
    char** file_kinds;
    char** file_folders; /* the folder text shown per row, made once per model */
    /* model counter */
    int32_t model_counter;
    /* panel */
    int32_t panel_open;
    int32_t reinstall_armed;
    /* progress */
    int32_t progress_marker;
    double range_from;
    double range_to;
    double range_start;
    double last_shown;
    double next_refresh;
    int32_t shown_percent;
    AnimValue bar;
    /* transitions */
    AnimValue main_fade;
    AnimValue panel_fade;
    AnimValue files_fade;
    AnimValue main_complement;
    AnimValue panel_complement;
    AnimValue files_complement;
    AnimValue screen_fade[5];
    AnimValue screen_slide[5];
    AnimValue failed_fade;
    /* per-button animations */
    AnimValue hover[UI_MAX_BUTTON_ID + 1];
    AnimValue press[UI_MAX_BUTTON_ID + 1];
    /* frame */
    HitBox hit_boxes[UI_MAX_HIT_BOXES];
    int32_t hit_count;
    /* pointer */
    float pointer_x;
    float pointer_y;
    int32_t pointer_inside;
    int32_t hovered_id;
    int32_t pressed_id;
    int32_t focused_id;
    int32_t focus_visible;
    /* scrolling, by group: 0 the settings panel, 1 the details box, 2 the
     * changed-files list */
    float scroll_offset[UI_SCROLL_GROUPS];
    float scroll_max[UI_SCROLL_GROUPS];
    UiRect scroll_viewport[UI_SCROLL_GROUPS];
    /* actions */
    UiAction actions[UI_ACTION_RING];
    int32_t action_head;
    int32_t action_count;
    /* flags */
    int32_t needs_redraw;
    /* caches */
    UiParagraphLayout body_layout;
    UiParagraphLayout files_heading_layout;
    UiParagraphLayout files_text_layout;
    UiMetricsEntry metrics[UI_METRICS_CACHE];
    int32_t metrics_count;
    UiDetailsLayout details_layout;
    int32_t file_folders_counter; /* model counter the folder texts were made for */
    double starting_since;        /* when screen 1 began */
    PathCommand path_scratch[UI_PATH_SCRATCH];
} UiState;

/* A new view showing screen 0 in the dark palette, or null without memory. */
UiState* ui_state_new(int32_t host_kind);
/* Frees the state and every text it owns; null is ignored. */
void ui_state_free(UiState* state);

void ui_set_dark(UiState* state, int32_t dark);
Rgba ui_background_color(const UiState* state);
int32_t ui_needs_redraw(const UiState* state);
const char* ui_details_text(const UiState* state);
/* 1 and the oldest queued action, or 0 when none is queued. */
int32_t ui_pop_action(UiState* state, UiAction* out);
void ui_set_model(UiState* state, const UiModel* model, double now);
/* Draws one 380 x 460 frame; nonzero while anything still moves. */
int32_t ui_paint(UiState* state, const DrawOps* ops, double now);
/* The launcher's mark as the window shows it above the name, at rest and
 * fully opaque, centred on (cx, cy); nothing else is drawn. The mark fits a
 * square of UI_MARK_BOX DIP around its centre, with a margin. The launcher's
 * icon is this drawing. */
#define UI_MARK_BOX 112.0f
void ui_paint_mark(const DrawOps* ops, float cx, float cy);
void ui_pointer_move(UiState* state, float x, float y, double now);
void ui_pointer_leave(UiState* state, double now);
void ui_pointer_down(UiState* state, float x, float y, double now);
void ui_pointer_up(UiState* state, float x, float y, double now);
/* delta is DIP, positive toward the end. */
void ui_scroll(UiState* state, float x, float y, float delta, double now);
/* kind: one of UI_KEY_*; shift 0 or 1. */
void ui_key(UiState* state, int32_t kind, int32_t shift, double now);

/* The animation's value at now. */
float anim_value(const AnimValue* anim, double now);

#ifdef __cplusplus
}
#endif

#endif
