/* The hand-lettered dedication line under the mark, as fixed path data. */
#ifndef ORBEL_VIEW_DEDICATION_H
#define ORBEL_VIEW_DEDICATION_H

#include <stdint.h>

#include "view/draw_ops.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The line's path commands in its own coordinates, about 76 by 18 units
 * centred on the origin; the painter moves them to where the line goes and
 * fills them (nonzero winding). Never more than UI_PATH_SCRATCH (369)
 * commands; *count receives the number.
 *
 * The data lives in dedication_path.inc, which holds exactly one C array
 * initializer of PathCommand records, braces included, for example
 *
 *   {
 *     {0, -38.0f, 4.5f, 0, 0, 0, 0},
 *     {2, -30.5f, -8.0f, -37.0f, -2.0f, -34.0f, -7.5f},
 *     {3, 0, 0, 0, 0, 0, 0},
 *   }
 *
 * with fields in PathCommand order (op, x, y, c1x, c1y, c2x, c2y). An empty
 * initializer "{}" is allowed and draws nothing. */
const PathCommand* dedication_path(int32_t* count);

#ifdef __cplusplus
}
#endif

#endif
