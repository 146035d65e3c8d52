/* The painter's controls: buttons, status line, settings rows and icons.
 * Each draws through DrawOps and, when asked, registers its HitBox. */
#ifndef ORBEL_VIEW_CONTROLS_H
#define ORBEL_VIEW_CONTROLS_H

#include <stdint.h>

#include "view/draw_ops.h"
#include "view/view.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { PILL_PRIMARY = 0, PILL_SECONDARY = 1, PILL_DANGER = 2 };

enum { ICON_SLIDERS = 0, ICON_CLOSE = 1, ICON_BACK = 2, ICON_DOCUMENT = 3, ICON_DOCUMENT_CHECK = 4 };

/* Adds a box while the table has room. */
void ui_register_box(UiState* state, int32_t id, float x, float y, float w, float h, float radius, int32_t enabled,
                     int32_t active, int32_t scroll_group);
/* Draws the ring around a control when it holds a visible keyboard focus. */
void draw_focus_ring(UiState* state, const DrawOps* ops, int32_t id, float x, float y, float w, float h,
                     float radius, float alpha);

void draw_pill_button(UiState* state, const DrawOps* ops, int32_t id, float x, float y, float w, float h,
                      int32_t kind, const char* label, float font_size, int32_t enabled, float alpha,
                      int32_t register_box, int32_t scroll_group, double now);
void draw_link_button(UiState* state, const DrawOps* ops, int32_t id, float centre_x, float top, float box_height,
                      const char* label, float alpha, int32_t register_box, double now);
void draw_icon_button(UiState* state, const DrawOps* ops, int32_t id, float x, float y, int32_t icon,
                      float stroke_width, float alpha, int32_t register_box, double now);
/* value may be null. */
void draw_status_line(UiState* state, const DrawOps* ops, float top, const char* message, const char* value,
                      uint32_t font, Rgba color, float alpha);
/* Draws a settings row's title and closing hairline; gives the row height,
 * its centre line and the title's box. */
void draw_row_title(UiState* state, const DrawOps* ops, float x, float top, const char* title,
                    int32_t with_description, float alpha, float* height, float* centre, float* title_top,
                    float* title_height);
void draw_row_description(UiState* state, const DrawOps* ops, float x, float title_top, float title_height,
                          const char* description, float max_width, float alpha);
void draw_icon(UiState* state, const DrawOps* ops, int32_t kind, float x, float y, float size, float stroke_width,
               Rgba color);

#ifdef __cplusplus
}
#endif

#endif
