/* The pins of the payload carried in the executable. The build generates
 * the one definition from the payload it embeds; a program without a
 * payload has none. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct orbel_carried_payload {
  const char* bundle_pin;       /* SHA-256 of resource 201, 64 lower-case hex digits */
  const char* model_pin;        /* SHA-256 of resource 202 */
  const char* expected_commit;  /* what the bundle's HEAD and branch point at */
  unsigned long long model_size;
};

#ifdef __cplusplus
}
#endif
