/*
 * Copies texts onto the heap and releases them again; null, empty or unallocatable input yields
 * one static buffer that free_text knows by its address and does not free.
 */
#include "view/owned_text.h"

#include <cstdlib>
#include <cstring>

namespace orbel::view {

char kEmptyText[1] = {0};

char* copy_bytes(const char* bytes, size_t length) {
    if (!bytes || length == 0) return kEmptyText;
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy) return kEmptyText;
    std::memcpy(copy, bytes, length);
    copy[length] = 0;
    return copy;
}

char* copy_text(const char* text) { return text ? copy_bytes(text, std::strlen(text)) : kEmptyText; }

void free_text(char* text) {
    if (text && text != kEmptyText) std::free(text);
}

void replace_text(char** slot, const char* text) {
    // Copying before freeing lets text point into the old text.
    char* fresh = copy_text(text);
    free_text(*slot);
    *slot = fresh;
}

}  // namespace orbel::view
