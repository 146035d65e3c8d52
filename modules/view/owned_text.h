// Owned zero-terminated texts of the view. A copy that cannot be had becomes
// the shared empty text, so a state's texts are never null.
#ifndef ORBEL_VIEW_OWNED_TEXT_H
#define ORBEL_VIEW_OWNED_TEXT_H

#include <cstddef>

namespace orbel::view {

extern char kEmptyText[1];

char* copy_text(const char* text);
char* copy_bytes(const char* bytes, size_t length);
void free_text(char* text);
// Frees the old text and stores a copy of the new one.
void replace_text(char** slot, const char* text);

}  // namespace orbel::view

#endif
