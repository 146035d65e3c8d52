#ifndef ORBEL_NAMES_H
#define ORBEL_NAMES_H
/* Checks of names that become folder or file names. Plain functions: no
   state, no allocation, no system calls. */

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when `text` is a plain name: 1 to 63 bytes, not beginning with ".",
   only ASCII letters, digits and "+-._", and no ".." anywhere; 0 otherwise,
   also for a null pointer. */
int is_safe_name(const char* text);

#ifdef __cplusplus
}
#endif

#endif
