/* The window's five fonts, linked into the executable's read-only data. The
 * paths are found through the include path that names src/, so the build
 * needs no generated file. */

.macro carried_font symbol, file
    .section .rodata.\symbol, "a"
    .balign 16
    .global \symbol
    .global \symbol\()_end
    .type \symbol, @object
\symbol:
    .incbin "\file"
\symbol\()_end:
    .size \symbol, \symbol\()_end - \symbol
.endm

carried_font orbel_font_display_600, "../third_party/fonts/PeloraDisplay-600.ttf"
carried_font orbel_font_text_400, "../third_party/fonts/PeloraText-400.ttf"
carried_font orbel_font_text_500, "../third_party/fonts/PeloraText-500.ttf"
carried_font orbel_font_text_600, "../third_party/fonts/PeloraText-600.ttf"
carried_font orbel_font_text_650, "../third_party/fonts/PeloraText-650.ttf"

.section .note.GNU-stack, "", @progbits
