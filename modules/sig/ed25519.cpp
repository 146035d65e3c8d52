#include "sig/ed25519.h"

#include <sodium.h>

namespace orbel::sig {

bool ed25519_public_key_is_canonical(const uint8_t public_key[32]) {
  // y is the low 255 bits, little-endian; p = 2^255 - 19 is ED FF .. FF 7F.
  const bool sign = (public_key[31] & 0x80) != 0;
  const uint8_t top = public_key[31] & 0x7F;

  bool middle_all_ff = true;
  bool middle_all_zero = true;
  for (int i = 1; i < 31; ++i) {
    middle_all_ff &= public_key[i] == 0xFF;
    middle_all_zero &= public_key[i] == 0x00;
  }
  // y >= p only when every byte above the lowest is at its maximum and the
  // lowest is at least 0xED.
  if (top == 0x7F && middle_all_ff && public_key[0] >= 0xED) return false;
  if (sign) {
    const bool y_is_one = top == 0 && middle_all_zero && public_key[0] == 0x01;
    const bool y_is_p_minus_one = top == 0x7F && middle_all_ff && public_key[0] == 0xEC;
    if (y_is_one || y_is_p_minus_one) return false;
  }
  return true;
}

bool ed25519_verify(const uint8_t signature[64], const uint8_t public_key[32],
                    const uint8_t* message, size_t message_len) {
  // No sodium_init(): verification uses none of what it prepares (the random
  // source, CPU dispatch of other primitives), and this module opens nothing.
  static const unsigned char empty = 0;
  const unsigned char* m = message != nullptr ? message : &empty;
  return crypto_sign_ed25519_verify_detached(signature, m, message_len, public_key) == 0;
}

}  // namespace orbel::sig
