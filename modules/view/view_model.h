/* Helpers shared by the view model, the painter and the controls. */
#ifndef ORBEL_VIEW_VIEW_MODEL_H
#define ORBEL_VIEW_VIEW_MODEL_H

#include <stdint.h>

#include "view/view.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Restarts the animation toward target from its value at now, unless it
 * already heads there. */
void anim_retarget(AnimValue* anim, float target, double now, float duration, const float* curve);
/* Nonzero while the animation is between its start and its end and moves. */
int32_t anim_running(const AnimValue* anim, double now);

/* Queues an action; a full ring drops it. */
void ui_push_action(UiState* state, int32_t code, int32_t param);
/* Turns a button id into an action or a panel change. */
void ui_activate(UiState* state, int32_t id, double now);
void ui_start_transitions(UiState* state, double now);
/* Moves the shown progress toward the end of the current range. */
void ui_progress_step(UiState* state, double now);
/* Hovers the enabled, active box under the pointer, if any. */
void ui_update_hover(UiState* state, double now);
/* Index of the topmost box containing the point, or -1. */
int32_t ui_hit_test(const UiState* state, float x, float y);
/* Nonzero for ids that own hover and press animations (0 to 300). */
int32_t ui_valid_button(int32_t id);
/* A scroll offset kept within 0..maximum (NaN gives 0). */
float ui_clamp_offset(float offset, float maximum);
/* The failed screen's primary action code. */
int32_t ui_primary_code(const UiState* state);

#ifdef __cplusplus
}
#endif

#endif
