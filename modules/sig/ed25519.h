// The Ed25519 half of the release signature. Internal to the sig module (and
// its tests).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace orbel::sig {

// False for y >= 2^255 - 19, and for the two x = 0 points (y = 1, y = p - 1)
// written with the sign bit set, which have no negative form.
bool ed25519_public_key_is_canonical(const uint8_t public_key[32]);

// RFC 8032 Ed25519 (SHA-512) verification.
bool ed25519_verify(const uint8_t signature[64], const uint8_t public_key[32],
                    const uint8_t* message, size_t message_len);

}  // namespace orbel::sig
