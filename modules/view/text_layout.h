/* Text routines of the painter: cached metrics, colour blending, line
 * breaking, fitting prefixes, wrapped paragraphs and lines cut with an
 * ellipsis. Texts are UTF-8 with a length in bytes. */
#ifndef ORBEL_VIEW_TEXT_LAYOUT_H
#define ORBEL_VIEW_TEXT_LAYOUT_H

#include <stdint.h>

#include "view/draw_ops.h"
#include "view/view.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Ascent and descent of a style, through the state's metrics cache. */
void ui_metrics(UiState* state, const DrawOps* ops, TextStyle style, float* ascent, float* descent);
float ui_measure(const DrawOps* ops, TextStyle style, const char* text, int32_t length);

/* The base colour moved toward the hover colour by t (premultiplied blend). */
Rgba blend_color(Rgba base, Rgba hover, float t);
/* The colour with its alpha multiplied by factor. */
Rgba fade_color(Rgba color, float factor);

void draw_text_in_box(UiState* state, const DrawOps* ops, TextStyle style, float x, float top, float height,
                      Rgba color, const char* text, int32_t length);

/* Breaks text into at most max_lines lines of at most width (a single word
 * that does not fit is kept whole, or cut at character boundaries when
 * break_words is set). Returns the line count; *stop receives the offset
 * where layout stopped. */
int32_t break_lines(const DrawOps* ops, TextStyle style, const char* text, int32_t length, float width,
                    int32_t break_words, UiLine* lines, int32_t max_lines, int32_t* stop);

/* The largest byte count, at a character boundary, whose width plus reserve
 * is at most width. */
int32_t fit_prefix(const DrawOps* ops, TextStyle style, const char* text, int32_t length, float width,
                   float reserve);

/* Wraps a zero-terminated text into at most max_lines lines (never more than
 * UI_PARAGRAPH_LINES); a text that does not fit ends its last line in an
 * ellipsis. Reuses the layout while text, model counter and width stay. */
void layout_paragraph(UiState* state, const DrawOps* ops, UiParagraphLayout* layout, TextStyle style,
                      const char* text, float width, int32_t max_lines);
void draw_paragraph(UiState* state, const DrawOps* ops, const UiParagraphLayout* layout, TextStyle style,
                    const char* text, float x, float top, float width, float line_height, int32_t centred,
                    Rgba color);

/* Draws the text at (x, baseline), cut with an ellipsis when wider than
 * max_width. */
void draw_line_clipped(UiState* state, const DrawOps* ops, TextStyle style, float x, float baseline, Rgba color,
                       const char* text, int32_t length, float max_width);

/* The text's width; with tracking summed character by character, each
 * distinct character measured once. */
float ui_text_width(const DrawOps* ops, TextStyle style, const char* text, int32_t length);

/* Nonzero when the text's width is at most limit. */
int32_t text_fits(const DrawOps* ops, TextStyle style, const char* text, int32_t length, float limit);

#ifdef __cplusplus
}

#include <string>

namespace orbel::view {

// When the text is wider than max_width, stores in *cut the longest prefix
// that fits with an ellipsis after it (less its trailing spaces) and returns
// true; otherwise returns false and the text is shown whole.
bool clip_line(const DrawOps* ops, TextStyle style, const char* text, int32_t length, float max_width,
               std::string* cut);

}  // namespace orbel::view
#endif

#endif
