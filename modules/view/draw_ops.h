/* The drawing table through which the view model and painter draw. The window
 * fills one table per paint; the view never touches the platform's drawing
 * interface itself. All coordinates and sizes are in DIP. */
#ifndef ORBEL_VIEW_DRAW_OPS_H
#define ORBEL_VIEW_DRAW_OPS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Each channel is meant in 0..1; an operation turns it into 8-bit ARGB with
 * clamp(c, 0, 1) * 255 + 0.5 truncated (a NaN channel gives 0). */
typedef struct Rgba {
    float r;
    float g;
    float b;
    float a;
} Rgba;

/* font: 0 display 600, 1 text 400, 2 text 500, 3 text 600, 4 text 650,
 * any index above 4 the monospaced family. size is DIP per em; tracking is
 * DIP added after every character (0 for none). */
typedef struct TextStyle {
    uint32_t font;
    float size;
    float tracking;
} TextStyle;

enum {
    PATH_MOVE_TO = 0,  /* start a new figure at (x, y) */
    PATH_LINE_TO = 1,  /* line to (x, y) */
    PATH_CUBIC_TO = 2, /* Bezier with controls (c1x, c1y), (c2x, c2y) to (x, y) */
    PATH_CLOSE = 3     /* close the current figure */
};

typedef struct PathCommand {
    int32_t op;
    float x;
    float y;
    float c1x;
    float c1y;
    float c2x;
    float c2y;
} PathCommand;

typedef struct GradientStop {
    float position;
    float r;
    float g;
    float b;
    float a;
} GradientStop;

enum {
    PAINT_SOLID = 0,
    PAINT_LINEAR = 1, /* from (x1, y1) to (x2, y2) */
    PAINT_RADIAL = 2  /* centre (x1, y1), radius */
};

typedef struct Paint {
    uint32_t kind;
    Rgba color;
    float x1;
    float y1;
    float x2;
    float y2;
    float radius;
    const GradientStop* stops; /* may be null */
    int32_t stop_count;
} Paint;

/* user_data is handed back as the first argument of every operation. Texts are
 * UTF-8 with an explicit length in bytes (no terminator needed). */
typedef struct DrawOps {
    void* user_data;
    void (*fill_rect)(void* user_data, float x, float y, float w, float h, float radius, Rgba color);
    void (*stroke_rect)(void* user_data, float x, float y, float w, float h, float radius, float line_width,
                        Rgba color);
    void (*fill_path)(void* user_data, const PathCommand* commands, int32_t count, const Paint* paint);
    void (*stroke_path)(void* user_data, const PathCommand* commands, int32_t count, float line_width,
                        Rgba color);
    void (*font_metrics)(void* user_data, TextStyle style, float* out_ascent, float* out_descent);
    float (*measure_text)(void* user_data, TextStyle style, const char* text, int32_t length);
    void (*draw_text)(void* user_data, TextStyle style, float x, float baseline_y, Rgba color, const char* text,
                      int32_t length);
    void (*push_clip)(void* user_data, float x, float y, float w, float h);
    void (*pop_clip)(void* user_data);
} DrawOps;

#ifdef __cplusplus
}
#endif

#endif
